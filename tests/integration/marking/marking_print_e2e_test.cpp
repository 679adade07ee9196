// End to end with real processes only: the Central double, `korvel init`
// answering the marking dialogue in line mode (devices imported from a
// printers.xml), `korvel run` with the marking print handler, the
// marking-application simulator rendering the payloads and two
// zel-printer-sim printers receiving the print data; `korvel control`
// sends the payloads through Central, and the job's signals are read back
// from the double's event record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "integration/marking/print_order.h"
#include "marking_app_sim/marking_app_sim.h"
#include "marking_app_sim_process.h"
#include "printer_sim_process.h"
#include "test_support/background_process.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

std::vector<std::string> PrintedData(PrinterSimProcess& printer) {
  std::vector<std::string> data;
  auto reply = printer.Must("prints");
  if (!reply) return data;
  std::istringstream in(reply->substr(2));
  std::string path;
  while (in >> path) data.push_back(ReadFile(path));
  return data;
}

// The status of each job signal of the agent the double accepted; nullopt
// for any other event.
std::optional<std::string> RenderJobSignal(const std::string& subject, const Json& event) {
  if (!event.value("accepted", false) || event.value("topic", "") != "sig/kvl/job/" + subject) return std::nullopt;
  const auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return std::nullopt;
  return payload->value("status", "");
}

// Each job signal as "status" or, with a text, "status: text".
std::optional<std::string> RenderJobSignalWithText(const std::string& subject, const Json& event) {
  auto status = RenderJobSignal(subject, event);
  if (!status) return status;
  const std::string text = event["payload"].value("status_text", "");
  return text.empty() ? *status : *status + ": " + text;
}

// The statuses Central received for the device Line 1.
std::optional<std::string> RenderLine1Signal(const std::string& subject, const Json& event) {
  if (!event.value("accepted", false) || event.value("topic", "") != "sig/kvl/dvc/" + subject) return std::nullopt;
  const auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object() || payload->value("device", "") != "Line 1") return std::nullopt;
  return payload->value("status", "");
}

class MarkingPrintE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = CentralSim::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    central_ = std::move(*sim);
    for (auto* printer : {&line1_, &line2_}) {
      auto started = PrinterSimProcess::Start();
      ASSERT_TRUE(started) << started.error().Text();
      *printer = std::move(*started);
    }
    fs::create_directories(auto_print_);
    fs::create_directories(spooler_);
    fs::create_directories(misc_);
    std::string printers = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<printers>\n";
    for (const auto& [name, printer] : {std::pair{"Line 1", line1_.get()}, std::pair{"Line 2", line2_.get()}}) {
      const std::string address = printer->Address();
      const auto colon = address.rfind(':');
      printers += "  <printer type=\"ZEL K1\" ip=\"" + address.substr(0, colon) + "\" port=\"" +
                  address.substr(colon + 1) + "\">" + name + "</printer>\n";
    }
    WriteFile(misc_ / "printers.xml", printers + "</printers>\n");

    // Marking dialogue: enable, a Bin folder without the EXE (proceed),
    // the spooler and AutoPrint folders, the printers.xml folder; then
    // the update dialogue.
    const std::string answers = "y\n/opt/labrix/bin\n2\n" + spooler_.string() + "\n" + auto_print_.string() + "\n" +
                                misc_.string() + "\nMonday Sunday\n02:00\ny\n";
    ProcessOutcome init = Korvel(
        {"init", "--central", central_->Address(), "--apip", "http", "--mssp", "ws", "--name", "e2e-marking"}, answers);
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    EXPECT_THAT(init.out, HasSubstr("Imported 2 output devices from printers.xml:\r\n  0: Line 1\r\n  1: Line 2\r\n"));
    const std::string config = ReadFile(config_dir_ / "korvel.yaml");
    const auto at = config.find("subject: ");
    ASSERT_NE(at, std::string::npos) << config;
    subject_ = config.substr(at + 9, config.find('\n', at) - at - 9);

    auto app = MarkingAppSimProcess::Start({"--autoprint", auto_print_.string(), "--spooler", spooler_.string(),
                                            "--printer", "Line 1", "--printer", "Line 2", "--projects", "2",
                                            "--materials", "2", "--rule", "reject=reject"});
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
  }

  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + home_.str(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "KORVEL_CONFIG_DIR=" + config_dir_.str(),
            "KORVEL_LOG_DIR=" + log_dir_.str(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string(),
            "NO_COLOR=1",
            "TMPDIR=" + work_dir_.str()};
  }

  ProcessOutcome Korvel(std::vector<std::string> args, const std::string& input = {},
                        std::chrono::milliseconds limit = 90s) {
    args.insert(args.begin(), KORVEL_BINARY_PATH);
    return RunProcess(args, {.env = Env(), .cwd = work_dir_.path(), .input = input, .limit = limit});
  }

  Json TestCall(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = HttpCall(method, central_->TestUrl(path), body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(r && r->status >= 200 && r->status < 300) << path << ": " << (r ? r->body : r.error().Text());
    return r ? r->Json() : Json();
  }

  // Waits, long-polling the double, until the agent's job signals include
  // want in that order.
  ::testing::AssertionResult WaitForJobSignals(const std::vector<std::string>& want, std::chrono::seconds limit = 90s) {
    auto waited = central_->WaitForSignals([this](const Json& e) { return RenderJobSignal(subject_, e); }, want, limit);
    if (waited) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "job " << waited.error().Text();
  }

  ::testing::AssertionResult WaitForLine1Signals(const std::vector<std::string>& want,
                                                 std::chrono::seconds limit = 60s) {
    auto waited =
        central_->WaitForSignals([this](const Json& e) { return RenderLine1Signal(subject_, e); }, want, limit);
    if (waited) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Line 1 " << waited.error().Text();
  }

  std::unique_ptr<BackgroundProcess> StartRun() {
    auto run = BackgroundProcess::Start({KORVEL_BINARY_PATH, "run"}, Env(), work_dir_.path());
    EXPECT_NE(run, nullptr);
    if (run) {
      EXPECT_TRUE(run->WaitForOutput("Refreshed identity with Korvel Central", 60s)) << run->Output();
    }
    return run;
  }

  ProcessOutcome Control(const std::string& file_name, const std::string& job_name) {
    const fs::path payload = work_dir_ / file_name;
    WriteFile(payload, "<lavo><order>" + job_name + "</order></lavo>");
    return Korvel({"control", "-p", payload.string(), "-n", job_name, "-t", "marking-print", "--content-type",
                   "application/vnd.lavo+xml"});
  }

  std::unique_ptr<CentralSim> central_;
  std::unique_ptr<PrinterSimProcess> line1_;
  std::unique_ptr<PrinterSimProcess> line2_;
  std::unique_ptr<MarkingAppSimProcess> app_;
  TempDir home_{"korvel-marking-home"};
  TempDir config_dir_{"korvel-marking-config"};
  TempDir log_dir_{"korvel-marking-log"};
  TempDir work_dir_{"korvel-marking-work"};
  TempDir lxp_{"korvel-marking-lxp"};
  fs::path auto_print_ = lxp_ / "LxpAutoPrint";
  fs::path spooler_ = lxp_ / "temp" / "spooler";
  fs::path misc_ = lxp_ / "misc";
  std::string subject_;
};

TEST_F(MarkingPrintE2ETest, PayloadFromControlIsPrintedAndTheJobCompletes) {
  auto run = StartRun();
  ASSERT_TRUE(run);

  ProcessOutcome control = Control("order.xml", "e2e order");
  ASSERT_EQ(control.status, 0) << control.out << control.err << run->Output();
  ASSERT_TRUE(WaitForJobSignals({"processing", "completed"})) << run->Output();

  for (const auto& [printer, name] : {std::pair{line1_.get(), "Line 1"}, std::pair{line2_.get(), "Line 2"}}) {
    ExpectPrintsOfEveryProject(PrintedData(*printer), "order", name, 2, 2);
  }
  EXPECT_TRUE(fs::is_empty(spooler_));
  EXPECT_TRUE(fs::is_empty(auto_print_));
  const Json state = TestCall("GET", "/state");
  ASSERT_EQ(state["jobs"].size(), 1u) << state.dump();
  EXPECT_EQ(state["jobs"][0]["status"], "completed");

  // A payload the application rejects fails its job and prints nothing.
  // No printer changes its state then, so control, which also waits for a
  // device to report "ready", is ended by its operator.
  const fs::path rejected = work_dir_ / "reject.xml";
  WriteFile(rejected, "<lavo/>");
  auto control_rejected =
      BackgroundProcess::Start({KORVEL_BINARY_PATH, "control", "-p", rejected.string(), "-n", "e2e rejected", "-t",
                                "marking-print", "--content-type", "application/vnd.lavo+xml"},
                               Env(), work_dir_.path());
  ASSERT_TRUE(control_rejected);
  ASSERT_TRUE(WaitForJobSignals({"processing", "completed", "processing", "failed"})) << run->Output();
  EXPECT_TRUE(
      control_rejected->WaitForOutput("waitForSpoolerProjects: Error while creating spooler projects via LXP", 30s))
      << control_rejected->Output();
  control_rejected->Signal(SIGINT);
  EXPECT_TRUE(control_rejected->WaitExit(10s).has_value()) << control_rejected->Output();
  EXPECT_EQ(PrintedData(*line1_).size(), 4u);
  EXPECT_EQ(PrintedData(*line2_).size(), 4u);

  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(10s), 0) << run->Output();
}

// A printer unplugged in the middle of a job (its simulator killed while
// the job's prints wait for it to finish earlier labels): the job fails
// with the reason, Central hears that the printer is offline, korvel run
// goes on, and once a printer answers on the same address again the next
// job is printed on it.
TEST_F(MarkingPrintE2ETest, PrinterUnpluggedMidJobFailsItAndTheNextJobPrintsOnceItIsBack) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(line1_->Must("interpreting 3"));
  ASSERT_TRUE(WaitForLine1Signals({"busy"})) << run->Output();

  const fs::path payload = work_dir_ / "unplugged.xml";
  WriteFile(payload, "<lavo><order>unplugged</order></lavo>");
  auto control = BackgroundProcess::Start({KORVEL_BINARY_PATH, "control", "-p", payload.string(), "-n", "e2e unplugged",
                                           "-t", "marking-print", "--content-type", "application/vnd.lavo+xml"},
                                          Env(), work_dir_.path());
  ASSERT_TRUE(control);
  // Line 2 prints its share; Line 1's prints wait for it meanwhile.
  ASSERT_TRUE(line2_->Must("wait prints 4 60000")) << run->Output();
  const std::string address = line1_->Address();
  line1_->Kill();

  ASSERT_TRUE(WaitForJobSignals({"processing", "failed"})) << run->Output();
  auto signals = central_->Signals([this](const Json& e) { return RenderJobSignalWithText(subject_, e); });
  ASSERT_TRUE(signals) << signals.error().Text();
  ASSERT_EQ(signals->size(), 2u);
  EXPECT_THAT(signals->back(), ::testing::StartsWith("failed: Failed to print ZEL print job "));
  EXPECT_THAT(signals->back(), ::testing::EndsWith(": failed to send print job data"));
  ASSERT_TRUE(WaitForLine1Signals({"busy", "offline"})) << run->Output();
  EXPECT_TRUE(control->WaitForOutput("failed to send print job data", 30s)) << control->Output();
  control->Signal(SIGINT);
  EXPECT_TRUE(control->WaitExit(10s).has_value()) << control->Output();
  EXPECT_FALSE(run->WaitExit(0ms).has_value()) << "korvel run ended: " << run->Output();

  auto back = PrinterSimProcess::Start(20s, address);
  ASSERT_TRUE(back) << back.error().Text();
  line1_ = std::move(*back);
  ASSERT_TRUE(WaitForLine1Signals({"busy", "offline", "ready"})) << run->Output();
  ProcessOutcome next = Control("next.xml", "e2e after unplugging");
  ASSERT_EQ(next.status, 0) << next.out << next.err << run->Output();
  ASSERT_TRUE(WaitForJobSignals({"processing", "failed", "processing", "completed"})) << run->Output();
  ASSERT_TRUE(line1_->Must("wait prints 4 60000"));
  ExpectPrintsOfEveryProject(PrintedData(*line1_), "next", "Line 1", 2, 2);
  EXPECT_EQ(PrintedData(*line2_).size(), 8u);

  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(10s), 0) << run->Output();
}

}  // namespace
}  // namespace korvel::testing
