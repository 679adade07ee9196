/*
 * Sets up an enrolled agent for each test and drives the korvel binary against the Central double.
 * SetUp runs `korvel init` and takes the agent's subject from the config file it wrote. Later
 * commands and `korvel run` get the same directories through Env, so they work with that
 * enrolment. What the double heard is turned into short text lines, kept only when the topic
 * carries this subject, so SetUp has to succeed before signals are read.
 */
#include "integration/korvel_run_fixture.h"

#include <cstdlib>

#include "integration/http_test_client.h"
#include "test_support/files.h"

namespace korvel::testing {

// Each search starts behind the previous match, so other text may lie between parts but matches
// cannot overlap: "ab" then "b" is not found in "ab". On failure *missing gets the first part not
// found; on success it is left alone.
bool InOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const std::size_t found = text.find(part, at);
    if (found == std::string::npos) {
      *missing = part;
      return false;
    }
    at = found + part.size();
  }
  return true;
}

// No value means the event is left out: refused, without an object payload, or for another subject
// or topic. An accepted device event gives, for example, "device Dummy Print Device ready".
std::optional<std::string> RenderAgentSignal(const std::string& subject, const nlohmann::json& event) {
  if (!event.value("accepted", false)) return std::nullopt;
  const std::string topic = event.value("topic", "");
  const auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return std::nullopt;
  const nlohmann::json& p = *payload;
  if (topic == "sig/kvl/job/" + subject) return "job " + p.value("status", "");
  if (topic == "sig/kvl/dvc/" + subject) return "device " + p.value("device", "") + " " + p.value("status", "");
  return std::nullopt;
}

const std::vector<std::string> kRunClosingLines = {"Device status bus closing", "Signal job bus closing",
                                                   "Job bus closing", "Job repository closing", "Bye 👋"};

void KorvelRunTest::SetUp() {
  ASSERT_NE(Central(), nullptr);
  // Counts across the tests of one process, so each init there registers a different name.
  static int n = 0;
  ProcessOutcome init = Korvel({"init", "--central", Central()->Address(), "--apip", "http", "--mssp", "ws", "--name",
                                "e2e-jobs-" + std::to_string(++n)},
                               "Monday Sunday\n02:00\ny\n");
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string config = ReadFile(config_dir_ / "korvel.yaml");
  const auto at = config.find("subject: ");
  ASSERT_NE(at, std::string::npos) << config;
  // "subject: " is 9 characters long. With "subject: ab\n" at 0 the newline is at 11, so 11 - 0 -
  // 9 = 2 characters are taken.
  subject_ = config.substr(at + 9, config.find('\n', at) - at - 9);
}

std::vector<std::string> KorvelRunTest::Env(bool dummy) const {
  // getenv gives null for an unset PATH, and a std::string must not be built from null.
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                  "HOME=" + home_.str(),
                                  "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                  "KORVEL_CONFIG_DIR=" + config_dir_.str(),
                                  "KORVEL_LOG_DIR=" + log_dir_.str(),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string(),
                                  "NO_COLOR=1",
                                  "TMPDIR=" + work_dir_.str()};
  if (dummy) env.push_back("DUMMY_HANDLERS=1");
  return env;
}

ProcessOutcome KorvelRunTest::Korvel(std::vector<std::string> args, const std::string& input,
                                     std::chrono::milliseconds limit) {
  args.insert(args.begin(), KORVEL_BINARY_PATH);
  return RunProcess(args, {.env = Env(), .cwd = work_dir_.path(), .input = input, .limit = limit});
}

std::unique_ptr<BackgroundProcess> KorvelRunTest::StartRun(bool wait_connected,
                                                           const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = Env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto run = BackgroundProcess::Start({KORVEL_BINARY_PATH, "run"}, env, work_dir_.path());
  EXPECT_NE(run, nullptr);
  if (run && wait_connected) {
    // A timeout marks the test failed but still returns the process, so a non-null result does not
    // prove a connection.
    EXPECT_TRUE(run->WaitForOutput("Refreshed identity with Korvel Central", std::chrono::seconds(60)))
        << run->Output();
  }
  return run;
}

nlohmann::json KorvelRunTest::TestCall(const std::string& method, const std::string& path, const nlohmann::json& body) {
  auto r = HttpCall(method, Central()->TestUrl(path), body.is_null() ? std::string() : body.dump());
  EXPECT_TRUE(r && r->status >= 200 && r->status < 300) << path << ": " << (r ? r->body : r.error().Text());
  // An error status still returns its body; only a call without any reply gives null JSON.
  return r ? r->Json() : nlohmann::json();
}

std::vector<std::string> KorvelRunTest::AgentSignals() {
  auto signals = Central()->Signals([this](const nlohmann::json& e) { return RenderAgentSignal(subject_, e); });
  EXPECT_TRUE(signals) << signals.error().Text();
  // An unreadable record also gives an empty list, with the test already marked failed.
  return signals ? *signals : std::vector<std::string>();
}

::testing::AssertionResult KorvelRunTest::WaitForSignals(const std::vector<std::string>& want,
                                                         std::chrono::seconds limit) {
  // The wanted lines must be spelled as RenderAgentSignal writes them.
  auto waited = Central()->WaitForSignals([this](const nlohmann::json& e) { return RenderAgentSignal(subject_, e); },
                                          want, limit);
  if (waited) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << waited.error().Text();
}

std::filesystem::path KorvelRunTest::Payload(const std::string& name, const std::string& content) {
  // Korvel and StartRun use this directory as working directory, so the bare name also works as an
  // argument.
  const std::filesystem::path path = work_dir_ / name;
  WriteFile(path, content);
  return path;
}

}  // namespace korvel::testing
