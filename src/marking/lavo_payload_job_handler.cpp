/*
 * Takes payload jobs from a queue, drops each payload as a file into the auto-print folder, waits
 * for the result file, reads the spooler projects that appeared and passes their printer jobs to
 * the output devices. Two threads share the work: the handoff thread does all this one bundle at a
 * time, and the status thread applies the devices' reports, which reach it through the
 * status_changes_ channel. When a bundle's status is final, the status thread deletes its project
 * folders and signals the result. active_bundles_ keeps bundles alive in between, because the
 * device callbacks hold weak pointers.
 */
#include "marking/lavo_payload_job_handler.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "domain/job.h"
#include "util/file_utils.h"
#include "util/safe_fs.h"

namespace korvel::marking {
namespace fs = std::filesystem;
namespace {

constexpr char kKorvelSuffix[] = ".korvel";
constexpr char kLoggerName[] = "LavoPayloadJobHandler";

// The text of the first device job (or project) that ended with status.
std::string FirstTextWithStatus(const LxpSpoolerProjectsBundle& bundle, std::string_view status) {
  // Goes in project order, and a project's own text comes before those of its jobs. Entries with
  // the status but no text are passed over.
  for (const auto& project : bundle.spooler_projects) {
    if (project.status == status && !project.status_text.empty()) return project.status_text;
    for (const auto& job : project.jobs) {
      if (job && job->status == status && !job->status_text.empty()) return job->status_text;
    }
  }
  return {};
}

}  // namespace

// Keeps the last path component and cuts it at its last dot: "dir/label.v2.lbx" gives "label.v2"
// and ".lbx", and ".lbx" gives an empty base with ".lbx". An empty name becomes "." and so ends as
// an empty base with the extension ".". No slash survives, so a file name built from the parts
// stays within its folder.
PayloadBaseName SplitPayloadFileName(std::string_view file_name) {
  while (!file_name.empty() && file_name.back() == '/') file_name.remove_suffix(1);
  const auto slash = file_name.rfind('/');
  std::string base(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
  if (base.empty()) base = ".";
  // A NUL would cut the name short in every system call.
  std::replace(base.begin(), base.end(), '\0', '_');
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

Result<std::string> NewUuidV4() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop goes on until
  // all 16 are there.
  while (got < sizeof(raw)) {
    const ssize_t n = ::getrandom(raw + got, sizeof(raw) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read random bytes"));
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits of a random UUID and leaves the other bits alone: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < sizeof(raw); ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", raw[i]);
  }
  return out;
}

Result<LxpFileNames> MakeLxpFileNames(std::string_view payload_file_name, std::chrono::system_clock::time_point now) {
  auto uuid = NewUuidV4();
  if (!uuid) return FailWrap(uuid.error(), "no random identifier for the payload file");
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  const PayloadBaseName base = SplitPayloadFileName(payload_file_name);
  // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 are written as 2030-01. The stem
  // leaves out the extension because the result file names put a marker between the two.
  return LxpFileNames{
      .stem = fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}-000-{}-{}", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, *uuid, base.base_without_ext),
      .ext = base.ext,
  };
}

// The queue derives its context from ctx_, so ctx_ has to be declared before bundles_to_process_
// in the class. The matcher finds a bundle by its job id and accepts null entries. status_changes
// may be null; Start then creates the channel.
LavoPayloadJobHandler::LavoPayloadJobHandler(std::shared_ptr<BundleStatusChannel> status_changes,
                                             LabrixproConfig lxp_config)
    : status_changes_(std::move(status_changes)),
      lxp_config_(std::move(lxp_config)),
      ctx_(Context().WithCancel()),
      bundles_to_process_(
          ctx_.context, [](const BundlePtr& bundle, std::string_view id) { return bundle && bundle->job_id == id; }) {}

// Both threads use this object, so they have to be joined before its members go away.
LavoPayloadJobHandler::~LavoPayloadJobHandler() { Stop(); }

void LavoPayloadJobHandler::Start(const std::map<std::string, OutputDeviceHandler*>& output_device_handlers,
                                  MarkingPrintStatusSignaler* signaler, const logging::LoggerFactory* logger_factory) {
  MutexLock lock(lifecycle_mu_);
  // Works once: a second call, or a call after Stop, changes nothing.
  if (started_ || stopped_) return;
  started_ = true;
  // The map holds plain pointers, as does signaler_; what they point to has to live until Stop has
  // joined the workers.
  output_device_handlers_ = output_device_handlers;
  signaler_ = signaler;
  if (logger_factory != nullptr) logger_ = logger_factory->NewNamedLogger(kLoggerName);
  if (!status_changes_) status_changes_ = std::make_shared<BundleStatusChannel>(kBundleStatusChangeCapacity);
  // The workers read the fields set above without taking lifecycle_mu_, so the threads start after
  // the last assignment.
  handoff_thread_ = std::jthread([this] { PayloadJobBundlesWorker(); });
  status_thread_ = std::jthread([this] { JobBundlesStatusChangeWorker(); });
}

void LavoPayloadJobHandler::Stop() {
  MutexLock lock(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Cancelling comes before the joins, because it ends the wait for a result file and the status
  // thread's Receive; stopping the queue wakes NextJob. Without both, the joins could wait for
  // ever. The channel is closed last, when its reader has ended. A worker must not call this, as
  // it would join itself.
  ctx_.cancel.Cancel();
  bundles_to_process_.Stop();
  if (handoff_thread_.joinable()) handoff_thread_.join();
  if (status_thread_.joinable()) status_thread_.join();
  if (status_changes_) status_changes_->Close();
}

void LavoPayloadJobHandler::AddJob(std::string_view job_id, std::shared_ptr<const domain::job::Payload> payload) {
  logger_.Info("AddJob", logging::String("jobID", std::string(job_id)),
               logging::String("payloadType", payload ? payload->content_type : std::string()));
  auto bundle = std::make_shared<LxpSpoolerProjectsBundle>();
  bundle->job_id = std::string(job_id);
  bundle->payload = std::move(payload);
  // The queue has no capacity limit, so this does not wait for room. Bundles added before Start
  // stay queued until the handoff thread runs.
  if (!bundles_to_process_.AddJob(std::move(bundle))) {
    logger_.Warn("AddJob: the handler is stopped; the job is dropped", logging::String("jobID", std::string(job_id)));
  }
}

bool LavoPayloadJobHandler::CancelJob(std::string_view job_id) {
  const auto removed = bundles_to_process_.RemoveJob(job_id);
  // True means the bundle was still waiting and has been taken out. False covers both the bundle
  // the worker took last, which carries on, and an id the queue does not hold, such as a job
  // already at the devices.
  return removed.item.has_value() && !removed.is_current;
}

bool LavoPayloadJobHandler::DeleteJob(std::string_view job_id) { return CancelJob(job_id); }

// Logs and signals the failure but leaves the bundle unchanged. The steps of the handoff thread
// call it where they fail, so their callers just return.
void LavoPayloadJobHandler::FailBundle(const LxpSpoolerProjectsBundle& bundle, const std::string& message) {
  logger_.Error(message, logging::String("jobID", bundle.job_id));
  if (signaler_ != nullptr) (void)signaler_->SignalJobStatus({bundle.job_id, domain::job::kFailed, message});
}

void LavoPayloadJobHandler::PayloadJobBundlesWorker() {
  for (;;) {
    auto bundle = bundles_to_process_.NextJob();
    // No value means the queue was stopped; bundles still waiting are not processed.
    if (!bundle) return;
    ProcessBundle(*bundle);
  }
}

void LavoPayloadJobHandler::ProcessBundle(const BundlePtr& bundle) {
  logger_.Info("processBundle: Creating spooler projects via LXP...", logging::String("jobID", bundle->job_id));
  // The error needs no handling here: the step that failed has already reported it through
  // FailBundle.
  if (!CreateSpoolerProjects(bundle)) return;
  logger_.Info("processBundle: spooler projects created", logging::String("jobid", bundle->job_id),
               logging::Int("#SpoolerProjects", static_cast<std::int64_t>(bundle->spooler_projects.size())));
  SendSpoolerProjectsToOutputDevices(bundle);
}

Result<> LavoPayloadJobHandler::CreateSpoolerProjects(const BundlePtr& bundle) {
  // Has to be listed before the payload is sent, since new projects are found by comparing with
  // this list. The comparison relies on no other job adding folders meanwhile, which is why
  // bundles are handled one after the other.
  auto before = util::SubDirs(lxp_config_.spooler_folder);
  if (!before) {
    const std::string message =
        fmt::format("createSpoolerProjects(): Error reading spooler folder before processing job {}: {}",
                    bundle->job_id, before.error().Text());
    FailBundle(*bundle, message);
    return FailWrap(before.error(), "read spooler folder");
  }
  if (auto sent = SendJobToLxp(*bundle); !sent) return sent;
  auto fresh = WaitForSpoolerProjects(*bundle, *before);
  if (!fresh) return Fail(fresh.error());
  return ReadSpoolerProjectsFromFile(bundle, *fresh);
}

Result<> LavoPayloadJobHandler::SendJobToLxp(LxpSpoolerProjectsBundle& bundle) {
  const std::string file_name = bundle.payload ? bundle.payload->file_name : std::string();
  auto folder = util::SafeFS::Open(lxp_config_.auto_print_folder);
  std::string name;
  // A random identifier makes a clash all but impossible; the bound keeps
  // a folder that cannot be searched (every name "exists") from spinning.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto names = MakeLxpFileNames(file_name, std::chrono::system_clock::now());
    if (!names) {
      FailBundle(bundle, fmt::format("Error writing payload file for job {}: {}", bundle.job_id, names.error().Text()));
      return Fail(names.error());
    }
    // Kept in the bundle because WaitForLxpResultFile builds the expected result names from them.
    bundle.lxp_file_name = names->stem;
    bundle.lxp_file_ext = names->ext;
    name = names->stem + names->ext + kKorvelSuffix;
    if (!util::FileExists(fs::path(lxp_config_.auto_print_folder) / name)) break;
  }
  const std::string path = (fs::path(lxp_config_.auto_print_folder) / name).string();
  logger_.Info(fmt::format("sendJobToLxp: sending file {} to LXP", bundle.lxp_file_name));
  // An error from opening the folder is held back to this point, so that it is reported with the
  // full path, in the same way as a failed write.
  Result<> written = folder ? Ok() : Result<>(Fail(folder.error()));
  if (written) {
    written = folder->AtomicWrite(name, bundle.payload ? std::string_view(bundle.payload->content) : std::string_view(),
                                  0644);
  }
  if (!written) {
    FailBundle(bundle, fmt::format("Error writing payload file {}: {}", path, written.error().Text()));
    return written;
  }
  return Ok();
}

Result<fs::path> LavoPayloadJobHandler::WaitForLxpResultFile(const LxpSpoolerProjectsBundle& bundle,
                                                             std::chrono::nanoseconds timeout) {
  const fs::path folder(lxp_config_.auto_print_folder);
  // For the stem "S" and the extension ".lbx" the two possible answers are "S.finished.lbx" and
  // "S.invalid.lbx"; the suffix added for sending is not part of them.
  const fs::path finished = folder / (bundle.lxp_file_name + ".finished" + bundle.lxp_file_ext);
  const fs::path invalid = folder / (bundle.lxp_file_name + ".invalid" + bundle.lxp_file_ext);
  logger_.Info("waitForLxpResultFile: waiting for result file from LXP...", logging::String("ID", bundle.job_id));
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the timeout right when the system time is changed.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // Nothing notifies this pair. It is here so that the pause between two looks can be cut short by
  // the stop token, which a plain sleep would not allow.
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    // Files are looked for before the deadline is tested, so a result that arrives during the last
    // pause still counts, and even a zero timeout gets one look.
    if (util::FileExists(finished)) {
      logger_.Info("waitForLxpResultFile: found finished result file", logging::String("filename", finished.string()),
                   logging::String("ID", bundle.job_id));
      return finished;
    }
    if (util::FileExists(invalid)) {
      logger_.Info("waitForLxpResultFile: found invalid result file", logging::String("filename", invalid.string()),
                   logging::String("ID", bundle.job_id));
      return invalid;
    }
    const auto now = Clock::now();
    if (now >= deadline) return Fail(ErrorCondition::kDeadlineExceeded, "context deadline exceeded");
    // Shortens the last pause to the time left: with a tick of 500 ms and 120 ms to go, it waits
    // 120 ms.
    const auto wait = std::min<Clock::duration>(tick_, deadline - now);
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, ctx_.context.StopToken(), wait, [] { return false; });
    if (ctx_.context.Stopped()) return Fail(ErrorCondition::kCancelled, "context canceled");
  }
}

Result<std::vector<fs::path>> LavoPayloadJobHandler::WaitForSpoolerProjects(LxpSpoolerProjectsBundle& bundle,
                                                                            const std::vector<fs::path>& before) {
  auto result = WaitForLxpResultFile(bundle, lxp_config_.spooler_projects_timeout);
  // Covers a timeout as well as a cancelled wait, so a job interrupted here by Stop is signalled
  // as failed.
  if (!result) {
    FailBundle(bundle, "waitForSpoolerProjects: error while waiting for LXP to finish rendering the spooler projects");
    return Fail(result.error());
  }
  logger_.Info(fmt::format("waitForSpoolerProjects: received result file: {}", result->string()));
  // Both outcomes come back as a path, and the name tells them apart. A rejected payload's file
  // stays in the folder, since the removal below is not reached.
  if (result->filename().string() == bundle.lxp_file_name + ".invalid" + bundle.lxp_file_ext) {
    FailBundle(bundle, "waitForSpoolerProjects: Error while creating spooler projects via LXP");
    return Fail(ErrorCondition::kInvalidInput, "the marking application rejected the payload");
  }
  std::error_code ec;
  // remove returns false without an error code when the file is already gone, hence the two tests
  // and the substitute text. A leftover file costs a warning and not the job, as the rendering is
  // done.
  if (!fs::remove(*result, ec) || ec) {
    logger_.Warn("waitForSpoolerProjects: unable to delete the payload file",
                 logging::String("filename", result->string()), logging::String("jobid", bundle.job_id),
                 logging::String("err", ec ? ec.message() : std::string("no such file or directory")));
  }
  auto after = util::SubDirs(lxp_config_.spooler_folder);
  if (!after) {
    FailBundle(bundle, fmt::format("waitForSpoolerProjects: error reading spooler folder after processing job {}: {}",
                                   bundle.job_id, after.error().Text()));
    return Fail(after.error());
  }
  const std::set<fs::path> known(before.begin(), before.end());
  std::vector<fs::path> fresh;
  for (const auto& folder : *after) {
    // With A and B known and A, B and C listed now, C is the new project.
    if (!known.contains(folder)) fresh.push_back(folder);
  }
  if (fresh.empty()) {
    FailBundle(bundle,
               fmt::format("waitForSpoolerProjects: no new spooler projects found for job {} after processing with "
                           "Labrix PRO",
                           bundle.job_id));
    return Fail(ErrorCondition::kNotFound, "no new spooler projects");
  }
  logger_.Info(fmt::format("waitForSpoolerProjects: detected {} spooler projects for job", fresh.size()),
               logging::String("jobid", bundle.job_id));
  return fresh;
}

Result<> LavoPayloadJobHandler::ReadSpoolerProjectsFromFile(const BundlePtr& bundle,
                                                            const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    auto file = util::GetFileWithExtension(folder, ".spq");
    if (!file || file->empty()) {
      logger_.Warn("readSpoolerProjectsFromFile(): No spooler project file found. Ignoring it.",
                   logging::String("folder", folder.string()));
      // A folder without a project file does not fail the job by itself. If no printer job is
      // found in any folder, SendSpoolerProjectsToOutputDevices ends the job.
      continue;
    }
    bundle->spooler_projects.push_back(
        LxpSpoolerProject{.spooler_project_folder = folder.string(), .spooler_project_file = file->string()});
    // This reference holds until the next push_back, so it must not be kept beyond the current
    // round.
    LxpSpoolerProject& project = bundle->spooler_projects.back();
    // One unreadable project fails the whole bundle. No device has received a job by then, because
    // sending starts after all projects are read.
    if (auto read = ReadPrinterJobsFromXml(project); !read) {
      project.status = domain::job::kFailed;
      project.status_text = read.error().Text();
      FailBundle(*bundle, project.status_text);
      return read;
    }
    for (const auto& job : project.jobs) {
      // Weak links: the bundle owns its jobs, and the handler holds the
      // bundle while its jobs are at the devices.
      job->status_change_callback = [channel = status_changes_, stop = ctx_.context,
                                     weak_bundle = std::weak_ptr<LxpSpoolerProjectsBundle>(bundle),
                                     weak_job = std::weak_ptr<OutputDeviceJob>(job)](
                                        const OutputDeviceJobStatus& status, const std::string& text) {
        auto owner = weak_bundle.lock();
        auto device_job = weak_job.lock();
        // A report that arrives after the bundle was released is ignored. Otherwise the locked
        // pointers travel in the message and keep bundle and job alive until it is handled.
        if (!owner || !device_job) return;
        (void)channel->Send(BundleStatusChange{std::move(owner), std::move(device_job), status, text},
                            stop.StopToken());
      };
    }
  }
  return Ok();
}

void LavoPayloadJobHandler::SendSpoolerProjectsToOutputDevices(const BundlePtr& bundle) {
  std::size_t jobs = 0;
  for (const auto& project : bundle->spooler_projects) jobs += project.jobs.size();
  if (jobs == 0) {
    // Nothing will ever report for this job: end it here.
    CleanUpForBundle(*bundle);
    FailBundle(*bundle,
               fmt::format("processBundle: no printer jobs found in the spooler projects of job {}", bundle->job_id));
    return;
  }
  {
    // Must happen before the first job goes out: a fast device could bring the bundle to its final
    // status at once, and an insert after that erase would keep the bundle for ever.
    MutexLock lock(active_mu_);
    active_bundles_.insert(bundle);
  }
  // Counted by index because the log messages number projects and jobs from 1.
  for (std::size_t p = 0; p < bundle->spooler_projects.size(); ++p) {
    const LxpSpoolerProject& project = bundle->spooler_projects[p];
    for (std::size_t j = 0; j < project.jobs.size(); ++j) {
      const auto& job = project.jobs[j];
      const auto attrs = [&] {
        return std::vector<logging::Attr>{logging::String("jobid", bundle->job_id),
                                          logging::String("SpxFile", project.spooler_project_file)};
      };
      const auto handler = output_device_handlers_.find(job->print_to);
      // A device listed with a null handler is treated like an unknown one.
      if (handler != output_device_handlers_.end() && handler->second != nullptr) {
        logger_.Log(logging::Level::kInfo,
                    fmt::format("sendSpoolerProjectsToOutputDevices: printer job {} from Spooler project {} will go to "
                                "output device {}.",
                                j + 1, p + 1, job->print_to),
                    attrs());
        handler->second->AddJob(job);
        continue;
      }
      const std::string message = fmt::format(
          "sendSpoolerProjectsToOutputDevices: printer job {} from Spooler project {} is for an unknown output device "
          "{}. It will be skipped.",
          j + 1, p + 1, job->print_to);
      logger_.Log(logging::Level::kWarn, message, attrs());
      // A job nobody prints would hold the agent job in "processing" for
      // ever: it counts as failed, through the same road as a device's report.
      job->status_change_callback(
          domain::job::kFailed, fmt::format("Printer job {} from spooler project {} is for an unknown output device {}",
                                            j + 1, p + 1, job->print_to));
    }
  }
}

void LavoPayloadJobHandler::JobBundlesStatusChangeWorker() {
  for (;;) {
    auto change = status_changes_->Receive(ctx_.context.StopToken());
    if (!change) {
      // An empty result comes from a stop, which is the normal end, or from a channel closed while
      // the handler still runs, which is logged as an error.
      if (!ctx_.context.Stopped()) logger_.Error("jobBundlesStatusChangeWorker: channel was closed unexpectedly");
      return;
    }
    HandleStatusChange(*change);
  }
}

void LavoPayloadJobHandler::HandleStatusChange(const BundleStatusChange& change) {
  if (!change.bundle || !change.device_job) return;
  OutputDeviceJob& job = *change.device_job;
  // Stored before CurrentJobStatus is called, because the bundle's status is worked out with this
  // report included.
  job.status = change.status;
  job.status_text = change.status_text;
  LxpSpoolerProjectsBundle& bundle = *change.bundle;
  const domain::job::Status bundle_status = CurrentJobStatus(bundle);
  std::vector<logging::Attr> attrs{
      logging::String("jobID", bundle.job_id), logging::String("outputDevice", job.print_to),
      logging::String("status", change.status), logging::String("statusText", change.status_text),
      logging::String("bundleStatus", bundle_status)};
  // The log entry describes the first material; a job without materials leaves these fields out.
  if (!job.mats.empty()) {
    const OutputDeviceJobMat& mat = job.mats.front();
    attrs.push_back(logging::String("materialTitle", mat.markertype_title));
    attrs.push_back(logging::String("materialNumber", mat.material_number));
    attrs.push_back(logging::String("materialType", mat.material_type));
    attrs.push_back(logging::String("materialVariant", mat.material_variant));
  }
  logger_.Log(logging::Level::kInfo, "jobBundlesStatusChangeWorker: an OutputDeviceHandler has changed status of a job",
              std::move(attrs));
  // While the bundle is not final, it stays in active_bundles_ and waits for further reports.
  if (!domain::job::IsFinal(bundle_status)) return;
  {
    MutexLock lock(active_mu_);
    // The change still holds the bundle, so it can be used until the end of this method; the
    // callbacks' weak pointers expire once the last owner lets go.
    active_bundles_.erase(change.bundle);
  }
  // Done before signalling, so the folders have been dealt with by the time the final status is
  // reported.
  CleanUpForBundle(bundle);
  // A failed or canceled job says why: the first device job that ended so.
  if (bundle.status_text.empty() && bundle_status != domain::job::kCompleted) {
    bundle.status_text = FirstTextWithStatus(bundle, bundle_status);
  }
  if (signaler_ != nullptr) (void)signaler_->SignalJobStatus({bundle.job_id, bundle_status, bundle.status_text});
}

void LavoPayloadJobHandler::CleanUpForBundle(const LxpSpoolerProjectsBundle& bundle) {
  // The result of each deletion is discarded, so a folder that cannot be removed does not hold up
  // the job's final report.
  for (const auto& project : bundle.spooler_projects) {
    (void)util::DeleteSubFolder(project.spooler_project_folder, "spooler");
  }
}

}  // namespace korvel::marking
