/*
 * Connects the agent's jobs with the printers: it edits and loads the configuration, starts the
 * device and payload handlers, and passes each pending job with its payload to the handler for its
 * content type. Reports return through SignalJobStatus, which drops a job from the shared
 * processing map once its status is final. That map is guarded by processing_mu_ and decides how
 * later cancel, delete and processing requests are answered. The configuration dialogue works on
 * its own copy of the settings and needs no prior Start.
 */
#include "marking/marking_print_job_handler.h"

#include <pwd.h>
#include <unistd.h>

#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "marking/lavo_payload_job_handler.h"
#include "marking/yaml_config_loader.h"
#include "marking/zel_output_device_handler.h"
#include "util/file_utils.h"

namespace korvel::marking {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kFieldCharLimit = 400;
constexpr char kLabrixExe[] = "LabrixPRO.exe";
// The Bin folder of a Windows installation, and what sits beside it.
constexpr char kProgramFilesTail[] = "ProgramFiles/bin";
constexpr char kSpoolerTail[] = "AppData/##USERNAME##/temp/spooler";
constexpr char kPrintersXmlTail[] = "ProgramData/misc";
constexpr char kAutoPrintFolderName[] = "LxpAutoPrint";

// The search resumes behind the inserted text, so a replacement that contains the pattern cannot
// loop: "aa" with "a" to "ab" gives "abab". An empty pattern would match at each position and is
// turned away first.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Looks up the effective user, not the one who logged in. sysconf may return -1 when it has no
// limit to report, hence the fallback size. A missing entry is reported as success with a null
// result, so both are checked.
std::optional<std::string> CurrentLoginName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return std::nullopt;
  }
  // The name points into buffer, so it must be copied before the function returns.
  return std::string(found->pw_name);
}

Result<fs::path> OwnExecutableDir() {
  std::error_code ec;
  // Linux resolves this link to the running binary, whatever the working directory or the way it
  // was called.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "read the path of the executable"));
  return exe.parent_path();
}

// Runs a form of one page with one field and copies the field back after the user has edited it.
// On failure answer is left untouched, so callers must check the result before std::get, which
// relies on getting the same field kind back.
Result<> Ask(forms::Field field, const forms::FormIO& io, forms::Field& answer) {
  forms::Form form;
  form.pages.push_back(forms::Page{.title = {}, .fields = {std::move(field)}});
  if (auto ran = forms::RunForm(form, io); !ran) return ran;
  answer = form.pages[0].fields[0];
  return Ok();
}

// One yes/no question; nullopt when the form was aborted.
std::optional<bool> AskConfirm(const std::string& title, bool initial, const forms::FormIO& io) {
  forms::Field answer;
  if (!Ask(forms::Confirm{.title = title, .value = initial}, io, answer)) return std::nullopt;
  return std::get<forms::Confirm>(answer).value;
}

// The result is the index into options, so callers compare it with positions in the list they
// passed; reordering a list means changing those comparisons.
std::optional<std::size_t> AskSelect(const std::string& title, std::vector<std::string> options,
                                     const forms::FormIO& io) {
  forms::Field answer;
  if (!Ask(forms::Select{.title = title, .options = std::move(options), .value = 0}, io, answer)) return std::nullopt;
  return std::get<forms::Select>(answer).value;
}

std::optional<std::string> AskText(const std::string& title, const std::string& initial, const forms::FormIO& io) {
  forms::Field answer;
  if (!Ask(forms::Input{.title = title, .char_limit = kFieldCharLimit, .value = initial}, io, answer)) {
    return std::nullopt;
  }
  return std::get<forms::Input>(answer).value;
}

}  // namespace

std::string LoginNameWithoutDomain(std::string_view name) {
  const auto slash = name.rfind('\\');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Only these two folders may carry the placeholder; bin_folder is not touched.
void ReplaceUserNamePlaceholder(LabrixproConfig& config, std::string_view user) {
  config.auto_print_folder = ReplaceAll(config.auto_print_folder, kUserNamePlaceholder, user);
  config.spooler_folder = ReplaceAll(config.spooler_folder, kUserNamePlaceholder, user);
}

MarkingPrintJobHandler::MarkingPrintJobHandler(MarkingPrintJobHandlerOptions options) : options_(std::move(options)) {
  // Lookups given by the caller win; the system ones fill the gaps. Later code calls both without
  // testing them for empty.
  if (!options_.user_name) options_.user_name = CurrentLoginName;
  if (!options_.executable_dir) options_.executable_dir = OwnExecutableDir;
}

// Stop returns at once when nothing is running, so an earlier explicit Stop does no harm.
MarkingPrintJobHandler::~MarkingPrintJobHandler() { Stop(); }

// ---- configuration dialogue ----

Result<> MarkingPrintJobHandler::Init(const fs::path& config_dir) {
  const forms::FormIO io = options_.io ? *options_.io : forms::StandardIO();
  if (io.out == nullptr) return Fail("form output must not be nil");
  std::ostream& out = *io.out;
  out << "Initialize Print Handler Configuration\n" << std::flush;

  const fs::path path = config_dir / kMarkingConfigFileName;
  const YamlConfigLoader loader;
  // Must be read before the first save below. That save may create the file, and a later check
  // would then ask whether to edit a configuration the user has only just begun.
  const bool existed = util::FileExists(path);
  MarkingPrintConfig config = DefaultMarkingPrintConfig();
  if (existed) {
    auto loaded = loader.Load(path);
    if (!loaded) return Fail(loaded.error());
    config = loaded->config;
    if (loaded->migrated) out << "Info: the config has been migrated to the latest version.\n" << std::flush;
  }

  // From here on the dialogue ends quietly: an aborted form or a failed
  // save leaves the file as it was at that point.
  const auto enable = AskConfirm("Do you want to enable Marking Print?", false, io);
  if (!enable) return Ok();
  // The switch is saved at once, so it survives an abort in the later questions. Without a file,
  // answering no equals the default and no file is written.
  if (*enable != config.is_enabled) {
    config.is_enabled = *enable;
    if (!loader.Save(config, path)) return Ok();
  }
  if (!*enable) return Ok();
  if (existed) {
    const auto edit = AskConfirm("The config for Marking Print already exists. Do you want to edit it?", false, io);
    if (!edit || !*edit) return Ok();
  }
  if (!InitConfigLxp(config, io)) return Ok();
  // Saving the folders before asking for the devices keeps them when the printer import is
  // aborted.
  if (!loader.Save(config, path)) return Ok();
  if (InitConfigOutputDevices(config, io)) (void)loader.Save(config, path);
  return Ok();
}

// Asks for the three folders and edits config in place, even on paths that return false. The
// caller must therefore not save after false.
bool MarkingPrintJobHandler::InitConfigLxp(MarkingPrintConfig& config, const forms::FormIO& io) {
  LabrixproConfig& lxp = config.labrix_pro;
  for (;;) {
    const auto bin = AskText("Labrix PRO - Absolute path to the Bin folder containing the EXE", lxp.bin_folder, io);
    if (!bin) return false;
    lxp.bin_folder = *bin;
    if (util::FileExists(fs::path(lxp.bin_folder) / kLabrixExe)) break;
    const auto choice = AskSelect("LabrixPRO.exe not found in the given Bin folder. How would you like to proceed?",
                                  {"Edit the folder", "Proceed with the folder", "Cancel"}, io);
    // Option 2 cancels, option 1 accepts the folder without the EXE, and option 0 repeats the
    // question with the text just typed as its starting value.
    if (!choice || *choice == 2) return false;
    if (*choice == 1) break;
  }
  // One trailing slash is removed so that the suffix test below, and the one in
  // InitConfigOutputDevices, can match.
  if (lxp.bin_folder.ends_with('/')) lxp.bin_folder.pop_back();
  if (lxp.bin_folder.ends_with(kProgramFilesTail)) {
    // Only an empty folder gets a suggestion, so a value from an existing file is kept.
    // "/mnt/c/ProgramFiles/bin" yields "/mnt/c/AppData/##USERNAME##/temp/spooler".
    if (lxp.spooler_folder.empty()) lxp.spooler_folder = ReplaceAll(lxp.bin_folder, kProgramFilesTail, kSpoolerTail);
    if (lxp.auto_print_folder.empty()) {
      auto dir = options_.executable_dir();
      if (!dir) return false;
      lxp.auto_print_folder = (*dir / kAutoPrintFolderName).string();
    }
  }
  forms::Form form;
  form.pages.push_back(
      forms::Page{.title = {},
                  .fields = {forms::Input{.title = "Labrix PRO - Absolute path to the Spooler folder",
                                          .char_limit = kFieldCharLimit,
                                          .value = lxp.spooler_folder},
                             forms::Input{.title = "Labrix PRO - Absolute path to the AutoPrint folder",
                                          .char_limit = kFieldCharLimit,
                                          .value = lxp.auto_print_folder}}});
  if (!forms::RunForm(form, io)) return false;
  // The two indexes are page and field and must follow the order in which the inputs were added
  // above.
  lxp.spooler_folder = form.Get<forms::Input>(0, 0)->value;
  lxp.auto_print_folder = form.Get<forms::Input>(0, 1)->value;
  return true;
}

// Imports the printers from printers.xml into config. True tells the caller to save; an abort or
// an unreadable file gives false and leaves the device list as it was.
bool MarkingPrintJobHandler::InitConfigOutputDevices(MarkingPrintConfig& config, const forms::FormIO& io) {
  const std::string& bin = config.labrix_pro.bin_folder;
  // With a Bin folder of "/mnt/c/ProgramFiles/bin" the first suggestion is
  // "/mnt/c/ProgramData/misc"; any other ending starts with an empty field.
  std::string folder = bin.ends_with(kProgramFilesTail) ? ReplaceAll(bin, kProgramFilesTail, kPrintersXmlTail) : "";
  for (;;) {
    const auto asked = AskText("Labrix PRO - Absolute path to the folder with the file 'printers.xml'", folder, io);
    if (!asked) return false;
    folder = *asked;
    if (util::FileExists(fs::path(folder) / kPrintersXmlFileName)) break;
    const auto choice = AskSelect("File 'printers.xml' not found in the given folder. How would you like to proceed?",
                                  {"Edit the folder", "Cancel"}, io);
    // Cancel is index 1 here, since this list has no choice to go on without the file.
    if (!choice || *choice == 1) return false;
  }
  std::ostream& out = *io.out;
  const fs::path file = fs::path(folder) / kPrintersXmlFileName;
  auto devices = YamlConfigLoader().LoadOutputDevicesFromPrintersXML(file);
  if (!devices) {
    out << "Error reading the output devices from the file 'printers.xml' file " << file.string() << "\n" << std::flush;
    return false;
  }
  // An empty import counts as success but keeps the devices already configured.
  if (devices->empty()) {
    out << "No output devices found in printers.xml\r\n" << std::flush;
    return true;
  }
  out << fmt::format("Imported {} output devices from printers.xml:\r\n", devices->size());
  for (std::size_t i = 0; i < devices->size(); ++i) out << fmt::format("  {}: {}\r\n", i, (*devices)[i].name);
  out << std::flush;
  // The import replaces the whole list rather than merging into it. It comes after the printout
  // because the move empties the source.
  config.output_devices.configs = std::move(*devices);
  return true;
}

// ---- start and stop ----

Result<> MarkingPrintJobHandler::ReadConfig(const fs::path& config_dir) {
  const fs::path path = config_dir / kMarkingConfigFileName;
  if (!util::FileExists(path)) return Failf(ErrorCondition::kNotFound, "config file {} not found", path.string());
  // Set before loading, so that a failed load leaves the disabled defaults in config_ and not the
  // values of an earlier read.
  config_ = DefaultMarkingPrintConfig();
  auto loaded = YamlConfigLoader().Load(path);
  if (!loaded) return Fail(loaded.error());
  if (loaded->migrated) logger_.Info("The config has been migrated to the latest version.");
  MarkingPrintConfig config = std::move(loaded->config);
  const std::string& auto_print = config.labrix_pro.auto_print_folder;
  const std::string& spooler = config.labrix_pro.spooler_folder;
  // The login name is looked up only when a folder needs it. If it cannot be found, the
  // placeholder stays in the path and reading still succeeds.
  if (auto_print.find(kUserNamePlaceholder) != std::string::npos ||
      spooler.find(kUserNamePlaceholder) != std::string::npos) {
    if (auto user = options_.user_name(); user && !user->empty()) {
      ReplaceUserNamePlaceholder(config.labrix_pro, LoginNameWithoutDomain(*user));
    }
  }
  config_ = std::move(config);
  return Ok();
}

void MarkingPrintJobHandler::Start(const fs::path& config_dir,
                                   std::shared_ptr<domain::handler::StatusSignaler> signaler,
                                   std::shared_ptr<domain::handler::PayloadResolver> payload_resolver,
                                   std::shared_ptr<domain::handler::JobResolver> job_resolver,
                                   std::shared_ptr<const logging::LoggerFactory> logger_factory) {
  // Everything the handlers call back into is stored before any of them starts.
  signaler_ = std::move(signaler);
  payload_resolver_ = std::move(payload_resolver);
  job_resolver_ = std::move(job_resolver);
  logger_factory_ = std::move(logger_factory);
  if (logger_factory_) logger_ = logger_factory_->NewNamedLogger(MakeLoggerName("", "markingprint_jobhandler"));
  if (auto read = ReadConfig(config_dir); !read) {
    logger_.Error("not started because of error reading config", logging::String("error", read.error().Text()));
    return;
  }
  if (!config_->is_enabled) {
    logger_.Info("Start: not started because it is disabled by config");
    return;
  }
  logger_.Info("starting...");
  // Set only after the configuration was read and found enabled, so Stop has no effect on an
  // instance that never got this far.
  running_ = true;
  // Devices must come first: the payload handlers receive pointers to the device handlers that
  // exist at that moment.
  StartOutputDeviceHandlers();
  StartPayloadTypeJobHandlers();
  logger_.Info("started");
}

void MarkingPrintJobHandler::StartOutputDeviceHandlers() {
  const auto common = config_->output_devices.polling_interval;
  for (const OutputDeviceConfig& device : config_->output_devices.configs) {
    std::unique_ptr<OutputDeviceHandler> handler;
    if (options_.output_device_factory) {
      handler = options_.output_device_factory(device, common);
    } else {
      handler = std::make_unique<ZelOutputDeviceHandler>(ZelOutputDeviceHandlerOptions{
          .common_polling_interval = common, .device_config = device, .queue_capacity = kOutputDeviceJobQueueCapacity});
    }
    // Checked before the map is indexed, because operator[] would otherwise leave a null entry
    // that Stop and DeviceStatus would dereference.
    if (!handler) continue;
    auto& slot = output_device_handlers_[device.name];
    if (slot) {
      // One handler per name: the later device takes it, and the earlier
      // one must not keep polling a printer nobody can print on.
      logger_.Warn("Output device configured twice; the later one is used", logging::String("device", device.name));
      // Stopped before the assignment below destroys it.
      slot->Stop();
    }
    slot = std::move(handler);
    slot->Start(logger_factory_.get(), this);
  }
}

void MarkingPrintJobHandler::StartPayloadTypeJobHandlers() {
  // These pointers are borrowed; output_device_handlers_ keeps ownership and must outlive their
  // use by the payload handlers.
  std::map<std::string, OutputDeviceHandler*> devices;
  for (const auto& [name, handler] : output_device_handlers_) devices[name] = handler.get();
  for (const PayloadContentType& type : config_->marking.payload_types) {
    // A content type listed twice gets one handler, and types other than lavo are passed over.
    // Jobs of those types later fail as unsupported.
    if (payload_type_job_handlers_.contains(type) || type != kLavoPayloadContentType) continue;
    auto handler = std::make_unique<LavoPayloadJobHandler>(
        std::make_shared<BundleStatusChannel>(kBundleStatusChangeCapacity), config_->labrix_pro);
    // The tick is a plain field read by the hand-off thread, so it has to be set before Start.
    if (options_.result_tick) handler->SetResultTick(*options_.result_tick);
    handler->Start(devices, this, logger_factory_.get());
    payload_type_job_handlers_[type] = std::move(handler);
  }
}

// Device handlers stop first because they feed the queue that the payload handlers close. Both
// maps keep their stopped handlers, so raw pointers to them, such as those in processing_jobs_,
// still refer to existing objects.
void MarkingPrintJobHandler::Stop() {
  if (!running_) return;
  running_ = false;
  logger_.Info("stopping...");
  for (auto& [name, handler] : output_device_handlers_) handler->Stop();
  for (auto& [type, handler] : payload_type_job_handlers_) handler->Stop();
  logger_.Info("stopped");
}

// ---- jobs and statuses ----

std::vector<domain::device::StatusSignal> MarkingPrintJobHandler::DeviceStatus() {
  std::vector<domain::device::StatusSignal> all;
  for (const auto& [name, handler] : output_device_handlers_) {
    // Reporting is optional for a device handler; one without the DeviceStatusReporter interface
    // adds nothing to the list.
    if (auto* reporter = dynamic_cast<DeviceStatusReporter*>(handler.get())) {
      auto signals = reporter->DeviceStatus();
      all.insert(all.end(), signals.begin(), signals.end());
    }
  }
  return all;
}

// Null means the job is not in progress here. The pointer is used after the lock is released,
// which works because payload_type_job_handlers_ owns the handler, not this map.
PayloadTypeJobHandler* MarkingPrintJobHandler::ProcessingHandler(const std::string& job_id) const {
  MutexLock lock(processing_mu_);
  const auto it = processing_jobs_.find(job_id);
  return it == processing_jobs_.end() ? nullptr : it->second;
}

std::size_t MarkingPrintJobHandler::ProcessingJobCount() const {
  MutexLock lock(processing_mu_);
  return processing_jobs_.size();
}

void MarkingPrintJobHandler::Signal(const std::string& job_id, const char* status, std::string text) {
  (void)SignalJobStatus(domain::job::StatusSignal{job_id, status, std::move(text)});
}

// Acts on the status the job arrives with: pending starts it, processing checks that it is still
// known, cancel and delete end it. Other statuses are ignored.
void MarkingPrintJobHandler::HandleJob(const domain::job::Job& job) {
  const std::string& status = job.status;
  if (status == domain::job::kPending) {
    // If the processing status cannot be delivered, the job is not begun and its payload is not
    // fetched.
    if (!SignalJobStatus({job.id, domain::job::kProcessing, "Loading the print job payload"})) return;
    logger_.Debug("HandleJob: Getting the payload", logging::String("id", job.id));
    Result<std::shared_ptr<const domain::job::Payload>> payload =
        payload_resolver_ ? payload_resolver_->PayloadForJob(job.id)
                          : Result<std::shared_ptr<const domain::job::Payload>>(Fail("payload resolver is nil"));
    // A successful lookup may still hold a null pointer, which is treated as a missing payload.
    if (payload && *payload) {
      DispatchJobToPayloadJobHandler(job, *payload);
      return;
    }
    logger_.Error("HandleJob: error loading payload", logging::String("id", job.id),
                  logging::String("error", payload ? std::string("no payload") : payload.error().Text()));
    Signal(job.id, domain::job::kFailed, "Missing payload");
  } else if (status == domain::job::kProcessing) {
    // The processing map lives only in memory. A job said to be processing without an entry, for
    // example after a restart, has no handler working on it and is failed.
    if (ProcessingHandler(job.id) == nullptr) Signal(job.id, domain::job::kFailed);
  } else if (status == domain::job::kCancel || status == domain::job::kDelete) {
    const bool cancel = status == domain::job::kCancel;
    if (PayloadTypeJobHandler* handler = ProcessingHandler(job.id)) {
      // False means the handler did not take the job out, so no canceled or deleted status is sent
      // here and the entry stays. A job without an entry skips this and is confirmed at once.
      if (!(cancel ? handler->CancelJob(job.id) : handler->DeleteJob(job.id))) return;
    }
    Signal(job.id, cancel ? domain::job::kCanceled : domain::job::kDeleted);
  }
}

void MarkingPrintJobHandler::DispatchJobToPayloadJobHandler(
    const domain::job::Job& job, const std::shared_ptr<const domain::job::Payload>& payload) {
  // The lookup needs the exact content type text; a differing case or an added parameter finds no
  // handler.
  const auto found = payload_type_job_handlers_.find(payload->content_type);
  if (found == payload_type_job_handlers_.end()) {
    logger_.Error("unsupported payload content type", logging::String("id", job.id),
                  logging::String("contentType", payload->content_type));
    // The signaler is called directly, since this job has not been entered in the processing map
    // and there is nothing to erase.
    if (signaler_) {
      (void)signaler_->SignalJobStatus(
          {job.id, domain::job::kFailed, "Unsupported content type " + payload->content_type});
    }
    return;
  }
  {
    MutexLock lock(processing_mu_);
    // Entered before AddJob, because the hand-off thread may report a final status before AddJob
    // returns. Entering it afterwards could leave a finished job in the map for good.
    processing_jobs_[job.id] = found->second.get();
  }
  // Called after the lock is released, so a status signalled from within AddJob can take
  // processing_mu_ itself.
  found->second->AddJob(job.id, payload);
}

// Shared way out for job statuses, from this class and from the payload handlers. True means that
// the signaler accepted the status.
bool MarkingPrintJobHandler::SignalJobStatus(const domain::job::StatusSignal& signal) {
  // The entry goes before sending and regardless of its outcome, so a failed delivery does not
  // keep a finished job in the map. The lock ends with this block and is not held during the
  // outside call.
  if (domain::job::IsFinal(signal.status)) {
    MutexLock lock(processing_mu_);
    processing_jobs_.erase(signal.id);
  }
  if (!signaler_) return false;
  if (auto sent = signaler_->SignalJobStatus(signal); !sent) {
    logger_.Error("failed to signal job status", logging::String("error", sent.error().Text()));
    return false;
  }
  return true;
}

// Passes device reports on without touching the job map; false covers both a missing signaler and
// a failed delivery.
bool MarkingPrintJobHandler::SignalDeviceStatus(const domain::device::StatusSignal& signal) {
  if (!signaler_) return false;
  if (auto sent = signaler_->SignalDeviceStatus(signal); !sent) {
    logger_.Error("failed to signal device status", logging::String("error", sent.error().Text()));
    return false;
  }
  return true;
}

}  // namespace korvel::marking
