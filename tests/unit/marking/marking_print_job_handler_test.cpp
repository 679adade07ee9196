// The marking print job handler: job handling for every status, the status
// funnel, start from the configuration file, and the configuration
// dialogue in line mode. Real folders and the marking-application
// simulator in this process; the worker's signaler, the payload resolver
// and the printers are fakes.
#include "marking/marking_print_job_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "logging/testing.h"
#include "marking/yaml_config_loader.h"
#include "marking_app_sim/marking_app_sim.h"
#include "marking_test_fakes.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::job::StatusSignal;
using ::testing::HasSubstr;

// Keeps a record of the signals that reach it, under one mutex, so a test can look while the
// handler still works on other threads. Job signals wake WaitCount; device signals are stored
// without a wake-up. After Refuse, job signals fail while device signals are still accepted.
class WorkerSignaler final : public domain::handler::StatusSignaler {
 public:
  Result<> SignalDeviceStatus(const domain::device::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    devices_.push_back(signal);
    return Ok();
  }
  Result<> SignalJobStatus(const StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    // The check comes before the push, so a refused signal leaves no entry in jobs_ and does not
    // count for WaitCount.
    if (refuse_) return Fail(ErrorCondition::kUnavailable, "queue closed");
    jobs_.push_back(signal);
    cv_.notify_all();
    return Ok();
  }
  // Hands out a copy taken under the lock, so a test can index into it while later signals are
  // still being appended.
  std::vector<StatusSignal> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // The count is the total since construction, not the number of new signals: a test that has seen
  // two passes 3 to wait for one more. Signals that arrived before the call satisfy the predicate
  // at once. Returns false on timeout.
  bool WaitCount(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StatusSignal> jobs_;
  std::vector<domain::device::StatusSignal> devices_;
  bool refuse_ = false;
};

// Serves payloads by job id from a map. An unknown id gives kNotFound, which the idle handler is
// expected to report as "Missing payload".
class MapPayloads final : public domain::handler::PayloadResolver {
 public:
  Result<std::shared_ptr<const domain::job::Payload>> PayloadForJob(std::string_view job_id) override {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so a miss counts as well. Zero therefore proves that the handler
    // did not ask at all.
    ++asked_;
    const auto it = payloads_.find(std::string(job_id));
    if (it == payloads_.end()) return Fail(ErrorCondition::kNotFound, "payload not found");
    return it->second;
  }
  // A second Put with the same id replaces the entry. A payload already handed out stays valid,
  // because the map and the receiver share ownership of a const object.
  void Put(const std::string& id, std::string file_name, std::string type = kLavoPayloadContentType) {
    std::lock_guard lock(mu_);
    payloads_[id] = std::make_shared<const domain::job::Payload>(
        domain::job::Payload{"<lavo/>", std::move(type), std::move(file_name)});
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const domain::job::Payload>> payloads_;
  int asked_ = 0;
};

// What a test sees of a printer handler, also after the handler is gone.
struct DeviceRecord {
  // The flags are atomic, so a test may read them no matter which thread the handler uses to start
  // or stop the device.
  std::atomic<bool> started = false;
  std::atomic<bool> stopped = false;
};

// A printer handler that reports every job completed and knows its state.
class StatefulDevice final : public OutputDeviceHandler, public DeviceStatusReporter {
 public:
  StatefulDevice(std::string name, std::shared_ptr<DeviceRecord> record)
      : name_(std::move(name)), record_(std::move(record)) {}
  // fake_ has its default settings, so it reports "completed" through the job's callback before
  // AddJob returns, on the calling thread.
  void AddJob(std::shared_ptr<OutputDeviceJob> job) override { fake_.AddJob(std::move(job)); }
  void Start(const logging::LoggerFactory*, MarkingPrintStatusSignaler* signaler) override {
    record_->started = true;
    (void)signaler->SignalDeviceStatus({name_, domain::device::kReady, ""});
  }
  void Stop() override { record_->stopped = true; }
  std::vector<domain::device::StatusSignal> DeviceStatus() override { return {{name_, domain::device::kReady, ""}}; }

 private:
  std::string name_;
  std::shared_ptr<DeviceRecord> record_;
  testing::FakeOutputDevice fake_;
};

// The id doubles as the name, and the type is the one this handler serves, so the cases differ
// just in id and status.
domain::job::Job JobIn(const std::string& id, const char* status) {
  domain::job::Job job;
  job.id = id;
  job.name = id;
  job.status = status;
  job.type = kMarkingPrintJobType;
  return job;
}

// Gives each test its own temporary root with both hand-off folders. A test writes a configuration
// if it wants one, starts the simulator if jobs should be picked up, and then starts the handler,
// which reads the configuration from the root.
class MarkingPrintJobHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(auto_print_);
    fs::create_directories(spooler_);
  }
  void TearDown() override {
    // The handler stops first, which ends a hand-off that still waits for a result, and then the
    // simulator goes. Either pointer may be null because tests start what they need. Tests that
    // stopped the handler themselves reach this too, so Stop must bear a second call.
    if (handler_) handler_->Stop();
    if (sim_) sim_->Stop();
  }
  MarkingPrintConfig EnabledConfig() {
    MarkingPrintConfig config = DefaultMarkingPrintConfig();
    config.is_enabled = true;
    config.labrix_pro.auto_print_folder = auto_print_.string();
    config.labrix_pro.spooler_folder = spooler_.string();
    // The names match the printers given to the simulator in StartSim. The host is a placeholder
    // as far as the default factory goes: it builds its fake devices from the name alone.
    config.output_devices.configs = {{.name = "P1", .device_type = kTypeZelK1, .host_name = "127.0.0.1:1"},
                                     {.name = "P2", .device_type = kTypeZelK1, .host_name = "127.0.0.1:1"}};
    return config;
  }
  // Call this before StartHandler, since Start reads the file. The assertion returns from this
  // helper, not from the calling test, which continues after a failed save.
  void WriteConfig(const MarkingPrintConfig& config) {
    ASSERT_TRUE(YamlConfigLoader().Save(config, root_ / kMarkingConfigFileName));
  }
  // Starts the handler with fake printers unless the caller brings a factory. The lambda holds a
  // pointer to the fixture, which is fine because the fixture owns the handler and outlives it.
  void StartHandler(MarkingPrintJobHandlerOptions options = {}) {
    if (!options.output_device_factory) {
      options.output_device_factory = [this](const OutputDeviceConfig& device, std::chrono::nanoseconds) {
        // The record is pushed first, so back() is the one for the device being built, and
        // devices_ follows the order of factory calls. Shared ownership keeps it readable after
        // the handler has dropped the device.
        devices_.push_back(std::make_shared<DeviceRecord>());
        return std::make_unique<StatefulDevice>(device.name, devices_.back());
      };
    }
    // Set after the caller's options are taken, so it overrides them; the short tick keeps tests
    // from waiting long for results.
    options.result_tick = 10ms;
    handler_ = std::make_unique<MarkingPrintJobHandler>(std::move(options));
    handler_->Start(root_.path(), signaler_, payloads_, nullptr, factory_);
  }
  void StartSim(std::vector<marking_app_sim::Rule> rules = {}) {
    auto sim = marking_app_sim::MarkingAppSim::Start({.auto_print_folder = auto_print_,
                                                      .spooler_folder = spooler_,
                                                      .printers = {"P1", "P2"},
                                                      .poll = 10ms,
                                                      .rules = std::move(rules)});
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
  }

  // Declared before the two paths because members are initialized in declaration order and both
  // are built from it. For the same reason it is destroyed after them and after the handler.
  korvel::testing::TempDir root_{"marking-handler"};
  fs::path auto_print_ = root_ / "AutoPrint";
  fs::path spooler_ = root_ / "spooler";
  std::shared_ptr<WorkerSignaler> signaler_ = std::make_shared<WorkerSignaler>();
  std::shared_ptr<MapPayloads> payloads_ = std::make_shared<MapPayloads>();
  std::shared_ptr<logging::testing::CapturingLoggerFactory> factory_ =
      std::make_shared<logging::testing::CapturingLoggerFactory>();
  std::vector<std::shared_ptr<DeviceRecord>> devices_;
  std::unique_ptr<marking_app_sim::MarkingAppSim> sim_;
  // Declared last, so it is destroyed first, while the signaler, the payloads and the simulator
  // still exist.
  std::unique_ptr<MarkingPrintJobHandler> handler_;
};

// A missing configuration is logged as an error but leaves a handler that still answers jobs. That
// matters to the worker: a job sent to an idle handler gets a final status instead of hanging.
TEST_F(MarkingPrintJobHandlerTest, IdleHandlerAnswersEveryStatus) {
  StartHandler();  // no configuration file
  EXPECT_FALSE(handler_->Config().has_value());
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kError, "not started because of error reading config"));
  EXPECT_EQ(handler_->JobType(), "marking-print");
  EXPECT_TRUE(handler_->DeviceStatus().empty());
  EXPECT_TRUE(handler_->JobStatus().empty());
  payloads_->Put("lavo", "order.xml");
  struct Case {
    const char* name;
    domain::job::Job job;
    std::vector<StatusSignal> signals;
  } cases[] = {
      {"pending without handler",
       JobIn("lavo", domain::job::kPending),
       {{"lavo", "processing", "Loading the print job payload"},
        {"lavo", "failed", "Unsupported content type application/vnd.lavo+xml"}}},
      {"pending without payload",
       JobIn("nothing", domain::job::kPending),
       {{"nothing", "processing", "Loading the print job payload"}, {"nothing", "failed", "Missing payload"}}},
      {"processing of an unknown job", JobIn("p", domain::job::kProcessing), {{"p", "failed", ""}}},
      {"cancel of an unknown job", JobIn("c", domain::job::kCancel), {{"c", "canceled", ""}}},
      {"delete of an unknown job", JobIn("d", domain::job::kDelete), {{"d", "deleted", ""}}},
      {"completed is no request", JobIn("x", domain::job::kCompleted), {}},
  };
  // The cases share one handler and one signaler, so seen marks where the signals of the current
  // case begin. The first two cases add two each (0 to 2, 2 to 4), the next three add one each (to
  // 7), and the last adds none.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    handler_->HandleJob(c.job);
    // Read without waiting: an idle handler has to send its signals before HandleJob returns.
    const auto jobs = signaler_->Jobs();
    // Must be an assertion that ends the test, because the loop below indexes by the expected
    // count and would run past the end of a shorter list.
    ASSERT_EQ(jobs.size(), seen + c.signals.size()) << c.name;
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      EXPECT_EQ(jobs[seen + i].id, c.signals[i].id) << c.name;
      EXPECT_EQ(jobs[seen + i].status, c.signals[i].status) << c.name;
      EXPECT_EQ(jobs[seen + i].status_text, c.signals[i].status_text) << c.name;
    }
    seen = jobs.size();
  }
  // Pending jobs that failed early must not stay registered as being processed.
  EXPECT_EQ(handler_->ProcessingJobCount(), 0u);
}

// The "processing" signal has to be accepted before the payload is fetched. The payload is present
// here, so a count of zero lookups can come just from the refusal, not from missing data.
TEST_F(MarkingPrintJobHandlerTest, RefusedProcessingSignalStopsThePendingJob) {
  StartHandler();
  signaler_->Refuse();
  payloads_->Put("j", "order.xml");
  handler_->HandleJob(JobIn("j", domain::job::kPending));
  EXPECT_EQ(payloads_->Asked(), 0);
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kError, "failed to signal job status"));
}

// Being disabled is a normal state: it is logged as information, not as an error, and the device
// factory is not called even though two printers are configured.
TEST_F(MarkingPrintJobHandlerTest, DisabledConfigurationStartsNothing) {
  MarkingPrintConfig config = EnabledConfig();
  config.is_enabled = false;
  WriteConfig(config);
  StartHandler();
  EXPECT_TRUE(devices_.empty());
  EXPECT_TRUE(
      factory_->handler->Contains(logging::Level::kInfo, "Start: not started because it is disabled by config"));
}

TEST_F(MarkingPrintJobHandlerTest, StartBuildsDevicesAndReplacesTheUserNamePlaceholder) {
  MarkingPrintConfig config = EnabledConfig();
  // The placeholder appears twice to show that replacement does not end at the first match.
  config.labrix_pro.auto_print_folder = "/srv/##USERNAME##/auto/##USERNAME##";
  config.output_devices.configs.push_back({.name = "P1", .device_type = kTypeZelK2, .host_name = "127.0.0.1:2"});
  WriteConfig(config);
  const std::string file_before = korvel::testing::ReadFile(root_ / kMarkingConfigFileName);
  // The domain part must be dropped before the name goes into a path, otherwise the folder would
  // contain a backslash: "CORP\jdoe" becomes "jdoe".
  StartHandler({.user_name = [] { return std::optional<std::string>("CORP\\jdoe"); }});
  ASSERT_TRUE(handler_->Config().has_value());
  EXPECT_EQ(handler_->Config()->labrix_pro.auto_print_folder, "/srv/jdoe/auto/jdoe");
  // The replacement lives in memory. If it were written back, the file would be tied to the first
  // user who started the handler.
  EXPECT_EQ(korvel::testing::ReadFile(root_ / kMarkingConfigFileName), file_before);

  // Three devices configured, two names: the later "P1" owns the name and
  // the earlier one is stopped at once.
  ASSERT_EQ(devices_.size(), 3u);
  EXPECT_TRUE(devices_[0]->stopped);
  EXPECT_FALSE(devices_[2]->stopped);
  const auto states = handler_->DeviceStatus();
  // The replaced device must not report as well, or "P1" would show up twice.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].device, "P1");
  EXPECT_EQ(states[1].device, "P2");

  handler_->Stop();
  EXPECT_TRUE(devices_[1]->stopped && devices_[2]->stopped);
}

// With no user name the text stays as it is, rather than collapsing to a path such as
// "/srv//spooler".
TEST_F(MarkingPrintJobHandlerTest, UnknownUserLeavesThePlaceholder) {
  MarkingPrintConfig config = EnabledConfig();
  config.labrix_pro.spooler_folder = "/srv/##USERNAME##/spooler";
  WriteConfig(config);
  StartHandler({.user_name = [] { return std::optional<std::string>(); }});
  EXPECT_EQ(handler_->Config()->labrix_pro.spooler_folder, "/srv/##USERNAME##/spooler");
}

// Runs one job the whole way: payload, hand-off folder, simulator, spooler result, fake printer,
// and back as a job signal.
TEST_F(MarkingPrintJobHandlerTest, PendingJobIsPrintedAndCompletedThroughTheFunnel) {
  WriteConfig(EnabledConfig());
  StartSim();
  StartHandler();
  payloads_->Put("job-1", "order.xml");
  handler_->HandleJob(JobIn("job-1", domain::job::kPending));
  ASSERT_TRUE(signaler_->WaitCount(2));
  const auto jobs = signaler_->Jobs();
  EXPECT_EQ(jobs[0].status, "processing");
  EXPECT_EQ(jobs[1].id, "job-1");
  EXPECT_EQ(jobs[1].status, "completed");
  // Checked right after the final signal arrives, so the job has to leave the set of processed
  // jobs before that signal is sent, not after.
  EXPECT_EQ(handler_->ProcessingJobCount(), 0u);
  // A later "processing" for a finished job is an orphan.
  handler_->HandleJob(JobIn("job-1", domain::job::kProcessing));
  ASSERT_TRUE(signaler_->WaitCount(3));
  EXPECT_EQ(signaler_->Jobs()[2].status, "failed");
}

TEST_F(MarkingPrintJobHandlerTest, CancelAndDeleteOfWaitingJobsAndOfTheJobInHandOff) {
  WriteConfig(EnabledConfig());
  // The rule makes the simulator give no result for "slow.xml", which keeps the first job in
  // hand-off until the handler is stopped.
  StartSim({{"slow", marking_app_sim::Outcome::kSilent}});
  StartHandler();
  payloads_->Put("first", "slow.xml");
  payloads_->Put("second", "order.xml");
  payloads_->Put("third", "order.xml");
  handler_->HandleJob(JobIn("first", domain::job::kPending));
  // Waits until the simulator has taken the first job. Without this the job could still be waiting
  // in the queue when the cancel comes, and would then be removed instead of refused.
  ASSERT_TRUE(sim_->WaitHandled(1, 20s));
  handler_->HandleJob(JobIn("second", domain::job::kPending));
  handler_->HandleJob(JobIn("third", domain::job::kPending));
  // The job in hand-off and the two waiting ones count alike.
  EXPECT_EQ(handler_->ProcessingJobCount(), 3u);

  handler_->HandleJob(JobIn("first", domain::job::kCancel));   // in hand-off: refused, no signal
  handler_->HandleJob(JobIn("second", domain::job::kCancel));  // waiting: removed
  handler_->HandleJob(JobIn("third", domain::job::kDelete));
  handler_->HandleJob(JobIn("first", domain::job::kProcessing));  // known: nothing
  const auto jobs = signaler_->Jobs();
  // Three "processing" signals from the pending jobs, then one "canceled" and one "deleted", so
  // the answers to the cancel and the delete sit at indexes 3 and 4. The two later requests for
  // "first" add nothing.
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[3].id, "second");
  EXPECT_EQ(jobs[3].status, "canceled");
  EXPECT_EQ(jobs[4].id, "third");
  EXPECT_EQ(jobs[4].status, "deleted");
  EXPECT_EQ(handler_->ProcessingJobCount(), 1u);

  // Stopping ends the hand-off that waits for its result.
  handler_->Stop();
  // Read without waiting, so Stop may return just after the interrupted job has been reported as
  // failed.
  const auto last = signaler_->Jobs().back();
  EXPECT_EQ(last.id, "first");
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(handler_->ProcessingJobCount(), 0u);
}

// The cut is at the last backslash, so "a\b\c" gives "c"; a name without one comes back unchanged.
TEST(LoginNameTest, DomainPartIsDropped) {
  EXPECT_EQ(LoginNameWithoutDomain("CORP\\jdoe"), "jdoe");
  EXPECT_EQ(LoginNameWithoutDomain("a\\b\\c"), "c");
  EXPECT_EQ(LoginNameWithoutDomain("jdoe"), "jdoe");
}

// ---- the dialogue, line by line ----

class MarkingDialogueTest : public ::testing::Test {
 protected:
  // Runs Init with input; returns what it printed.
  std::string Run(const std::string& input, Result<>* result = nullptr) {
    // The handler gets pointers to both streams, so they are declared before it and outlive it.
    std::istringstream in(input);
    std::ostringstream out;
    // The executable folder is injected because the proposed AutoPrint folder is derived from it;
    // the real one would depend on where the test binary lies.
    MarkingPrintJobHandler handler(
        {.io = forms::FormIO{.in = &in, .out = &out},
         .executable_dir = [this]() -> Result<fs::path> { return root_ / "opt" / "korvel"; }});
    auto done = handler.Init(root_.path());
    if (result != nullptr) *result = done;
    // Without a result pointer a failing dialogue fails the test here. With one, the caller judges
    // the outcome, and the printed text is returned either way.
    EXPECT_TRUE(done || result != nullptr) << done.error().Text();
    return out.str();
  }
  // Reads the file back from disk, so placeholders appear as they were saved, not as a started
  // handler would fill them in.
  Result<MarkingPrintConfig> Saved() {
    auto loaded = YamlConfigLoader().Load(root_ / kMarkingConfigFileName);
    if (!loaded) return Fail(loaded.error());
    return loaded->config;
  }
  // An empty body gives a well-formed list without printers, which is a different case from a
  // missing file.
  void WritePrinters(const fs::path& folder, const std::string& body) {
    fs::create_directories(folder);
    korvel::testing::WriteFile(folder / "printers.xml", "<?xml version=\"1.0\"?>\n<printers>" + body + "</printers>\n");
  }

  korvel::testing::TempDir root_{"marking-dialogue"};
};

TEST_F(MarkingDialogueTest, NewConfigurationFromAWindowsLayoutWithPrinterImport) {
  // The trailing slash is deliberate: the saved Bin folder is expected without it.
  const std::string bin = (root_ / "x" / "ProgramFiles" / "bin").string() + "/";
  WritePrinters(root_ / "x" / "ProgramData" / "misc",
                "<printer type=\"ZEL K1\" ip=\"127.0.0.1\" port=\"9100\">Line 1</printer>"
                "<printer type=\"ZEL K2\" ip=\"127.0.0.1\" port=\"9101\">Line 2</printer>");
  // enable; Bin folder; proceed without the EXE; keep both proposed
  // folders; keep the proposed printers.xml folder.
  const std::string out = Run("y\n" + bin + "\n2\n\n\n\n");
  EXPECT_THAT(out, ::testing::StartsWith("Initialize Print Handler Configuration\n"));
  EXPECT_THAT(out, HasSubstr("Do you want to enable Marking Print?"));
  EXPECT_THAT(out, HasSubstr("Labrix PRO - Absolute path to the Bin folder containing the EXE"));
  EXPECT_THAT(out, HasSubstr("LabrixPRO.exe not found in the given Bin folder. How would you like to proceed?"));
  EXPECT_THAT(out, HasSubstr("Labrix PRO - Absolute path to the Spooler folder"));
  EXPECT_THAT(out, HasSubstr("Labrix PRO - Absolute path to the AutoPrint folder"));
  EXPECT_THAT(out, HasSubstr("Labrix PRO - Absolute path to the folder with the file 'printers.xml'"));
  EXPECT_THAT(out, HasSubstr("At most 400 characters."));
  EXPECT_THAT(out, HasSubstr("Imported 2 output devices from printers.xml:\r\n  0: Line 1\r\n  1: Line 2\r\n"));

  auto saved = Saved();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->is_enabled);
  EXPECT_EQ(saved->labrix_pro.bin_folder, (root_ / "x" / "ProgramFiles" / "bin").string());
  // Saved with the placeholder still in it, since the user name is filled in when the handler
  // starts.
  EXPECT_EQ(saved->labrix_pro.spooler_folder, (root_ / "x" / "AppData" / "##USERNAME##" / "temp" / "spooler").string());
  EXPECT_EQ(saved->labrix_pro.auto_print_folder, (root_ / "opt" / "korvel" / "LxpAutoPrint").string());
  ASSERT_EQ(saved->output_devices.configs.size(), 2u);
  EXPECT_EQ(saved->output_devices.configs[1].name, "Line 2");
}

// One answer is enough: the disabled state is saved at once, and the question about editing the
// existing file is not reached.
TEST_F(MarkingDialogueTest, AnsweringNoDisablesAndEndsTheDialogue) {
  MarkingPrintConfig config = DefaultMarkingPrintConfig();
  config.is_enabled = true;
  ASSERT_TRUE(YamlConfigLoader().Save(config, root_ / kMarkingConfigFileName));
  const std::string out = Run("n\n");
  EXPECT_THAT(out, ::testing::Not(HasSubstr("already exists")));
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->is_enabled);
}

TEST_F(MarkingDialogueTest, ExistingFileIsEditedOnlyWhenAsked) {
  MarkingPrintConfig config = DefaultMarkingPrintConfig();
  config.is_enabled = true;
  config.labrix_pro.bin_folder = "/keep/bin";
  config.labrix_pro.spooler_folder = "/keep/spooler";
  config.output_devices.configs = {{.name = "Old", .device_type = kTypeZelK1, .host_name = "h:1"}};
  ASSERT_TRUE(YamlConfigLoader().Save(config, root_ / kMarkingConfigFileName));
  const std::string before = korvel::testing::ReadFile(root_ / kMarkingConfigFileName);
  (void)Run("y\nn\n");
  EXPECT_EQ(korvel::testing::ReadFile(root_ / kMarkingConfigFileName), before);

  // Edit: the Bin folder holds the EXE, the folders stay, the printer list
  // has no printer, so the old device list stays and is saved.
  fs::create_directories(root_ / "bin");
  // An empty file will do, because the dialogue looks for its presence. With the EXE found, the
  // question about proceeding is skipped, so the input below has no "2" for it.
  korvel::testing::WriteFile(root_ / "bin" / "LabrixPRO.exe", "");
  WritePrinters(root_ / "misc", "");
  // The answers are: enable, edit, the Bin folder, keep spooler, keep AutoPrint, the folder of
  // printers.xml.
  const std::string out = Run("y\ny\n" + (root_ / "bin").string() + "\n\n\n" + (root_ / "misc").string() + "\n");
  EXPECT_THAT(out, HasSubstr("The config for Marking Print already exists. Do you want to edit it?"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("LabrixPRO.exe not found")));
  EXPECT_THAT(out, HasSubstr("No output devices found in printers.xml\r\n"));
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->labrix_pro.bin_folder, (root_ / "bin").string());
  EXPECT_EQ(saved->labrix_pro.spooler_folder, "/keep/spooler");
  // The stored value was empty, and an empty answer keeps it so; for an existing configuration no
  // derived folder is put in its place.
  EXPECT_TRUE(saved->labrix_pro.auto_print_folder.empty());
  ASSERT_EQ(saved->output_devices.configs.size(), 1u);
  EXPECT_EQ(saved->output_devices.configs[0].name, "Old");
}

TEST_F(MarkingDialogueTest, MissingPrintersFileCanBeEditedOrCanceled) {
  // Enable, proceed without EXE, keep folders, a folder without
  // printers.xml, edit, again without it, cancel.
  const std::string out = Run("y\n/nowhere\n2\n/s\n/a\n/none\n1\n/none2\n2\n");
  EXPECT_THAT(out, HasSubstr("File 'printers.xml' not found in the given folder. How would you like to proceed?"));
  auto saved = Saved();
  ASSERT_TRUE(saved);
  // Canceling ends the printer import, not the whole dialogue: the folders entered before it are
  // still saved.
  EXPECT_EQ(saved->labrix_pro.spooler_folder, "/s");
  EXPECT_EQ(saved->labrix_pro.auto_print_folder, "/a");
  EXPECT_TRUE(saved->output_devices.configs.empty());
}

TEST_F(MarkingDialogueTest, MigratedFileIsAnnouncedAndAnUnreadableOneIsAnError) {
  // This older layout has no version key, which is enough for the loader to migrate it.
  korvel::testing::WriteFile(root_ / kMarkingConfigFileName,
                             "marking:\n  payload_types:\n    - application/vnd.lavo+xml\noutput_devices: []\n");
  const std::string out = Run("\n");
  EXPECT_THAT(out, HasSubstr("Info: the config has been migrated to the latest version.\n"));

  // An unknown version must end Init with an error instead of being treated like an old file.
  korvel::testing::WriteFile(root_ / kMarkingConfigFileName, "version: \"9\"\n");
  Result<> result = Ok();
  (void)Run("", &result);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr("Unknown config version"));
}

// Running out of input counts as success, and the answer given before it is already on disk, so
// saving cannot wait for the end of the dialogue.
TEST_F(MarkingDialogueTest, EndOfInputEndsTheDialogueQuietly) {
  Result<> result = Ok();
  (void)Run("y\n", &result);  // enabled and saved, then the input ends
  EXPECT_TRUE(result);
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->is_enabled);
}

}  // namespace
}  // namespace korvel::marking
