// The marking module from the job handler down, with real processes on
// both sides: marking-app-sim renders the payloads in real folders, and
// two zel-printer-sim printers on loopback TCP receive the print data
// through the ZEL output device handlers. Only the worker's signaler and
// the payload resolver are fakes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "integration/marking/print_order.h"
#include "logging/testing.h"
#include "marking/marking_print_job_handler.h"
#include "marking/yaml_config_loader.h"
#include "marking_app_sim/marking_app_sim.h"
#include "marking_app_sim_process.h"
#include "printer_sim_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerSignaler final : public domain::handler::StatusSignaler {
 public:
  Result<> SignalDeviceStatus(const domain::device::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    devices_.push_back(signal);
    cv_.notify_all();
    return Ok();
  }
  std::size_t DeviceSignalCount() {
    std::lock_guard lock(mu_);
    return devices_.size();
  }
  // Waits for a device signal with this status among those after the first
  // `after`; returns it.
  std::optional<domain::device::StatusSignal> WaitDevice(const domain::device::Status& status, std::size_t after,
                                                         std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    std::optional<domain::device::StatusSignal> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = after; i < devices_.size() && !found; ++i) {
        if (devices_[i].status == status) found = devices_[i];
      }
      return found.has_value();
    });
    return found;
  }
  Result<> SignalJobStatus(const domain::job::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(signal);
    cv_.notify_all();
    return Ok();
  }
  std::optional<domain::job::StatusSignal> WaitFinal(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    std::optional<domain::job::StatusSignal> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& s : jobs_) {
        if (s.id == id && s.status != domain::job::kProcessing) found = s;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<domain::job::StatusSignal> jobs_;
  std::vector<domain::device::StatusSignal> devices_;
};

class Payloads final : public domain::handler::PayloadResolver {
 public:
  Result<std::shared_ptr<const domain::job::Payload>> PayloadForJob(std::string_view id) override {
    return std::make_shared<const domain::job::Payload>(
        domain::job::Payload{"<lavo/>", kLavoPayloadContentType, std::string(id) + ".xml"});
  }
};

domain::job::Job Pending(const std::string& id) {
  domain::job::Job job;
  job.id = id;
  job.status = domain::job::kPending;
  job.type = kMarkingPrintJobType;
  return job;
}

std::vector<std::string> PrintedData(testing::PrinterSimProcess& printer) {
  std::vector<std::string> data;
  auto reply = printer.Must("prints");
  if (!reply) return data;
  std::istringstream in(reply->substr(2));
  std::string path;
  while (in >> path) data.push_back(korvel::testing::ReadFile(path));
  return data;
}

class MarkingPrintChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(auto_print_);
    fs::create_directories(spooler_);
    for (auto* printer : {&p1_, &p2_}) {
      auto started = testing::PrinterSimProcess::Start();
      ASSERT_TRUE(started) << started.error().Text();
      *printer = std::move(*started);
    }
    MarkingPrintConfig config = DefaultMarkingPrintConfig();
    config.is_enabled = true;
    config.output_devices.polling_interval = 100ms;
    config.output_devices.configs = {{.name = "Line 1", .device_type = kTypeZelK1, .host_name = p1_->Address()},
                                     {.name = "Line 2", .device_type = kTypeZelK1, .host_name = p2_->Address()}};
    config.labrix_pro = {.bin_folder = "/opt/lxp/bin",
                         .spooler_folder = spooler_.string(),
                         .auto_print_folder = auto_print_.string(),
                         .spooler_projects_timeout = 30s};
    ASSERT_TRUE(YamlConfigLoader().Save(config, root_ / kMarkingConfigFileName));
    auto app = testing::MarkingAppSimProcess::Start(
        {"--autoprint", auto_print_.string(), "--spooler", spooler_.string(), "--printer", "Line 1", "--printer",
         "Line 2", "--projects", "2", "--materials", "2", "--poll", "20", "--rule", "reject=reject"});
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    handler_ = std::make_unique<MarkingPrintJobHandler>();
    handler_->Start(root_.path(), signaler_, std::make_shared<Payloads>(), nullptr, factory_);
  }
  void TearDown() override {
    if (handler_) handler_->Stop();
  }

  korvel::testing::TempDir root_{"marking-chain"};
  fs::path auto_print_ = root_ / "AutoPrint";
  fs::path spooler_ = root_ / "Spooler";
  std::unique_ptr<testing::PrinterSimProcess> p1_;
  std::unique_ptr<testing::PrinterSimProcess> p2_;
  std::unique_ptr<testing::MarkingAppSimProcess> app_;
  std::shared_ptr<WorkerSignaler> signaler_ = std::make_shared<WorkerSignaler>();
  std::shared_ptr<logging::testing::CapturingLoggerFactory> factory_ =
      std::make_shared<logging::testing::CapturingLoggerFactory>(logging::Level::kInfo);
  std::unique_ptr<MarkingPrintJobHandler> handler_;
};

TEST_F(MarkingPrintChainTest, EachPrinterGetsExactlyItsPrintDataInOrder) {
  handler_->HandleJob(Pending("order-7"));
  auto final = signaler_->WaitFinal("order-7");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kCompleted) << final->status_text;

  for (const auto& [printer, name] : {std::pair{p1_.get(), "Line 1"}, std::pair{p2_.get(), "Line 2"}}) {
    korvel::testing::ExpectPrintsOfEveryProject(PrintedData(*printer), "order-7", name, 2, 2);
  }
  EXPECT_TRUE(fs::is_empty(spooler_));
  EXPECT_TRUE(fs::is_empty(auto_print_));
  EXPECT_EQ(handler_->ProcessingJobCount(), 0u);
  EXPECT_EQ(handler_->DeviceStatus().size(), 2u);
}

TEST_F(MarkingPrintChainTest, RejectedPayloadPrintsNothing) {
  handler_->HandleJob(Pending("reject-1"));
  auto final = signaler_->WaitFinal("reject-1");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, domain::job::kFailed);
  EXPECT_EQ(final->status_text, "waitForSpoolerProjects: Error while creating spooler projects via LXP");
  EXPECT_TRUE(PrintedData(*p1_).empty());
  EXPECT_TRUE(PrintedData(*p2_).empty());
}

// A printer unplugged in the middle of a job: the simulator is killed
// (SIGKILL) while the print data is on its way or while the printer is
// polled for readiness. The job fails with the reason, the printer is
// reported offline, the handler goes on, and once a printer answers on the
// same address again the next job is printed there.
class PrinterUnpluggedTest : public ::testing::Test {
 protected:
  // Far more than the network buffers between the two can hold, so that
  // the send of a held print is still under way when the plug is pulled:
  // the sender's buffer grows up to its largest automatic size (which some
  // hosts raise well above the usual 4 MiB); the receiver's stays near its
  // first size while the printer holds the print unread.
  static std::size_t PrintSize() {
    const auto sizes = [](const char* file) {
      std::istringstream values(korvel::testing::ReadFile(file));
      std::size_t low = 0, first = 0, high = 0;
      values >> low >> first >> high;
      return std::pair{first, high};
    };
    const std::size_t send = sizes("/proc/sys/net/ipv4/tcp_wmem").second;
    const std::size_t receive = sizes("/proc/sys/net/ipv4/tcp_rmem").first;
    return std::max<std::size_t>(16u << 20, send + 2 * receive + (4u << 20));
  }
  const std::size_t print_size_ = PrintSize();

  void SetUp() override {
    fs::create_directories(auto_print_);
    fs::create_directories(spooler_);
    auto started = testing::PrinterSimProcess::Start();
    ASSERT_TRUE(started) << started.error().Text();
    printer_ = std::move(*started);
    MarkingPrintConfig config = DefaultMarkingPrintConfig();
    config.is_enabled = true;
    config.output_devices.polling_interval = 100ms;
    config.output_devices.configs = {{.name = "Line 1", .device_type = kTypeZelK1, .host_name = printer_->Address()}};
    config.labrix_pro = {.bin_folder = "/opt/lxp/bin",
                         .spooler_folder = spooler_.string(),
                         .auto_print_folder = auto_print_.string(),
                         .spooler_projects_timeout = 30s};
    ASSERT_TRUE(YamlConfigLoader().Save(config, root_ / kMarkingConfigFileName));
    auto app = testing::MarkingAppSimProcess::Start({"--autoprint", auto_print_.string(), "--spooler",
                                                     spooler_.string(), "--printer", "Line 1", "--poll", "20",
                                                     "--data-size", std::to_string(print_size_)});
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    handler_ = std::make_unique<MarkingPrintJobHandler>();
    handler_->Start(root_.path(), signaler_, std::make_shared<Payloads>(), nullptr, factory_);
    ASSERT_TRUE(signaler_->WaitDevice(domain::device::kReady, 0)) << "the printer was never polled";
  }
  void TearDown() override {
    if (handler_) handler_->Stop();
  }

  korvel::testing::TempDir root_{"marking-unplugged"};
  fs::path auto_print_ = root_ / "AutoPrint";
  fs::path spooler_ = root_ / "Spooler";
  std::unique_ptr<testing::PrinterSimProcess> printer_;
  std::unique_ptr<testing::MarkingAppSimProcess> app_;
  std::shared_ptr<WorkerSignaler> signaler_ = std::make_shared<WorkerSignaler>();
  std::shared_ptr<logging::testing::CapturingLoggerFactory> factory_ =
      std::make_shared<logging::testing::CapturingLoggerFactory>(logging::Level::kInfo);
  std::unique_ptr<MarkingPrintJobHandler> handler_;
};

TEST_F(PrinterUnpluggedTest, JobFailsWithItsReasonAndTheNextOnePrintsOnceThePrinterIsBack) {
  struct Case {
    const char* name;
    const char* id;       // the job's, and the next job's after "after-"
    const char* failure;  // what the printer's connector logs when the plug is pulled
    std::string control;  // what the printer is made to do before the job
    // Waits until the job is at the moment the plug is pulled; the device
    // signals before the job are left out.
    std::function<::testing::AssertionResult(testing::PrinterSimProcess&, WorkerSignaler&,
                                             logging::testing::CapturingHandler&, std::size_t)>
        moment;
  };
  const Case cases[] = {
      {"while the print data is being sent", "sending", "failed to write data to LAN device", "hold on",
       [](testing::PrinterSimProcess& printer, WorkerSignaler&, logging::testing::CapturingHandler&, std::size_t) {
         auto held = printer.Must("wait held 1 30000");
         if (!held) return ::testing::AssertionFailure() << held.error().Text();
         return ::testing::AssertionSuccess();
       }},
      {"while it is polled for readiness", "polled",
       "Failed to open LAN connection. This warning will only be logged once", "interpreting 3",
       [](testing::PrinterSimProcess& printer, WorkerSignaler& signaler, logging::testing::CapturingHandler& log,
          std::size_t signals_at_start) {
         // Busy with earlier labels: the print waits for the printer to
         // be ready and polls it meanwhile.
         if (!log.WaitForMessage("processZelPrintJob: BEGIN", 30s)) {
           return ::testing::AssertionFailure() << "the print never started";
         }
         if (!signaler.WaitDevice(domain::device::kBusy, signals_at_start)) {
           return ::testing::AssertionFailure() << "the printer was never seen busy";
         }
         // The polling task leaves the printer alone during a print, so a
         // status query from now on is the print's own readiness wait.
         auto stats = printer.Must("stats");
         if (!stats) return ::testing::AssertionFailure() << stats.error().Text();
         const auto at = stats->find("queries=");
         if (at == std::string::npos) return ::testing::AssertionFailure() << "no query count in " << *stats;
         const unsigned long queries = std::stoul(stats->substr(at + 8));
         auto polled = printer.Must(fmt::format("wait queries {} 30000", queries + 1));
         if (!polled) return ::testing::AssertionFailure() << "the print never polled: " << polled.error().Text();
         return ::testing::AssertionSuccess();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->handler->Clear();
    const std::string address = printer_->Address();
    ASSERT_TRUE(printer_->Must(c.control));
    const std::string job = std::string("unplugged-") + c.id;
    const std::size_t signals_at_start = signaler_->DeviceSignalCount();
    handler_->HandleJob(Pending(job));
    ASSERT_TRUE(c.moment(*printer_, *signaler_, *factory_->handler, signals_at_start));
    const std::size_t signals_before = signaler_->DeviceSignalCount();
    printer_->Kill();

    auto failed = signaler_->WaitFinal(job);
    ASSERT_TRUE(failed) << "the job never ended";
    EXPECT_EQ(failed->status, domain::job::kFailed);
    EXPECT_EQ(failed->status_text.rfind("Failed to print ZEL print job ", 0), 0u) << failed->status_text;
    EXPECT_TRUE(failed->status_text.ends_with(": failed to send print job data")) << failed->status_text;
    auto offline = signaler_->WaitDevice(domain::device::kOffline, signals_before);
    ASSERT_TRUE(offline) << "the printer was never reported offline";
    EXPECT_EQ(offline->device, "Line 1");
    EXPECT_EQ(offline->status_text, "");
    EXPECT_EQ(handler_->ProcessingJobCount(), 0u);
    EXPECT_TRUE(factory_->handler->WaitForMessage(c.failure, 10s)) << c.failure;

    // Plugged in again: the same address answers, and the next job prints.
    auto back = testing::PrinterSimProcess::Start(std::chrono::seconds(20), address);
    ASSERT_TRUE(back) << back.error().Text();
    printer_ = std::move(*back);
    const std::size_t signals_back = signaler_->DeviceSignalCount();
    ASSERT_TRUE(signaler_->WaitDevice(domain::device::kReady, signals_back)) << "the printer never came back";
    const std::string next = std::string("after-") + c.id;
    handler_->HandleJob(Pending(next));
    auto completed = signaler_->WaitFinal(next);
    ASSERT_TRUE(completed) << "the next job never ended";
    EXPECT_EQ(completed->status, domain::job::kCompleted) << completed->status_text;
    // The printer files a print once it has all of it, which may be after
    // it told the handler it is ready again.
    ASSERT_TRUE(printer_->Must("wait prints 1 30000"));
    const std::vector<std::string> printed = PrintedData(*printer_);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0] == marking_app_sim::PrintData(next, "Line 1", 1, 1, print_size_))
        << "the print data arrived changed (" << printed[0].size() << " bytes)";
  }
}

}  // namespace
}  // namespace korvel::marking
