// The marking module from the job handler down, with real processes on
// both sides: marking-app-sim renders the payloads in real folders, and
// two zel-printer-sim printers on loopback TCP receive the print data
// through the ZEL output device handlers. Only the worker's signaler and
// the payload resolver are fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <filesystem>
#include <sstream>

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
  Result<> SignalDeviceStatus(const domain::device::StatusSignal&) override { return Ok(); }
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

}  // namespace
}  // namespace korvel::marking
