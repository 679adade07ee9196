// End to end: the job path with the real korvel binary and the Central
// double (plain HTTP and WebSocket on loopback), the agent's credentials in
// its fallback file. `korvel run` with the demonstration handler in the
// background, `korvel control` sending jobs through Central, and the
// signals the double received read back from its event record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "integration/korvel_run_fixture.h"
#include "test_support/background_process.h"
#include "test_support/connect_proxy.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// How often text occurs in out.
std::size_t Occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

class KorvelJobsE2ETest : public SharedCentralRunTest<KorvelJobsE2ETest> {};

const std::vector<std::string>& kClosingLines = kRunClosingLines;

TEST_F(KorvelJobsE2ETest, AJobFromControlToCompletedAndStopAndSigterm) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForSignals({"device Dummy Print Device ready"}));

  const fs::path payload = Payload("label.zpl", "^XA^FDhello^FS^XZ");
  ProcessOutcome control =
      Korvel({"control", "-p", payload.string(), "-n", "e2e label", "-t", "marking-print"}, {}, 90s);
  ASSERT_EQ(control.status, 0) << control.out << control.err << run->Output();
  EXPECT_NE(control.out.find("Bye 👋"), std::string::npos) << control.out;

  // Job and device signals travel on topics of their own, each published
  // by its own task: each stream keeps its order, the two interleave.
  EXPECT_TRUE(WaitForSignals({"job processing", "job completed"}));
  EXPECT_TRUE(WaitForSignals(
      {"device Dummy Print Device ready", "device Dummy Print Device busy", "device Dummy Print Device ready"}));
  const Json state = TestCall("GET", "/state");
  ASSERT_EQ(state["jobs"].size(), 1u) << state.dump();
  EXPECT_EQ(state["jobs"][0]["status"], "completed");

  // `korvel stop` ends the run (the marker is looked for every 2 s).
  ProcessOutcome stop = Korvel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  const auto stopped = run->WaitExit(5s);
  ASSERT_TRUE(stopped) << run->Output();
  EXPECT_EQ(*stopped, 0) << run->Output();
  std::string missing;
  EXPECT_TRUE(InOrder(run->Output(), kClosingLines, &missing)) << missing << " in\n" << run->Output();
  EXPECT_TRUE(WaitForSignals({"device Dummy Print Device offline"}));

  // SIGTERM ends it at once.
  auto again = StartRun();
  ASSERT_TRUE(again);
  again->Signal(SIGTERM);
  const auto terminated = again->WaitExit(2s);
  ASSERT_TRUE(terminated) << again->Output();
  EXPECT_EQ(*terminated, 0) << again->Output();
  EXPECT_TRUE(InOrder(again->Output(), kClosingLines, &missing)) << missing << " in\n" << again->Output();
}

// A datagram socket in the service manager's place (NOTIFY_SOCKET).
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }
  // Waits up to timeout for the next notification.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Waits for a notification equal to want, skipping others.
  bool WaitFor(const std::string& want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = Next(left);
      if (got && *got == want) return true;
    }
    return false;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// One run per configuration; the service manager hears READY=1 once the
// agent is connected, WATCHDOG=1 while it runs and STOPPING=1 on the way
// out; a killed agent's lock never blocks the next start.
TEST_F(KorvelJobsE2ETest, OneRunPerConfigurationSpeakingToTheServiceManager) {
  NotifySocket manager(work_dir_ / "notify");
  ASSERT_TRUE(manager.bound());
  std::vector<std::string> env = Env();
  env.push_back("NOTIFY_SOCKET=" + manager.path().string());
  env.push_back("WATCHDOG_USEC=200000");
  // Not ready while the broker refuses the agent: READY=1 would be on the
  // socket before the refusal is logged.
  TestCall("POST", "/faults",
           Json{{"connect", {{"reason_code", 136}, {"reason_string", "server busy"}, {"count", 0}}}});
  auto run = BackgroundProcess::Start({KORVEL_BINARY_PATH, "run"}, env, work_dir_.path());
  ASSERT_TRUE(run);
  const bool refused = run->WaitForOutput("Error while attempting to connect", 30s);
  TestCall("POST", "/faults", Json{{"connect", nullptr}});
  ASSERT_TRUE(refused) << run->Output();
  for (auto note = manager.Next(0ms); note; note = manager.Next(0ms)) EXPECT_NE(*note, "READY=1");
  ASSERT_TRUE(manager.WaitFor("READY=1", 60s)) << run->Output();
  EXPECT_TRUE(run->WaitForOutput("Refreshed identity with Korvel Central", 10s)) << run->Output();
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 5s));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 5s));

  ProcessOutcome second = Korvel({"run"}, {}, 30s);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE((second.out + second.err)
                .find("cannot start: another korvel run (process " + std::to_string(run->Pid()) +
                      ") uses the configuration in " + config_dir_.str()),
            std::string::npos)
      << second.out << second.err;

  run->Signal(SIGTERM);
  ASSERT_TRUE(manager.WaitFor("STOPPING=1", 10s)) << run->Output();
  const auto ended = run->WaitExit(5s);
  ASSERT_TRUE(ended) << run->Output();
  EXPECT_EQ(*ended, 0) << run->Output();

  auto killed = StartRun();
  ASSERT_TRUE(killed);
  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->WaitExit(5s));
  auto next = StartRun();
  ASSERT_TRUE(next);
  next->Signal(SIGTERM);
  const auto next_ended = next->WaitExit(5s);
  ASSERT_TRUE(next_ended) << next->Output();
  EXPECT_EQ(*next_ended, 0) << next->Output();
}

TEST_F(KorvelJobsE2ETest, APayloadThatCannotBeFetchedFailsTheJob) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  TestCall("POST", "/faults", Json{{"payload", {{"status", 503}, {"count", 1}}}});
  const fs::path payload = Payload("p.txt", "x");
  auto control = BackgroundProcess::Start(
      {KORVEL_BINARY_PATH, "control", "-p", payload.string(), "-n", "no payload", "-t", "marking-print"}, Env(),
      work_dir_.path());
  ASSERT_TRUE(control);
  EXPECT_TRUE(WaitForSignals({"job processing", "job failed"}));
  EXPECT_TRUE(run->WaitForOutput("Missing payload", 10s));
  // The device never turned busy, so no "ready" follows the failure: the
  // controller watches until it is interrupted.
  ASSERT_TRUE(control->WaitForOutput("Job: failed", 30s)) << control->Output();
  control->Signal(SIGINT);
  const auto interrupted = control->WaitExit(10s);
  ASSERT_TRUE(interrupted) << control->Output();
  EXPECT_EQ(*interrupted, 0) << control->Output();
  EXPECT_NE(control->Output().find("Bye 👋"), std::string::npos) << control->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0);
}

// Jobs put on the agent's topic by the double itself: a job of a type
// without handler, the same job delivered twice, and a connection cut by
// the broker while a job runs.
TEST_F(KorvelJobsE2ETest, JobsFromCentralThroughCutsAndRepeats) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  const Json payload = {{"content", "aGk="}, {"content_type", "text/plain"}, {"file_name", "hi.txt"}};

  // A type without handler: stored and logged, nothing signalled.
  TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"type", "rail-assembler"}, {"payload", payload}});
  EXPECT_TRUE(run->WaitForOutput("No handler for job rail-assembler with status pending", 30s)) << run->Output();

  // The same job twice: handled once, its stored status sent back.
  const Json job = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", payload}});
  ASSERT_TRUE(job.contains("id")) << job.dump();
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed"}));
  Json again = job;
  again["status"] = "pending";
  TestCall("POST", "/publish", Json{{"topic", "job/kvl/" + subject_}, {"json", again}, {"qos", 1}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed", "job completed"}));
  const std::string out = run->Output();
  std::size_t handled = 0;
  for (std::size_t at = out.find("Getting the payload"); at != std::string::npos;
       at = out.find("Getting the payload", at + 1)) {
    ++handled;
  }
  EXPECT_EQ(handled, 1u) << out;

  // The broker drops the agent while a job runs: the signals given while
  // the connection was down go out after it is back, in order.
  const Json cut = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", payload}});
  ASSERT_TRUE(WaitForSignals({"job completed", "job completed", "job processing"}));
  TestCall("POST", "/disconnect", Json{{"subject", subject_}, {"reason_code", 139}, {"reason_string", "restart"}});
  ASSERT_TRUE(WaitForSignals({"job completed", "job completed", "job processing", "job completed"}));
  const Json state = TestCall("GET", "/state");
  for (const auto& j : state["jobs"]) {
    if (j["id"] == cut["id"]) {
      EXPECT_EQ(j["status"], "completed") << j.dump();
    }
  }
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0);
}

// The broker is killed right after the job's "processing" and comes back
// after a pause longer than the demonstration handler's: the signals given
// during the outage are held, then published in order once the agent is
// back, each once, and the agent announces itself again.
TEST_F(KorvelJobsE2ETest, BrokerKilledAndRestartedWhileAJobRuns) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForSignals({"device Dummy Print Device ready"}));
  const Json payload = {{"content", "aGk="}, {"content_type", "text/plain"}, {"file_name", "hi.txt"}};
  const Json job = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", payload}});
  ASSERT_TRUE(job.contains("id")) << job.dump();
  ASSERT_TRUE(WaitForSignals({"job processing"}));
  const Json restart = TestCall("POST", "/broker/restart", Json{{"pause_ms", 4000}});
  ASSERT_TRUE(restart.contains("since")) << restart.dump();
  const Json up =
      TestCall("GET", "/events?kind=broker&wait_ms=30000&since=" + std::to_string(restart["since"].get<uint64_t>()));
  ASSERT_EQ(up["events"].size(), 1u) << up.dump();
  ASSERT_EQ(up["events"][0]["state"], "up") << up.dump();

  ASSERT_TRUE(WaitForSignals({"job processing", "job completed"})) << run->Output();
  // Device states are not held: the worker reports them all again once
  // connected, so the device ends "ready" whatever the outage swallowed.
  ASSERT_TRUE(WaitForSignals({"device Dummy Print Device ready", "device Dummy Print Device ready"}));
  // The completion came while the broker was away: held, not lost.
  EXPECT_NE(run->Output().find("Failed to publish status signal"), std::string::npos) << run->Output();
  std::vector<std::string> job_signals;
  for (const auto& s : AgentSignals()) {
    if (s.starts_with("job ")) job_signals.push_back(s);
  }
  EXPECT_EQ(job_signals, (std::vector<std::string>{"job processing", "job completed"}));
  std::vector<std::string> device_signals;
  for (const auto& s : AgentSignals()) {
    if (s.starts_with("device ")) device_signals.push_back(s);
  }
  ASSERT_FALSE(device_signals.empty());
  EXPECT_EQ(device_signals.back(), "device Dummy Print Device ready");
  // The announcement goes out from a hook of its own once connected, which
  // may come after the devices' report: wait for it at the double.
  std::size_t announced = 0;
  uint64_t since = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const Json events = TestCall("GET", "/events?kind=signal&since=" + std::to_string(since) +
                                            "&wait_ms=" + std::to_string(std::max<long>(left, 1)));
    for (const auto& e : events["events"]) {
      since = std::max<uint64_t>(since, e.value("seq", uint64_t{0}));
      if (e.value("topic", "") == "sig/kvl/con/" + subject_ &&
          e["payload"].dump().find("connected") != std::string::npos) {
        ++announced;
      }
    }
    if (announced >= 2 || left <= 0 || events["events"].empty()) break;
  }
  EXPECT_GE(announced, 2u) << "announced again after the restart";
  const Json state = TestCall("GET", "/state");
  for (const auto& j : state["jobs"]) {
    if (j["id"] == job["id"]) {
      EXPECT_EQ(j["status"], "completed") << j.dump();
    }
  }
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0) << run->Output();
}

TEST_F(KorvelJobsE2ETest, ControlRefusals) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
    // Armed at the double before the command runs.
    Json faults = nullptr;
    std::string detail{};
  };
  const fs::path payload = Payload("q.txt", "x");
  const std::vector<Case> cases = {
      {"payload names a directory",
       {"control", "-p", work_dir_.str(), "-n", "n", "-t", "marking-print"},
       "Error: payload must not be a directory: " + work_dir_.str()},
      {"unknown job type after connecting",
       {"control", "-p", payload.string(), "-n", "n", "-t", "laser-etch"},
       "Error: unknown job type: laser-etch"},
      {"job post forbidden",
       {"control", "-p", payload.string(), "-n", "n", "-t", "marking-print"},
       "Error: job post failed: 403 Forbidden: ",
       Json{{"jobs", {{"status", 403}, {"count", 1}}}},
       "job post fault injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.faults.is_null()) TestCall("POST", "/faults", c.faults);
    ProcessOutcome control = Korvel(c.args, {}, 90s);
    EXPECT_EQ(control.status, 1);
    EXPECT_NE((control.out + control.err).find(c.error), std::string::npos) << control.out << control.err;
    EXPECT_NE((control.out + control.err).find(c.detail), std::string::npos) << control.out << control.err;
    EXPECT_EQ(control.out.find("Bye 👋"), std::string::npos);
  }
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0);
}

TEST_F(KorvelJobsE2ETest, RunStoppedWhileTheBrokerRefusesIt) {
  TestCall("POST", "/faults",
           Json{{"connect", {{"reason_code", 136}, {"reason_string", "server busy"}, {"count", 0}}}});
  auto run = StartRun(false);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->WaitForOutput("Korvel ", 30s));
  // The refused attempts are retried; a stop ends the wait all the same.
  ProcessOutcome stop = Korvel({"stop"});
  EXPECT_EQ(stop.status, 0);
  const auto stopped = run->WaitExit(5s);
  TestCall("POST", "/faults", Json{{"connect", nullptr}});
  ASSERT_TRUE(stopped) << run->Output();
  EXPECT_EQ(*stopped, 0) << run->Output();
  EXPECT_NE(run->Output().find("Bye 👋"), std::string::npos) << run->Output();
}

// The broker connection of `korvel run` follows the proxy variables as
// libcurl reads them (http_proxy for ws): through the proxy's CONNECT
// tunnel, or directly when no_proxy names Central's host. control runs
// without a proxy, so only run's connections reach it.
TEST_F(KorvelJobsE2ETest, RunReachesTheBrokerThroughTheProxyOfTheEnvironment) {
  const std::string host = sim_->Address().substr(0, sim_->Address().rfind(':'));
  struct Case {
    const char* name;
    std::vector<std::string> env;  // added to run's environment; PROXY stands for the proxy's URL
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {"http_proxy", {"http_proxy=PROXY"}, true},
      {"all_proxy", {"all_proxy=PROXY"}, true},
      {"no_proxy names the host", {"http_proxy=PROXY", "no_proxy=localhost," + host}, false},
      {"no_proxy star", {"http_proxy=PROXY", "NO_PROXY=*"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy;
    ASSERT_NE(proxy.Port(), 0);
    std::vector<std::string> env;
    for (std::string variable : c.env) {
      if (const auto at = variable.find("PROXY", variable.find('=')); at != std::string::npos) {
        variable.replace(at, 5, proxy.Url());
      }
      env.push_back(variable);
    }
    auto run = StartRun(true, env);
    ASSERT_TRUE(run);

    const std::string name = "proxy job " + std::to_string(++n);
    const fs::path payload = Payload("proxy.txt", "^XA^FDproxy^FS^XZ");
    ProcessOutcome control = Korvel({"control", "-p", payload.string(), "-n", name, "-t", "marking-print"}, {}, 90s);
    ASSERT_EQ(control.status, 0) << control.out << control.err << run->Output();
    const Json state = TestCall("GET", "/state");
    bool completed = false;
    for (const auto& job : state["jobs"]) {
      if (job.value("name", "") == name) completed = job.value("status", "") == "completed";
    }
    EXPECT_TRUE(completed) << state.dump();

    const std::vector<std::string> requests = proxy.Requests();
    const bool tunnelled = std::find(requests.begin(), requests.end(), "CONNECT " + sim_->Address()) != requests.end();
    if (c.through_proxy) {
      EXPECT_TRUE(tunnelled) << ::testing::PrintToString(requests);
    } else {
      EXPECT_TRUE(requests.empty()) << ::testing::PrintToString(requests);
    }
    run->Signal(SIGTERM);
    EXPECT_EQ(run->WaitExit(5s), 0) << run->Output();
  }
}

// A proxy that refuses the tunnel (but relays the plain API requests the
// boot makes) keeps run trying again, says why in its log, and leaves it
// stoppable: the stop request is looked for every 2 s.
TEST_F(KorvelJobsE2ETest, RunBehindAProxyThatRefusesTunnelsKeepsTryingAndStops) {
  ConnectProxy refusing({.refuse_connect_status = 403});
  ASSERT_NE(refusing.Port(), 0);
  auto run = StartRun(false, {"http_proxy=" + refusing.Url()});
  ASSERT_TRUE(run);
  const std::string refused =
      "proxy 127.0.0.1:" + std::to_string(refusing.Port()) + " refused the tunnel with status 403";
  ASSERT_TRUE(run->WaitForOutput(refused, 30s)) << run->Output();
  // Retried, not given up: a second CONNECT reaches the proxy.
  const auto tunnels = [&] {
    const std::vector<std::string> requests = refusing.Requests();
    return std::count(requests.begin(), requests.end(), "CONNECT " + sim_->Address());
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tunnels() < 2 && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)refusing.WaitForRequests(refusing.Requests().size() + 1, left);
  }
  EXPECT_GE(tunnels(), 2) << ::testing::PrintToString(refusing.Requests()) << run->Output();

  ProcessOutcome stop = Korvel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  const auto stopped = run->WaitExit(4s);
  ASSERT_TRUE(stopped) << run->Output();
  EXPECT_EQ(*stopped, 0) << run->Output();
  EXPECT_NE(run->Output().find("Bye 👋"), std::string::npos) << run->Output();
}

// A restart during an outage loses nothing: the job ends while the broker
// refuses the agent, run is stopped and started again, and Central gets the
// job's last signal after the processing it had already heard of.
TEST_F(KorvelJobsE2ETest, SignalsHeldDuringAnOutageSurviveARestart) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  const Json payload = {{"content", "aGk="}, {"content_type", "text/plain"}, {"file_name", "hi.txt"}};
  // A late payload keeps the job running well after its "processing".
  TestCall("POST", "/faults", Json{{"payload", {{"delay_ms", 3000}, {"count", 1}}}});
  const Json job = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", payload}});
  ASSERT_TRUE(job.contains("id")) << job.dump();
  ASSERT_TRUE(WaitForSignals({"job processing"}));
  TestCall("POST", "/faults",
           Json{{"connect", {{"reason_code", 136}, {"reason_string", "server busy"}, {"count", 0}}}});
  TestCall("POST", "/disconnect", Json{{"subject", subject_}, {"reason_code", 139}, {"reason_string", "outage"}});
  ASSERT_TRUE(run->WaitForOutput("Job status signal held until connected", 30s)) << run->Output();
  run->Signal(SIGTERM);
  const auto stopped = run->WaitExit(10s);
  ASSERT_TRUE(stopped) << run->Output();
  EXPECT_EQ(*stopped, 0) << run->Output();

  const fs::path held = config_dir_ / "held_job_signals.jsonl";
  EXPECT_NE(ReadFile(held).find("\"status\":\"completed\""), std::string::npos) << ReadFile(held);
  EXPECT_EQ(FileMode(held), 0600u);
  std::vector<std::string> jobs_heard;
  for (const auto& s : AgentSignals()) {
    if (s.starts_with("job ")) jobs_heard.push_back(s);
  }
  EXPECT_EQ(jobs_heard, std::vector<std::string>{"job processing"});

  TestCall("POST", "/faults", Json{{"connect", nullptr}});
  auto again = StartRun();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->WaitForOutput("Restored held job status signals", 10s)) << again->Output();
  EXPECT_TRUE(WaitForSignals({"job processing", "job completed"})) << again->Output();
  const Json state = TestCall("GET", "/state");
  for (const auto& j : state["jobs"]) {
    if (j["id"] == job["id"]) {
      EXPECT_EQ(j["status"], "completed") << j.dump();
    }
  }
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(10s), 0);
  EXPECT_FALSE(fs::exists(held)) << "sent signals leave the file";
}

const Json kSmallPayload = {{"content", "aGk="}, {"content_type", "text/plain"}, {"file_name", "hi.txt"}};

// A "cancel" for a job that has completed is refused: the stored status
// goes back to Central and the handler does not run again.
TEST_F(KorvelJobsE2ETest, ACancelForACompletedJobSendsTheStoredStatusBack) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  const Json job = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(job.contains("id")) << job.dump();
  const std::string id = job["id"].get<std::string>();
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed"}));
  // Central (here the double's broker) sends the job again as "cancel".
  Json cancel = job;
  cancel["status"] = "cancel";
  TestCall("POST", "/publish", Json{{"topic", "job/kvl/" + subject_}, {"json", cancel}, {"qos", 1}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed", "job completed"}));
  const Json stored = TestCall("GET", "/jobs/" + id);
  EXPECT_EQ(stored.value("status", ""), "completed") << stored.dump();
  EXPECT_EQ(Occurrences(run->Output(), "Getting the payload"), 1u) << run->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0);
}

// Job messages Central should never send: each is logged and dropped, and
// the agent goes on serving the next job.
TEST_F(KorvelJobsE2ETest, MalformedJobMessagesAreLoggedAndDropped) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  const Json valid = {{"id", "3f0c1d2e-0000-4000-8000-00000000bad0"},
                      {"name", "bad input"},
                      {"app", "test-app"},
                      {"controller", "test-controller"},
                      {"status", "pending"},
                      {"type", "marking-print"},
                      {"korvel", subject_},
                      {"created_at", "2026-01-02T03:04:05Z"},
                      {"modified_at", "2026-01-02T03:04:05Z"}};
  auto with = [&valid](const char* key, const Json& value) {
    Json j = valid;
    j[key] = value;
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string message;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"id\": \"x\", ", "Failed to handle payload of job"},
      {"not an object", "[1, 2, 3]", "Failed to handle payload of job"},
      {"a blank name", with("name", " "), "job name is empty"},
      {"a status nobody knows", with("status", "exploded"), "unknown job status: exploded"},
      {"a type nobody knows", with("type", "laser-etch"), "unknown job type: laser-etch"},
      {"modified before created", with("modified_at", "2020-01-01T00:00:00Z"), "job modified at time is before"},
  };
  for (const Case& c : cases) {
    TestCall("POST", "/publish", Json{{"topic", "job/kvl/" + subject_}, {"payload", c.message}, {"qos", 1}});
  }
  // Messages are taken in order: once the next job has run, every bad one
  // has been looked at.
  const Json job = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed"})) << run->Output();
  const std::string out = run->Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
  }
  // Nothing was signalled for the refused messages.
  const auto signals = Central()->Signals([this](const Json& e) { return RenderAgentSignal(subject_, e); });
  ASSERT_TRUE(signals) << signals.error().Text();
  EXPECT_EQ(std::count(signals->begin(), signals->end(), "job processing"), 1) << out;
  EXPECT_EQ(Occurrences(out, "Getting the payload"), 1u) << out;
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0) << out;
}

// A payload endpoint that never answers: the fetch gives up after its 30 s
// and fails the job; a stop while a fetch hangs ends the run at once.
TEST_F(KorvelJobsE2ETest, AHangingPayloadFetchTimesOutAndAStopCancelsIt) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  TestCall("POST", "/faults", Json{{"payload", {{"delay_ms", 600000}, {"count", 1}}}});
  TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job failed"}, 90s)) << run->Output();
  EXPECT_TRUE(run->WaitForOutput("Missing payload", 5s)) << run->Output();
  EXPECT_NE(run->Output().find("requesting payload: "), std::string::npos) << run->Output();

  TestCall("POST", "/faults", Json{{"payload", {{"delay_ms", 600000}, {"count", 1}}}});
  TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job failed", "job processing"}, 30s)) << run->Output();
  ASSERT_TRUE(run->WaitForOutput("Getting the payload", 5s));
  ProcessOutcome stop = Korvel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  // The marker is looked for every 2 s; the fetch must not hold the run.
  const auto stopped = run->WaitExit(4s);
  ASSERT_TRUE(stopped) << run->Output();
  EXPECT_EQ(*stopped, 0) << run->Output();
  std::string missing;
  EXPECT_TRUE(InOrder(run->Output(), kClosingLines, &missing)) << missing << " in\n" << run->Output();
  TestCall("POST", "/faults", Json{{"payload", nullptr}});
}

// The identifier of the token the agent's broker connection presented, or
// empty when it is not connected.
std::string ConnectionTokenId(const Json& connections, const std::string& subject) {
  for (const auto& c : connections) {
    if (c.value("subject", "") == subject) return c.value("token_id", "");
  }
  return {};
}

// The run renews its identity right after connecting. Once the token it
// booted with is refused (as when an outage outlasted it), the reconnect
// presents the renewed token and the agent comes back.
TEST_F(KorvelJobsE2ETest, AReconnectAfterTheBootTokenIsRefusedPresentsTheRenewedOne) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  const std::string boot = ConnectionTokenId(TestCall("GET", "/connections"), subject_);
  ASSERT_FALSE(boot.empty());
  TestCall("POST", "/revoke", Json{{"jti", boot}, {"disconnect", true}});
  // Back once the connected hooks ran again (the job topic is subscribed
  // to before them).
  ASSERT_TRUE(run->WaitForOutputCount("Connect signal: connected", 2, 30s)) << run->Output();
  TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed"})) << run->Output();
  const std::string now = ConnectionTokenId(TestCall("GET", "/connections"), subject_);
  EXPECT_FALSE(now.empty());
  EXPECT_NE(now, boot);
  EXPECT_NE(run->Output().find("Credentials rejected by broker"), std::string::npos) << run->Output();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0) << run->Output();
}

// A double whose tokens live 65 s, so that the messaging client asks for a
// refresh (a minute before expiry) a few seconds after each token is issued.
class KorvelRunShortTokensE2ETest : public KorvelJobsE2ETest {
 protected:
  static void SetUpTestSuite() {
    auto sim = CentralSim::Start({.token_ttl = "65s"});
    ASSERT_TRUE(sim) << sim.error().Text();
    short_lived_ = std::move(*sim).release();
  }
  static void TearDownTestSuite() {
    if (short_lived_ != nullptr) {
      EXPECT_TRUE(short_lived_->Stop());
    }
    delete short_lived_;
    short_lived_ = nullptr;
  }
  CentralSim* Central() const override { return short_lived_; }

  static CentralSim* short_lived_;
};

CentralSim* KorvelRunShortTokensE2ETest::short_lived_ = nullptr;

// The token is renewed at Central when the messaging client asks, and the
// agent reconnects with it and goes on serving.
TEST_F(KorvelRunShortTokensE2ETest, TheAgentTokenIsRenewedBeforeItExpires) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  const std::string first = ConnectionTokenId(TestCall("GET", "/connections"), subject_);
  // The run's own renewal, then at least one asked for by the client.
  ASSERT_TRUE(run->WaitForOutputCount("Refreshed identity with Korvel Central", 2, 60s)) << run->Output();
  EXPECT_TRUE(run->WaitForOutput("Refreshing token", 5s)) << run->Output();
  // A job published while the agent reconnects is not kept for it (clean
  // sessions): send it just after a reconnect, seconds before the next.
  const std::size_t connections = Occurrences(run->Output(), "Connect signal: connected");
  ASSERT_TRUE(run->WaitForOutputCount("Connect signal: connected", connections + 1, 30s)) << run->Output();
  TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(WaitForSignals({"job processing", "job completed"})) << run->Output();
  const std::string later = ConnectionTokenId(TestCall("GET", "/connections"), subject_);
  EXPECT_FALSE(later.empty());
  EXPECT_NE(later, first);
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(5s), 0) << run->Output();
}

}  // namespace
}  // namespace korvel::testing
