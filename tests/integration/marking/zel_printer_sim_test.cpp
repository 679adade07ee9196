// The LAN connector, the communicator and the output device handler
// against zel-printer-sim over real loopback TCP.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "logging/testing.h"
#include "marking/zel_communicator.h"
#include "marking/zel_connector_lan.h"
#include "marking/zel_output_device_handler.h"
#include "printer_sim_process.h"
#include "test_support/files.h"
#include "test_support/net.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using logging::Level;

// Keeps each device signal with its arrival time, so that tests can check order and spacing. The
// mutex guards the list because signals may arrive while the test thread reads or waits.
class RecordingSignaler final : public MarkingPrintStatusSignaler {
 public:
  bool SignalDeviceStatus(const domain::device::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    devices_.push_back({signal, Clock::now()});
    cv_.notify_all();
    return true;
  }
  // Job signals are accepted and dropped; the handler tests learn a job's outcome from its
  // status_change_callback instead.
  bool SignalJobStatus(const domain::job::StatusSignal&) override { return true; }
  struct Stamped {
    domain::device::StatusSignal signal;
    Clock::time_point at;
  };
  // Returns a copy, which stays valid while further signals are appended.
  std::vector<Stamped> Devices() {
    std::lock_guard lock(mu_);
    return devices_;
  }
  // The predicate runs with mu_ held, so it must look only at its argument; calling Devices() from
  // it would deadlock. Returns false if it still does not hold at the timeout.
  bool WaitFor(const std::function<bool(const std::vector<Stamped>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(devices_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stamped> devices_;
};

// Gives each test its own simulator, log capture and signaler. Communicators and handlers made
// here point at the signaler and logger, so tests keep them as locals, which are destroyed before
// the fixture's members.
class PrinterSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = testing::PrinterSimProcess::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
  }
  void Control(const std::string& line) { ASSERT_TRUE(sim_->Must(line)) << line; }
  // Short timings that the tests' own limits build on: the 1 s cancel pause, for instance, is the
  // gap measured in FiveFailedReadsSendTotalCancelThenPause.
  ZelTimings Fast() {
    ZelTimings t;
    t.io_timeout = 300ms;
    t.connect_timeout = 1s;
    t.total_cancel_pause = 1s;
    t.ready_poll = 20ms;
    t.lock_retry = 10ms;
    return t;
  }
  // An empty host stands for the simulator's address, so a test that needs a truly empty host has
  // to build its connector itself.
  std::unique_ptr<ZelConnectorLan> Lan(std::chrono::nanoseconds io = 300ms, std::string host = "") {
    auto c = std::make_unique<ZelConnectorLan>(host.empty() ? sim_->Address() : host, 1s, io);
    c->Start(factory_);
    return c;
  }
  // The communicator comes back unstarted, leaving the test free to set the simulator's mode
  // before the first query.
  std::unique_ptr<ZelCommunicator> Comm(std::chrono::nanoseconds common,
                                        std::optional<std::chrono::nanoseconds> own = {}, Context ctx = {}) {
    ZelCommunicatorOptions options;
    options.config = OutputDeviceConfig{
        .name = "Line 1", .device_type = "ZEL K1", .host_name = sim_->Address(), .polling_interval = own};
    options.common_polling_interval = common;
    options.ctx = ctx;
    options.signaler = &signaler_;
    options.timings = Fast();
    return std::make_unique<ZelCommunicator>(std::move(options));
  }
  std::uint64_t Stat(const std::string& key) {
    auto reply = sim_->Must("stats");
    if (!reply) return 0;
    const auto at = reply->find(key + "=");
    // stoull stops at the first character that is not a digit, so other counters after this one do
    // no harm: "prints=6 ..." gives 6.
    return std::stoull(reply->substr(at + key.size() + 1));
  }

  std::unique_ptr<testing::PrinterSimProcess> sim_;
  logging::testing::CapturingLoggerFactory factory_;
  RecordingSignaler signaler_;
};

// Sends one request per case through a single connector. The simulator keeps its mode and state
// from case to case, and some cases rely on that: "bytes after cr" needs the normal mode set by
// "until cr". Reordering the table therefore changes what is tested. With the 300 ms I/O timeout,
// an answer delayed by 50 ms is still read and one delayed by 1000 ms is not.
TEST_F(PrinterSimTest, LanAnswerModes) {
  struct Case {
    const char* name;
    std::vector<std::string> control;
    SendDataParams params;
    const char* cls;
    const char* answer;
    const char* logged;  // error text that the log must carry
  } cases[] = {
      {"one write", {"ready", "mode normal"}, {"STATUS", "\x1bs", kReadExact, 9}, kClassNone, "Y-000000N", nullptr},
      {"fragments", {"mode fragments 2 10"}, {"STATUS", "\x1bs", kReadExact, 9}, kClassNone, "Y-000000N", nullptr},
      {"too long",
       {"mode toolong"},
       {"STATUS", "\x1bs", kReadExact, 9},
       kClassReadFailed,
       "",
       "response is larger than expected: 10 > 9 => discard it"},
      {"silent",
       {"mode silent"},
       {"STATUS", "\x1bs", kReadExact, 9},
       kClassReadFailed,
       "",
       "timeout occurred while reading response"},
      {"stalls mid-answer",
       {"mode stall 4"},
       {"STATUS", "\x1bs", kReadExact, 9},
       kClassReadFailed,
       "",
       "timeout occurred while reading response"},
      {"late beyond the deadline",
       {"mode late 1000"},
       {"STATUS", "\x1bs", kReadExact, 9},
       kClassReadFailed,
       "",
       "timeout occurred while reading response"},
      {"late within the deadline",
       {"mode late 50"},
       {"STATUS", "\x1bs", kReadExact, 9},
       kClassNone,
       "Y-000000N",
       nullptr},
      {"dropped", {"mode drop"}, {"STATUS", "\x1bs", kReadExact, 9}, kClassReadFailed, "", "connection closed"},
      {"until cr", {"mode normal", "state ab\\r"}, {"STATUS", "\x1bs", kReadUntilCr, 0}, kClassNone, "ab\r", nullptr},
      {"bytes after cr",
       {"state ab\\rxy"},
       {"STATUS", "\x1bs", kReadUntilCr, 0},
       kClassReadFailed,
       "",
       "2 bytes of data is following the CR"},
      {"until timeout",
       {"state whatever comes"},
       {"STATUS", "\x1bs", kReadUntilTimeout, 0},
       kClassNone,
       "whatever comes",
       nullptr},
      {"until timeout, nothing", {"mode silent"}, {"STATUS", "\x1bs", kReadUntilTimeout, 0}, kClassNone, "", nullptr},
      {"none", {"mode silent"}, {"cancel", "\x1bt", kReadNone, 0}, kClassNone, "", nullptr},
      {"huge garbage",
       {"mode normal", std::string("state ") + std::string(5000, 'Z')},
       {"STATUS", "\x1bs", kReadExact, 9},
       kClassReadFailed,
       "",
       "response is larger than expected"},
  };
  auto lan = Lan();
  for (const auto& c : cases) {
    for (const auto& line : c.control) Control(line);
    // Drops the records of earlier cases, as several expect the same timeout text and would
    // otherwise match an old one.
    factory_.handler->Clear();
    const auto start = Clock::now();
    const SendDataResult result = lan->SendData(c.params);
    // Bounds the silent and stalled cases too: the connector has to give up by itself well within
    // this limit.
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    EXPECT_EQ(result.error_class, c.cls) << c.name;
    EXPECT_EQ(result.answer, c.answer) << c.name;
    if (c.logged != nullptr) {
      const auto records = factory_.handler->Records();
      const bool found = std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r.message == "failed to read data from LAN device" &&
               r.Text("error").find(c.logged) != std::string::npos;
      });
      EXPECT_TRUE(found) << c.name;
    }
  }
}

// Two failed opens in a row must produce a single warning, and the first success after them a
// single notice of recovery being logged.
TEST_F(PrinterSimTest, LanOpenFailures) {
  Control("refuse on");
  auto lan = Lan();
  EXPECT_EQ(lan->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  EXPECT_EQ(lan->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  Control("refuse off");
  EXPECT_EQ(lan->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassNone);
  EXPECT_TRUE(
      factory_.handler->Contains(Level::kWarn, "Failed to open LAN connection. This warning will only be logged once"));
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "LAN connection opened again after error"));
  // The records are taken before the bad addresses below are tried, because those connectors log
  // to the same factory and could add warnings to the count.
  const auto records = factory_.handler->Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.level == Level::kWarn; }), 1);

  EXPECT_EQ(Lan(300ms, "127.0.0.1:")->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  EXPECT_EQ(Lan(300ms, "127.0.0.1")->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  auto empty = std::make_unique<ZelConnectorLan>("", 1s, 300ms);
  empty->Start(factory_);
  EXPECT_EQ(empty->SendData({"STATUS", "\x1bs", kReadExact, 9}).error_class, kClassOpenFailed);
  // The printer accepts connections again here, so the error class can only stem from the unknown
  // read mode and the negative length.
  EXPECT_EQ(Lan()->SendData({"STATUS", "\x1bs", "Exact", -1}).error_class, kClassInvalidArgs);
}

TEST_F(PrinterSimTest, PrintDataArrivesByteForByte) {
  // 3145745 bytes: large enough to need many writes, and the odd 17 keeps the size from being a
  // multiple of a usual buffer size.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes; the second changes every 512, so neighbouring blocks
  // differ. Byte 0 is 0 and byte 512 is 1, which makes a lost or doubled block visible.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto lan = Lan(3s);
  ASSERT_EQ(lan->SendData({"", data, kReadNone, 0}).error_class, kClassNone);
  // SendData reads no answer in this mode, so its return does not show that the simulator has
  // stored everything; the file is read only after this wait.
  ASSERT_TRUE(sim_->Must("wait prints 1 10000"));
  EXPECT_EQ(testing::ReadFile(sim_->StoreDir() / "print-0001.bin"), data);
}

TEST_F(PrinterSimTest, CommunicatorStatesOfEveryStatusCharacter) {
  // With an hour between polls, the fresh status after each control line has to come from
  // WaitForReady.
  auto comm = Comm(1h);
  comm->Start(factory_);
  const std::string chars = "AaBbCcDdEeFfGgHhMiNjOkPlRmSnVoWrXsYuZx";
  ASSERT_EQ(chars.size(), 38u);
  for (char c : chars) {
    Control(std::string("error ") + c);
    // True does not mean that the printer can print: WaitForReady also returns true for the error
    // and offline states in this test.
    ASSERT_TRUE(comm->WaitForReady());
    const auto status = comm->DeviceStatus().at(0);
    EXPECT_EQ(status.status, "error") << c;
    EXPECT_EQ(status.status_text, *ZelStateForChar(c)) << c;
  }
  // The escapes reach the simulator as text and count as one byte each. "Y-00000\r\n" is thus 7 +
  // 2 = 9 bytes, which passes the length check and fails on content, while "Y-000000N\r\n" has 9 +
  // 2 = 11 and already fails in the read.
  struct Case {
    std::string control;
    const char* status;
    const char* text;
  } cases[] = {
      {"ready", "ready", ""},
      {"state YQ000000N", "error", "CommUnknownStatusChar"},
      {"state Y-00000\\r\\n", "error", "CommInvalidDataReceived"},
      {"state Y-000000N\\r\\n", "error", "CommIoError"},  // 11 bytes where 9 are expected
  };
  for (const auto& c : cases) {
    Control(c.control);
    ASSERT_TRUE(comm->WaitForReady());
    EXPECT_EQ(comm->DeviceStatus().at(0), (domain::device::StatusSignal{"Line 1", c.status, c.text})) << c.control;
  }
  Control("refuse on");
  ASSERT_TRUE(comm->WaitForReady());
  EXPECT_EQ(comm->DeviceStatus().at(0), (domain::device::StatusSignal{"Line 1", "offline", ""}));
  // Connections must work again before the silent mode is tried; otherwise the status would stay
  // "offline" instead of showing a read error.
  Control("refuse off");
  Control("mode silent");
  ASSERT_TRUE(comm->WaitForReady());
  EXPECT_EQ(comm->DeviceStatus().at(0), (domain::device::StatusSignal{"Line 1", "error", "CommIoError"}));
}

TEST_F(PrinterSimTest, FiveFailedReadsSendTotalCancelThenPause) {
  // Set before the communicator starts, so that its very first query already counts as a failed
  // read.
  Control("mode silent");
  auto comm = Comm(0s);  // queries back to back
  comm->Start(factory_);
  ASSERT_TRUE(sim_->Must("wait cancels 1 20000"));
  ASSERT_TRUE(signaler_.WaitFor([](const auto& d) { return d.size() >= 6; }, 20s));
  comm->Stop();
  // Copied after Stop, when the polling has ended.
  const auto devices = signaler_.Devices();
  for (const auto& d : devices) EXPECT_EQ(d.signal.status_text, "CommIoError");
  // The fifth failure sends the cancel and holds the device for the pause
  // before it is signalled; the sixth query comes after it.
  const auto gap = devices[5].at - devices[3].at;
  // Index 3 is the fourth signal and index 5 the sixth, so the span covers the whole 1 s pause
  // from Fast().
  EXPECT_GE(gap, 1s);
  EXPECT_TRUE(factory_.handler->Contains(Level::kWarn, "sendTotalCancel START"));
  EXPECT_TRUE(factory_.handler->Contains(Level::kWarn, "Error counter for 'total cancel' command increased: 1/5"));
  EXPECT_EQ(Stat("cancels"), 1u);
}

TEST_F(PrinterSimTest, RefusedConnectionsNeverCountTowardsTotalCancel) {
  Control("refuse on");
  auto comm = Comm(0s);
  comm->Start(factory_);
  // Eight signals are more than the five failed reads that trigger a cancel in the test above, so
  // refused connections would have shown up here if they counted.
  ASSERT_TRUE(signaler_.WaitFor([](const auto& d) { return d.size() >= 8; }, 20s));
  comm->Stop();
  for (const auto& d : signaler_.Devices())
    EXPECT_EQ(d.signal, (domain::device::StatusSignal{"Line 1", "offline", ""}));
  EXPECT_FALSE(factory_.handler->Contains(Level::kWarn, "sendTotalCancel START"));
}

TEST_F(PrinterSimTest, PerDeviceIntervalOverridesCommonOne) {
  auto comm = Comm(1h, 20ms);
  comm->Start(factory_);
  EXPECT_TRUE(sim_->Must("wait queries 5 10000")) << "the common hour would allow one query";
}

TEST_F(PrinterSimTest, PollingSkippedWhilePrinting) {
  auto comm = Comm(20ms);
  comm->Start(factory_);
  ASSERT_TRUE(sim_->Must("wait queries 2 10000"));
  comm->SetJobProcessing(true);
  // A round already in progress may still add one query.
  const auto before = Stat("queries");
  // Command is used because the expected reply is an error, which Must would turn into a failure.
  // If before is 7, a round under way may raise it to 8, but 9 must not be reached within 500 ms.
  auto more = sim_->Command("wait queries " + std::to_string(before + 2) + " 500");
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, "error: timeout");
  comm->SetJobProcessing(false);
  // The count was still below before + 2 when the wait timed out, so reaching before + 3 takes at
  // least two new polls.
  EXPECT_TRUE(sim_->Must("wait queries " + std::to_string(before + 3) + " 10000"));
}

// A spooler folder with print data files and a printer job over them.
class HandlerTest : public PrinterSimTest {
 protected:
  struct Report {
    std::string status;
    std::string text;
  };
  // Each pair gives a material's id and its copies. The image name is the id plus ".prn" inside
  // folder_; the file itself is not created here, which lets a test name a missing one.
  std::shared_ptr<OutputDeviceJob> Job(std::int64_t copies, std::vector<std::pair<std::string, std::int64_t>> mats) {
    auto job = std::make_shared<OutputDeviceJob>();
    job->id = "job-1";
    job->spooler_folder = folder_.str();
    job->number_of_copies = copies;
    for (const auto& [id, n] : mats) {
      OutputDeviceJobMat mat;
      mat.id = id;
      mat.job_id = "J";
      mat.number_of_copies = n;
      mat.image_file = id + ".prn";
      job->mats.push_back(mat);
    }
    // The callback may run on another thread than the test, hence the lock, and it captures the
    // fixture, which must outlive the handler.
    job->status_change_callback = [this](const OutputDeviceJobStatus& status, const std::string& text) {
      std::lock_guard lock(mu_);
      reports_.push_back({status, text});
      cv_.notify_all();
    };
    return job;
  }
  std::unique_ptr<ZelOutputDeviceHandler> Handler() {
    ZelOutputDeviceHandlerOptions options;
    // Practically rules out periodic polls, so the queries a test sees come from processing jobs
    // or from the start.
    options.common_polling_interval = 1h;
    options.device_config = OutputDeviceConfig{.name = "Line 1", .device_type = "ZEL K1", .host_name = sim_->Address()};
    options.timings = Fast();
    auto handler = std::make_unique<ZelOutputDeviceHandler>(std::move(options));
    handler->Start(&factory_, &signaler_);
    return handler;
  }
  // Returns what has arrived by the timeout, even if that is fewer than n, so callers check the
  // size before indexing.
  std::vector<Report> WaitReports(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
    return reports_;
  }

  testing::TempDir folder_{"spooler-project"};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

// Two job copies of two A and one B give 2 * (2 + 1) = 6 prints, with the whole material list
// repeated per job copy rather than each material printed in one run.
TEST_F(HandlerTest, CopiesAndMaterialsInOrderWithExactBytes) {
  // The explicit length is needed because a plain literal would end at the zero byte after AAAA.
  testing::WriteFile(folder_ / "A.prn", std::string("AAAA\x00\x01 label A", 15));
  testing::WriteFile(folder_ / "B.prn", "BBBB label B\r\n");
  auto handler = Handler();
  handler->AddJob(Job(2, {{"A", 2}, {"B", 1}}));
  const auto reports = WaitReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, "completed");
  EXPECT_EQ(reports[0].text, "Printed all ZEL print jobs for the job job-1");
  // The completion report is not taken as proof that the files are stored, so the test waits for
  // all six before reading them.
  ASSERT_TRUE(sim_->Must("wait prints 6 5000"));
  const std::vector<std::string> order = {"A", "A", "B", "A", "A", "B"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto path = sim_->StoreDir() / fmt::format("print-{:04}.bin", i + 1);
    EXPECT_EQ(testing::ReadFile(path), testing::ReadFile(folder_ / (order[i] + ".prn"))) << i;
  }
  EXPECT_EQ(Stat("prints"), 6u);
  const auto records = factory_.handler->Records();
  std::vector<std::string> ids;
  for (const auto& r : records) {
    if (r.message == "processZelPrintJob: BEGIN") ids.push_back(r.Text("zelJobId"));
  }
  // The first number is the job copy and the second the material copy, both from zero: A_1_0 is
  // the first A of the second job copy.
  EXPECT_EQ(ids, (std::vector<std::string>{"A_0_0", "A_0_1", "B_0_0", "A_1_0", "A_1_1", "B_1_0"}));
  const auto devices = signaler_.Devices();
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const auto& d) {
    return d.signal == domain::device::StatusSignal{"Line 1", "busy", "Processing print job"};
  }));
}

// The first material is printed, the second fails, and the third must not be sent although its
// file exists. The failure ends only this job, not the queue.
TEST_F(HandlerTest, MissingFileInSecondPrintFailsTheJob) {
  testing::WriteFile(folder_ / "A.prn", "first");
  auto handler = Handler();
  handler->AddJob(Job(1, {{"A", 1}, {"missing", 1}, {"A", 1}}));
  // The next job in the queue is processed normally.
  handler->AddJob(Job(0, {{"A", 1}}));
  const auto reports = WaitReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, "failed");
  EXPECT_EQ(reports[0].text, "Failed to print ZEL print job missing_0_0: file to print does not exist: " +
                                 (folder_ / "missing.prn").string());
  // Zero copies leave nothing to print, which counts as completed, not failed.
  EXPECT_EQ(reports[1].status, "completed");
  EXPECT_EQ(reports[1].text, "No materials to print for the job job-1");
  ASSERT_TRUE(sim_->Must("wait prints 1 5000"));
  EXPECT_EQ(Stat("prints"), 1u);
  EXPECT_EQ(testing::ReadFile(sim_->StoreDir() / "print-0001.bin"), "first");
}

// Image names are confined to the spooler folder. Leading parent steps are dropped rather than
// rejected, so the last case still finds inside.prn, while the first two look for names that do
// not exist there. The link has a valid name but a target outside, and fails as well.
TEST_F(HandlerTest, ImagePathStaysInsideTheSpoolerFolder) {
  testing::TempDir outside("outside");
  testing::WriteFile(outside / "secret.prn", "secret");
  testing::WriteFile(folder_ / "inside.prn", "inside");
  std::filesystem::create_symlink(outside / "secret.prn", folder_ / "link.prn");
  struct Case {
    std::string image;
    const char* want_status;
  } cases[] = {
      {"../" + outside.path().filename().string() + "/secret.prn", "failed"},
      {(outside / "secret.prn").string(), "failed"},
      {"link.prn", "failed"},
      {"../../x/../inside.prn", "completed"},
  };
  auto handler = Handler();
  for (const auto& c : cases) {
    auto job = Job(1, {{"X", 1}});
    // Changed before AddJob, since the handler shares the job object from then on.
    job->mats[0].image_file = c.image;
    handler->AddJob(job);
  }
  const auto reports = WaitReports(4);
  ASSERT_EQ(reports.size(), 4u);
  ASSERT_TRUE(sim_->Must("wait prints 1 5000"));
  // Jobs are reported in the order in which they were added, so report i belongs to case i.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(reports[i].status, cases[i].want_status) << cases[i].image << ": " << reports[i].text;
  // One stored print for four jobs shows that the failed ones sent no data at all.
  EXPECT_EQ(Stat("prints"), 1u);
  EXPECT_EQ(testing::ReadFile(sim_->StoreDir() / "print-0001.bin"), "inside");
  EXPECT_EQ(ConfineImageName("/etc/passwd"), "etc/passwd");
  // The two leading parent steps have nothing to remove, "." is skipped and b is undone by the
  // step after it, leaving a/c.
  EXPECT_EQ(ConfineImageName("../../a/./b/../c"), "a/c");
  EXPECT_EQ(ConfineImageName(".."), "");
}

TEST_F(HandlerTest, StopDuringReadinessWaitFailsTheJob) {
  testing::WriteFile(folder_ / "A.prn", "data");
  Control("offline");  // "NoError" but not online: the wait goes on
  auto handler = Handler();
  handler->AddJob(Job(1, {{"A", 1}}));
  // Several queries show that the job is already inside its readiness loop, so Stop interrupts the
  // wait itself and not an idle handler.
  ASSERT_TRUE(sim_->Must("wait queries 3 10000"));
  const auto start = Clock::now();
  handler->Stop();
  EXPECT_LT(Clock::now() - start, 2s);
  // The report must follow from Stop alone, since the simulator stays offline throughout.
  const auto reports = WaitReports(1, 1s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, "failed");
  EXPECT_EQ(reports[0].text, "Failed to print ZEL print job A_0_0: context canceled");
  EXPECT_EQ(Stat("prints"), 0u);
  handler->AddJob(Job(1, {{"A", 1}}));  // after Stop: no effect
  // Waits for a second report that must not come; the timeout is the expected end, and the size
  // stays 1.
  EXPECT_EQ(WaitReports(2, 100ms).size(), 1u);
}

TEST_F(HandlerTest, UnreachablePrinterFailsTheSend) {
  testing::WriteFile(folder_ / "A.prn", "data");
  Control("refuse on");
  auto handler = Handler();
  handler->AddJob(Job(1, {{"A", 1}}));
  const auto reports = WaitReports(1);
  ASSERT_EQ(reports.size(), 1u);
  // The text names the sending step: a refused connection does not hold the job in the readiness
  // wait as the offline state does above.
  EXPECT_EQ(reports[0].text, "Failed to print ZEL print job A_0_0: failed to send print job data");
  EXPECT_EQ(handler->DeviceStatus().at(0).status, "offline");
}

}  // namespace
}  // namespace korvel::marking
