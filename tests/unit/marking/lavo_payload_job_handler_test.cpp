// The hand-off to the marking application against real folders and the
// marking-application simulator running in this process; the output
// devices and the status signaler are fakes.
#include "marking/lavo_payload_job_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "logging/testing.h"
#include "marking_app_sim/marking_app_sim.h"
#include "marking_test_fakes.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marking_app_sim::Outcome;
using testing::FakeOutputDevice;
using ::testing::HasSubstr;
using testing::RecordingMarkingSignaler;

std::vector<std::string> Names(const fs::path& dir) {
  // A folder that cannot be opened gives an empty list instead of an exception, so tests that need
  // to know a folder is gone ask fs::exists as well.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<const domain::job::Payload> Payload(std::string file_name, std::string content = "<lavo/>") {
  // Shared and const, so the payload can outlive the AddJob() call that passes it in.
  return std::make_shared<const domain::job::Payload>(
      domain::job::Payload{std::move(content), kLavoPayloadContentType, std::move(file_name)});
}

TEST(LxpFileNamesTest, BaseNameAndExtension) {
  // Only the last path element counts, after trailing slashes are dropped, and it is split at its
  // last dot. ".." therefore gives "." and ".", and ".profile" is extension alone. An empty name
  // and bare slashes both give an empty base with the extension ".".
  struct Case {
    const char* name;
    const char* file_name;
    const char* base;
    const char* ext;
  } cases[] = {
      {"plain", "order.xml", "order", ".xml"},
      {"no extension", "order", "order", ""},
      {"two dots", "a.b.xml", "a.b", ".xml"},
      {"empty", "", "", "."},
      {"path", "dir/sub/x.xml", "x", ".xml"},
      {"climbing path", "../../etc/passwd", "passwd", ""},
      {"trailing slash", "dir/", "dir", ""},
      {"only slashes", "///", "", "."},
      {"dot dot", "..", ".", "."},
      {"hidden file", ".profile", "", ".profile"},
  };
  for (const auto& c : cases) {
    const PayloadBaseName got = SplitPayloadFileName(c.file_name);
    EXPECT_EQ(got.base_without_ext, c.base) << c.name;
    EXPECT_EQ(got.ext, c.ext) << c.name;
    // The base becomes part of a file name in the auto-print folder; a slash in it could lead out
    // of that folder.
    EXPECT_EQ(got.base_without_ext.find('/'), std::string::npos) << c.name;
  }
}

TEST(LxpFileNamesTest, StemIsLocalTimeUuidAndBase) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  // Months count from zero, so 2 is March.
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 17;
  local.tm_min = 4;
  local.tm_sec = 9;
  // Lets mktime work out daylight saving time itself. The time is built as local time, so the
  // expected stem holds in any time zone.
  local.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // Same name and same time on purpose: the random UUID alone must keep the two stems apart.
  auto a = MakeLxpFileNames("in/order.xml", at);
  auto b = MakeLxpFileNames("in/order.xml", at);
  ASSERT_TRUE(a && b);
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. The directory
  // "in/" does not appear.
  EXPECT_TRUE(std::regex_match(
      a->stem,
      std::regex("2024-03-05-17-04-09-000-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-order")))
      << a->stem;
  EXPECT_EQ(a->ext, ".xml");
  EXPECT_NE(a->stem, b->stem);
  // The simulator finds its rules by this label, so it must recover the base name from the stem.
  EXPECT_EQ(marking_app_sim::LabelOf(a->stem), "order");
}

class LavoHandoffTest : public ::testing::Test {
 protected:
  // Both folders must exist before a simulator or handler starts; tests on absent folders remove
  // them or point elsewhere.
  void SetUp() override {
    fs::create_directories(auto_print_);
    fs::create_directories(spooler_);
  }
  void TearDown() override {
    // The handler stops before the simulator it waits for. One test has stopped it already, so
    // Stop() must bear a second call.
    if (handler_) handler_->Stop();
    // Some tests run without a simulator.
    if (sim_) sim_->Stop();
  }

  // Rules tie a payload label to an outcome. A label without a rule, such as "order", is processed
  // normally.
  void StartSim(std::vector<marking_app_sim::Rule> rules = {}, int projects = 1,
                std::chrono::milliseconds result_delay = 0ms) {
    marking_app_sim::Options options{
        .auto_print_folder = auto_print_,
        .spooler_folder = spooler_,
        .printers = {"P1", "P2"},
        .projects = projects,
        .materials = 2,
        .poll = 10ms,
        .result_delay = result_delay,
        .rules = std::move(rules),
    };
    auto sim = marking_app_sim::MarkingAppSim::Start(options);
    // A failed assertion returns from this helper but not from the test that called it.
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
  }
  void StartHandler(std::chrono::nanoseconds timeout = 20s, std::string spooler = "") {
    // An empty argument means the fixture's folder. Any other makes the handler look somewhere the
    // simulator does not write.
    LabrixproConfig config{.spooler_folder = spooler.empty() ? spooler_.string() : spooler,
                           .auto_print_folder = auto_print_.string(),
                           .spooler_projects_timeout = timeout};
    handler_ = std::make_unique<LavoPayloadJobHandler>(
        std::make_shared<BundleStatusChannel>(kBundleStatusChangeCapacity), config);
    // Set before Start(). The short tick lets result files be noticed soon and keeps the tests
    // fast.
    handler_->SetResultTick(20ms);
    // The keys are matched against the printer names in the spooler projects, so they equal the
    // simulator's printers. The devices, the signaler and the factory are passed as plain pointers
    // and remain owned by the fixture.
    handler_->Start({{"P1", &p1_}, {"P2", &p2_}}, &signaler_, &factory_);
  }
  bool Logged(logging::Level level, std::string_view message) { return factory_.handler->Contains(level, message); }

  // Members are destroyed in reverse order: the handler and the simulator go first, then the fakes
  // the handler points to, and the folder last.
  korvel::testing::TempDir root_{"lavo-handoff"};
  fs::path auto_print_ = root_ / "AutoPrint";
  fs::path spooler_ = root_ / "temp" / "spooler";
  FakeOutputDevice p1_;
  FakeOutputDevice p2_;
  RecordingMarkingSignaler signaler_;
  logging::testing::CapturingLoggerFactory factory_;
  std::unique_ptr<marking_app_sim::MarkingAppSim> sim_;
  std::unique_ptr<LavoPayloadJobHandler> handler_;
};

TEST_F(LavoHandoffTest, PrintsEveryJobOfEveryProjectThenCompletesAndCleansUp) {
  // Two projects with one printer job each for P1 and P2 make four printer jobs, two per device.
  StartSim({}, 2);
  StartHandler();
  handler_->AddJob("job-1", Payload("orders/order.xml", "<lavo>1</lavo>"));
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kCompleted);
  // The four printer jobs still add up to a single agent job at the signaler.
  EXPECT_EQ(signaler_.Jobs().size(), 1u);

  ASSERT_EQ(p1_.Jobs().size(), 2u);
  ASSERT_EQ(p2_.Jobs().size(), 2u);
  for (const auto& job : p1_.Jobs()) EXPECT_EQ(job->print_to, "P1");
  // Matches the two materials that StartSim() sets.
  EXPECT_EQ(p1_.Jobs()[0]->mats.size(), 2u);

  const auto handled = sim_->HandledPayloads();
  ASSERT_EQ(handled.size(), 1u);
  // Date and time, UUID, base name and extension, then ".korvel". The directory "orders/" is gone.
  EXPECT_TRUE(
      std::regex_match(handled[0].payload_file, std::regex(R"(\d{4}(-\d\d){5}-000-[0-9a-f-]{36}-order\.xml\.korvel)")))
      << handled[0].payload_file;
  // The payload went over unchanged, and its result file was taken away.
  EXPECT_TRUE(Names(auto_print_).empty()) << ::testing::PrintToString(Names(auto_print_));
  // The spooler folders are removed once the printer jobs have ended.
  EXPECT_TRUE(Names(spooler_).empty()) << ::testing::PrintToString(Names(spooler_));
  EXPECT_TRUE(Logged(logging::Level::kInfo, "processBundle: spooler projects created"));
}

TEST_F(LavoHandoffTest, PayloadFileIsWrittenUnchangedWithMode0644InsideTheFolder) {
  // The simulator takes the payload but gives no answer, so the file stays in place for
  // inspection.
  StartSim({{"keep", Outcome::kSilent}});
  StartHandler(2s);
  handler_->AddJob("job-1", Payload("../../keep.xml", "<lavo>exact bytes\n</lavo>"));
  // AddJob() returns before the hand-off is done, so the folder may be listed only after this
  // wait.
  ASSERT_TRUE(sim_->WaitHandled(1, 10s));
  const auto names = Names(auto_print_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::EndsWith("-keep.xml.korvel"));
  EXPECT_EQ(korvel::testing::ReadFile(auto_print_ / names[0]), "<lavo>exact bytes\n</lavo>");
  EXPECT_EQ(korvel::testing::FileMode(auto_print_ / names[0]) & 0777, 0644u);
  // Nothing new beside the two folders: the "../../" in the file name did not lead out of
  // AutoPrint.
  EXPECT_EQ(Names(root_.path()), (std::vector<std::string>{"AutoPrint", "temp"}));
  // Waiting for a result that never comes ends at the time-out, and the
  // payload file stays.
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
  EXPECT_EQ(final->status_text,
            "waitForSpoolerProjects: error while waiting for LXP to finish rendering the spooler projects");
  EXPECT_EQ(Names(auto_print_).size(), 1u);
}

TEST_F(LavoHandoffTest, FailedHandOffsSignalTheirReason) {
  // Labels are file names without extension, so "nospq" below matches although it has none.
  StartSim({{"reject", Outcome::kReject},
            {"none", Outcome::kNoProjects},
            {"badspq", Outcome::kBadSpq},
            {"nospq", Outcome::kNoSpq},
            {"empty", Outcome::kEmptyProject},
            {"unknown", Outcome::kUnknownPrinter}});
  StartHandler();
  // The case name doubles as the job id, which is why some of the expected texts contain it.
  struct Case {
    const char* name;
    const char* file_name;
    const char* text;  // a part of the final status text
    // Whether the new spooler folders survive: they stay when a project is malformed or its file
    // is absent, and are removed in the other cases.
    bool folders_left;
  } cases[] = {
      {"rejected", "reject.xml", "waitForSpoolerProjects: Error while creating spooler projects via LXP", false},
      {"no new folder", "none.xml",
       "waitForSpoolerProjects: no new spooler projects found for job no new folder after processing with Labrix PRO",
       false},
      {"malformed project", "badspq.xml", "read spooler project", true},
      {"folder without project", "nospq", "no printer jobs found in the spooler projects of job folder without project",
       true},
      {"project without printer jobs", "empty.xml", "no printer jobs found", false},
      {"unknown printer", "unknown.xml", "is for an unknown output device no such printer", false},
  };
  for (const auto& c : cases) {
    handler_->AddJob(c.name, Payload(c.file_name));
    auto final = signaler_.WaitFinal(c.name);
    // Stops here when no final status arrived, since the next lines dereference it.
    ASSERT_TRUE(final) << c.name;
    EXPECT_EQ(final->status, domain::job::kFailed) << c.name;
    EXPECT_THAT(final->status_text, HasSubstr(c.text)) << c.name;
    EXPECT_EQ(!Names(spooler_).empty(), c.folders_left) << c.name << " " << ::testing::PrintToString(Names(spooler_));
    // Leftovers are cleared by hand, or the next case would find a folder that is not its own.
    // Names() has returned a finished list, so removing while looping is fine.
    for (const auto& name : Names(spooler_)) fs::remove_all(spooler_ / name);
  }
  // No device received anything, not even in the unknown-printer case.
  EXPECT_TRUE(p1_.Jobs().empty());
  EXPECT_TRUE(
      Logged(logging::Level::kWarn, "readSpoolerProjectsFromFile(): No spooler project file found. Ignoring it."));
  // The rejection file stays for the operator; no success file is left.
  bool rejection_left = false;
  for (const auto& name : Names(auto_print_)) {
    EXPECT_EQ(name.find(".finished"), std::string::npos) << name;
    // The name carries a time and a UUID, so the file is recognized by its ending.
    rejection_left = rejection_left || name.find(".invalid.xml") != std::string::npos;
  }
  EXPECT_TRUE(rejection_left);
}

TEST_F(LavoHandoffTest, OneFailedPrinterJobFailsTheAgentJobWithItsText) {
  // This device reports failure while P1 completes, so one bad result out of two must decide the
  // job.
  FakeOutputDevice failing(domain::job::kFailed);
  StartSim();
  LabrixproConfig config{
      .spooler_folder = spooler_.string(), .auto_print_folder = auto_print_.string(), .spooler_projects_timeout = 20s};
  // Built by hand because StartHandler() always wires p1_ and p2_.
  handler_ = std::make_unique<LavoPayloadJobHandler>(std::make_shared<BundleStatusChannel>(4), config);
  handler_->Start({{"P1", &p1_}, {"P2", &failing}}, &signaler_, &factory_);
  handler_->AddJob("job-1", Payload("order.xml"));
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
  EXPECT_EQ(final->status_text, "reported by P2");
  // Spooler folders are cleaned up after a failed print as well.
  EXPECT_TRUE(Names(spooler_).empty());
}

TEST_F(LavoHandoffTest, UnlistableSpoolerFolderFailsBeforeAnythingIsWritten) {
  StartSim();
  // The simulator still runs on the real folder; only the handler is given a path that does not
  // exist.
  StartHandler(20s, (root_ / "missing" / "spooler").string());
  handler_->AddJob("job-1", Payload("order.xml"));
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
  EXPECT_THAT(final->status_text,
              HasSubstr("createSpoolerProjects(): Error reading spooler folder before processing job job-1: "));
  // The folder is listed before the payload is written, so the application never sees a job whose
  // result could not be found.
  EXPECT_TRUE(Names(auto_print_).empty());
}

TEST_F(LavoHandoffTest, SpoolerFolderThatVanishesDuringTheHandOffFailsTheJob) {
  // Silent, so that the test can write the answer itself at the moment it chooses.
  StartSim({{"held", Outcome::kSilent}});
  StartHandler();
  handler_->AddJob("job-1", Payload("held.xml"));
  ASSERT_TRUE(sim_->WaitHandled(1, 10s));
  // The application answers, but its spooler folder is gone meanwhile.
  const std::string payload = sim_->HandledPayloads()[0].payload_file;
  // Cutting ".xml.korvel" leaves the stem that payload and result file share.
  const std::string stem = payload.substr(0, payload.size() - std::string(".xml.korvel").size());
  // Must come before the result file: with the folder still there, the handler could list it and
  // report that no new projects were found.
  fs::remove_all(spooler_);
  korvel::testing::WriteFile(auto_print_ / (stem + ".finished.xml"), "");
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
  EXPECT_THAT(final->status_text,
              HasSubstr("waitForSpoolerProjects: error reading spooler folder after processing job job-1: "));
  // The result file is consumed even though the job failed, and the spooler folder is not created
  // anew.
  EXPECT_FALSE(fs::exists(auto_print_ / (stem + ".finished.xml")));
  EXPECT_FALSE(fs::exists(spooler_));
}

TEST_F(LavoHandoffTest, UnwritableAutoPrintFolderFailsWithThePath) {
  StartHandler();
  // Removed after the handler has started, so the write itself fails. No simulator is needed, as
  // no payload gets that far.
  fs::remove_all(auto_print_);
  handler_->AddJob("job-1", Payload("order.xml"));
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
  // The comparison ends at the slash because the file name after it contains a random UUID.
  EXPECT_THAT(final->status_text, HasSubstr("Error writing payload file " + auto_print_.string() + "/"));
  EXPECT_FALSE(fs::exists(auto_print_));
}

TEST_F(LavoHandoffTest, CancelRemovesOnlyWaitingJobsAndStopEndsTheWait) {
  StartSim({{"slow", Outcome::kSilent}});
  // Long enough that Stop(), not the time-out, ends the wait.
  StartHandler(60s);
  handler_->AddJob("first", Payload("slow.xml"));
  ASSERT_TRUE(sim_->WaitHandled(1, 10s));  // "first" is in hand-off
  handler_->AddJob("second", Payload("order.xml"));
  handler_->AddJob("third", Payload("order.xml"));
  // A job in hand-off can no longer be withdrawn. The two behind it are still queued, because jobs
  // are handed off one after another.
  EXPECT_FALSE(handler_->CancelJob("first"));
  EXPECT_TRUE(handler_->CancelJob("second"));
  // The first cancel has already removed it, so a repeat reports the same as an unknown id.
  EXPECT_FALSE(handler_->CancelJob("second"));
  EXPECT_TRUE(handler_->DeleteJob("third"));
  EXPECT_FALSE(handler_->CancelJob("unknown"));

  handler_->Stop();
  // Waits no time at all: the status must have been signaled by the time Stop() returns. Its text
  // is the one used for a time-out.
  auto final = signaler_.WaitFinal("first", 0ms);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status_text,
            "waitForSpoolerProjects: error while waiting for LXP to finish rendering the spooler projects");
  EXPECT_EQ(signaler_.Jobs().size(), 1u);  // the canceled ones are the caller's to signal
}

TEST_F(LavoHandoffTest, JobsAtTheDevicesCannotBeCanceledAndCompleteLater) {
  // The second argument makes the device hold its jobs until Release().
  FakeOutputDevice held(domain::job::kCompleted, true);
  StartSim();
  LabrixproConfig config{
      .spooler_folder = spooler_.string(), .auto_print_folder = auto_print_.string(), .spooler_projects_timeout = 20s};
  handler_ = std::make_unique<LavoPayloadJobHandler>(std::make_shared<BundleStatusChannel>(4), config);
  // One device under both names, so that WaitJobs(2) covers the jobs for P1 and P2 together.
  handler_->Start({{"P1", &held}, {"P2", &held}}, &signaler_, &factory_);
  handler_->AddJob("job-1", Payload("order.xml"));
  ASSERT_TRUE(held.WaitJobs(2));
  EXPECT_FALSE(handler_->CancelJob("job-1"));
  // No status is final while the devices are busy, and the spooler folder stays until they have
  // finished.
  EXPECT_TRUE(signaler_.Jobs().empty());
  EXPECT_EQ(Names(spooler_).size(), 1u);
  held.Release();
  auto final = signaler_.WaitFinal("job-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kCompleted);
  EXPECT_TRUE(Names(spooler_).empty());
}

TEST_F(LavoHandoffTest, NegativeTimeOutFailsAfterTheFirstLook) {
  // The deadline has passed before the wait begins. The job must fail promptly instead of waiting
  // without end, hence the 5 seconds below.
  StartHandler(-1s);
  handler_->AddJob("job-1", Payload("order.xml"));
  auto final = signaler_.WaitFinal("job-1", 5s);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
}

}  // namespace
}  // namespace korvel::marking
