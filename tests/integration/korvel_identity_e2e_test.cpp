// End to end: the real korvel binary against the Central double (TLS) with
// temporary configuration, log, home and working directories. The same
// tests run twice from CTest: inside a private D-Bus session with
// gnome-keyring's Secret Service (KORVEL_E2E_CREDENTIALS=secret-service),
// and with no reachable session bus, where the agent falls back to its
// credential file (KORVEL_E2E_CREDENTIALS=fallback). Tokens are injected or
// read back through the agent's own credential store from this process,
// which shares the child processes' bus and home directory.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/credentials.h"
#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "logging/logger_factory.h"
#include "test_support/connect_proxy.h"
#include "test_support/files.h"
#include "test_support/net.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Outcome = ProcessOutcome;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool SecretServiceMode() {
  const char* mode = std::getenv("KORVEL_E2E_CREDENTIALS");
  return mode != nullptr && std::string(mode) == "secret-service";
}

// Suite-wide state: the home directory shared with every child (it holds
// the fallback credential file), the session bus address and the double.
struct Suite {
  TempDir home{"korvel-e2e-home"};
  std::string bus;
  std::unique_ptr<CentralSim> sim;
  std::unique_ptr<identity::credentials::Store> credentials;
};
Suite* suite = nullptr;

class KorvelIdentityE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite = new Suite;
    ASSERT_FALSE(suite->home.path().empty());
    // This process reaches the credential store exactly as the children do.
    ::setenv("HOME", suite->home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (suite->home / ".config").c_str(), 1);
    if (SecretServiceMode()) {
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      ASSERT_NE(bus, nullptr) << "the secret-service run needs a session bus (dbus-run-session)";
      suite->bus = bus;
    } else {
      suite->bus = "unix:path=" + (suite->home / "no-session-bus").string();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", suite->bus.c_str(), 1);
    }
    auto sim = CentralSim::Start({.tls = true});
    ASSERT_TRUE(sim) << sim.error().Text();
    suite->sim = std::move(*sim);
    auto store = identity::credentials::NewStore(std::make_shared<logging::LoggerFactoryAdapter>());
    ASSERT_TRUE(store) << store.error().Text();
    suite->credentials = std::move(*store);
  }

  static void TearDownTestSuite() {
    if (suite == nullptr) return;
    if (suite->sim) {
      EXPECT_TRUE(suite->sim->Stop());
    }
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(suite, nullptr);
    ASSERT_TRUE(suite->sim);
    ASSERT_FALSE(config_dir_.path().empty() || log_dir_.path().empty() || work_dir_.path().empty());
  }

  void TearDown() override {
    // No token ever reaches the console, a log file or the configuration.
    std::vector<std::pair<std::string, std::string>> places;
    for (std::size_t i = 0; i < transcript_.size(); ++i)
      places.emplace_back("output " + std::to_string(i), transcript_[i]);
    for (const fs::path& dir : {log_dir_.path(), config_dir_.path()}) {
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) places.emplace_back(entry.path().string(), ReadFile(entry.path()));
      }
    }
    for (const std::string& token : tokens_) {
      ASSERT_FALSE(token.empty());
      for (const auto& [where, text] : places) {
        EXPECT_EQ(text.find(token), std::string::npos) << "a token appears in " << where;
        // The signature alone is secret enough to count.
        EXPECT_EQ(text.find(token.substr(token.rfind('.'))), std::string::npos) << "a signature appears in " << where;
      }
    }
  }

  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + suite->home.str(),
            "XDG_CONFIG_HOME=" + (suite->home / ".config").string(),
            "KORVEL_CONFIG_DIR=" + config_dir_.str(),
            "KORVEL_LOG_DIR=" + log_dir_.str(),
            "SSL_CERT_FILE=" + suite->sim->CaFile().string(),
            "DBUS_SESSION_BUS_ADDRESS=" + suite->bus,
            "TMPDIR=" + work_dir_.str()};
  }

  std::vector<std::string> EnvWith(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = Env();
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Outcome Korvel(std::vector<std::string> args, const std::string& input = {},
                 const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), KORVEL_BINARY_PATH);
    Outcome run = RunProcess(args, {.env = EnvWith(extra_env), .cwd = work_dir_.path(), .input = input});
    transcript_.push_back(run.out);
    transcript_.push_back(run.err);
    return run;
  }

  HttpOptions Http() const { return HttpOptions{.ca_file = suite->sim->CaFile().string()}; }

  Json TestCall(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = HttpCall(method, suite->sim->TestUrl(path), body.is_null() ? std::string() : body.dump(), Http());
    EXPECT_TRUE(r && r->status >= 200 && r->status < 300) << path << ": " << (r ? r->body : r.error().Text());
    return r ? r->Json() : Json();
  }

  bool CentralKnows(const std::string& subject) {
    const Json state = TestCall("GET", "/state");
    for (const auto& identity : state["identities"]) {
      if (identity["subject"] == subject) return true;
    }
    return false;
  }

  // A token of the double for subject with the role korvel; extra members
  // go into the mint request (ttl_s, foreign_key, ...).
  std::string Mint(const std::string& subject, Json extra = Json::object()) {
    extra["subject"] = subject;
    extra["roles"] = Json::array({"korvel"});
    std::string token = TestCall("POST", "/tokens", extra)["token"].get<std::string>();
    tokens_.push_back(token);
    return token;
  }

  void StoreToken(const std::string& key, const std::string& token) {
    auto stored = suite->credentials->Set("korvel-agent", key, token);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  void WriteConfig(const std::string& subject, const std::string& address) {
    WriteFile(config_dir_ / "korvel.yaml", "korvel:\n  subject: " + subject + "\n  central_address: " + address +
                                               "\n  central_protocol: https\n  central_message_protocol: wss\n");
  }

  fs::path FallbackFile() const { return suite->home / ".config" / "korvel" / "credentials_fallback.json"; }

  TempDir config_dir_{"korvel-e2e-config"};
  TempDir log_dir_{"korvel-e2e-log"};
  TempDir work_dir_{"korvel-e2e-work"};
  std::vector<std::string> transcript_;
  std::vector<std::string> tokens_;
};

std::string Subject(const std::string& config) {
  const auto at = config.find("subject: ");
  if (at == std::string::npos) return {};
  return config.substr(at + 9, config.find('\n', at) - at - 9);
}

// Set-up answers in line mode: marking print not enabled; then the update
// dialogue's weekdays, start, check on start.
constexpr const char* kUpdateAnswers = "n\nMonday Sunday\n02:00\ny\n";

TEST_F(KorvelIdentityE2ETest, InitIdyPresentRemove) {
  const fs::path config = config_dir_ / "korvel.yaml";
  Outcome init = Korvel({"init", "--central", suite->sim->Address(), "--apip", "https", "--mssp", "wss", "--name",
                         SecretServiceMode() ? "e2e-keyring" : "e2e-fallback"},
                        kUpdateAnswers);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string written = ReadFile(config);
  const std::string subject = Subject(written);
  ASSERT_FALSE(subject.empty()) << written;
  EXPECT_NE(init.out.find("Korvel has been registered under the subject " + subject + "\n"), std::string::npos)
      << init.out;
  EXPECT_NE(init.out.find("Configuration initialized successfully\nStart up your Korvel with the run command\n"),
            std::string::npos);
  EXPECT_NE(written.find("central_address: \"" + suite->sim->Address() + "\""), std::string::npos) << written;
  EXPECT_EQ(FileMode(config), 0600u);
  EXPECT_TRUE(CentralKnows(subject));
  const std::string update = ReadFile(config_dir_ / "korvel-update.yaml");
  EXPECT_NE(update.find("02:00"), std::string::npos) << update;

  // The token lives in the credential store only.
  auto token = suite->credentials->Get("korvel-agent", subject);
  ASSERT_TRUE(token) << token.error().Text();
  tokens_.push_back(*token);
  if (SecretServiceMode()) {
    EXPECT_FALSE(fs::exists(FallbackFile())) << "the Secret Service was reachable";
  } else {
    EXPECT_NE(ReadFile(FallbackFile()).find(*token), std::string::npos);
    EXPECT_EQ(FileMode(FallbackFile()), 0600u);
  }

  Outcome idy = Korvel({"idy"});
  ASSERT_EQ(idy.status, 0) << idy.out << idy.err;
  EXPECT_NE(idy.out.find("This Korvel " + subject + " has the following identity information:\n{"), std::string::npos)
      << idy.out;
  EXPECT_NE(idy.out.find("\"subject\": \"" + subject + "\""), std::string::npos);
  EXPECT_NE(idy.out.find("Korvel Central: " + suite->sim->Address()), std::string::npos);

  Outcome present = Korvel({"present"});
  ASSERT_EQ(present.status, 0) << present.out << present.err;
  std::string file_name = subject + ".presentation.token";
  for (char& c : file_name) {
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  const fs::path token_file = work_dir_ / file_name;
  const std::string presentation = ReadFile(token_file);
  ASSERT_GT(presentation.size(), 1u);
  EXPECT_EQ(presentation.back(), '\n');
  tokens_.push_back(presentation.substr(0, presentation.size() - 1));
  EXPECT_EQ(FileMode(token_file), 0600u);
  EXPECT_NE(present.out.find("You absolutely have to treat the presentation token as a secret."), std::string::npos);
  EXPECT_NE(present.out.find("The presentation token for " + subject + " on https://" + suite->sim->Address() +
                             " has been written to " + token_file.string() + "\n"),
            std::string::npos)
      << present.out;

  // Help with a consistent identity; a second init leaves the file alone.
  Outcome help = Korvel({});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Commands:"), std::string::npos);
  Outcome again = Korvel({"init", "--central", suite->sim->Address()}, kUpdateAnswers);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: configuration could not be initialized: a configuration file with name " +
                           config.string() + " does already exist, will not overwrite\n");
  EXPECT_EQ(ReadFile(config), written);

  Outcome remove = Korvel({"remove"});
  ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
  EXPECT_NE(remove.out.find("The Korvel identity " + subject + " has been removed from Korvel Central.\n"),
            std::string::npos);
  EXPECT_FALSE(CentralKnows(subject));
  auto gone = suite->credentials->Get("korvel-agent", subject);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(identity::IsSecretNotFound(gone.error())) << gone.error().Text();
  EXPECT_EQ(Subject(ReadFile(config)), "");

  Outcome after = Korvel({"idy"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err,
            "Error: this Korvel does not have an identity; please run the init command before starting up this "
            "Korvel\n");
}

// Central is reached through the proxy the environment names, as libcurl
// reads it; a proxy that refuses makes the command fail and say why.
TEST_F(KorvelIdentityE2ETest, CentralIsReachedThroughTheProxyOfTheEnvironment) {
  ConnectProxy proxy;
  Outcome init = Korvel({"init", "--central", suite->sim->Address(), "--apip", "https", "--mssp", "wss", "--name",
                         SecretServiceMode() ? "e2e-proxy-keyring" : "e2e-proxy-fallback"},
                        kUpdateAnswers, {"https_proxy=" + proxy.Url()});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::vector<std::string> requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  for (const std::string& request : requests) EXPECT_EQ(request, "CONNECT " + suite->sim->Address());
  const std::string subject = Subject(ReadFile(config_dir_ / "korvel.yaml"));
  ASSERT_TRUE(CentralKnows(subject));
  auto token = suite->credentials->Get("korvel-agent", subject);
  ASSERT_TRUE(token) << token.error().Text();
  tokens_.push_back(*token);

  ConnectProxy refusing({.refuse_status = 403});
  Outcome idy = Korvel({"present"}, {}, {"https_proxy=" + refusing.Url()});
  EXPECT_NE(idy.status, 0) << idy.out << idy.err;
  EXPECT_FALSE(refusing.Requests().empty());
  EXPECT_NE((idy.out + idy.err).find("403"), std::string::npos) << idy.out << idy.err;

  Outcome direct = Korvel({"present"}, {}, {"https_proxy=" + refusing.Url(), "no_proxy=127.0.0.1"});
  EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
}

TEST_F(KorvelIdentityE2ETest, SubjectMismatchFailsHelpAndIdentityCommands) {
  const std::string stored_subject = SecretServiceMode() ? "mismatch-keyring-a" : "mismatch-fallback-a";
  const std::string configured = SecretServiceMode() ? "mismatch-keyring-b" : "mismatch-fallback-b";
  StoreToken(configured, Mint(stored_subject));
  WriteConfig(configured, suite->sim->Address());
  const std::string expected = "Error: configured korvel subject \"" + configured +
                               "\" does not match credential store identity subject \"" + stored_subject + "\"\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"idy"}, {"present"}}) {
    SCOPED_TRACE(args.empty() ? "korvel" : args[0]);
    Outcome run = Korvel(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, expected);
  }
  // --help itself validates nothing.
  EXPECT_EQ(Korvel({"--help"}).status, 0);
}

// A configured subject whose token is not in the credential store is an
// error of help as well, not a configuration that does not exist yet.
TEST_F(KorvelIdentityE2ETest, MissingStoredTokenFailsHelp) {
  const std::string subject = SecretServiceMode() ? "missing-keyring" : "missing-fallback";
  WriteConfig(subject, suite->sim->Address());
  const std::string expected = "Error: korvel identity token is not accessible from credential store for subject \"" +
                               subject + "\": read credential secret for service \"korvel-agent\" and key \"" +
                               subject + "\": secret not found in keyring\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"idy"}}) {
    SCOPED_TRACE(args.empty() ? "korvel" : args[0]);
    Outcome run = Korvel(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out.find("Commands:"), std::string::npos);
  }
}

TEST_F(KorvelIdentityE2ETest, UnsupportedConfigurationFormat) {
  Outcome run = Korvel({"idy", "--config", "agent.yml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: configuration could not be loaded: unsupported format for configuration file: agent.yml\n");
}

TEST_F(KorvelIdentityE2ETest, NoConfigurationStillShowsHelp) {
  Outcome root = Korvel({});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_NE(root.out.find("Commands:"), std::string::npos);
  EXPECT_EQ(root.out.find("admin-refresh"), std::string::npos);
  EXPECT_NE(root.out.find("admin-import"), std::string::npos);
  Outcome admin = Korvel({"admin-refresh", "x"});
  EXPECT_EQ(admin.status, 1);
  EXPECT_EQ(admin.err.rfind("Error: unknown command \"admin-refresh\" for \"korvel\"", 0), 0u) << admin.err;
  EXPECT_FALSE(fs::exists(config_dir_ / "korvel.yaml"));
}

TEST_F(KorvelIdentityE2ETest, VerificationFailures) {
  struct Case {
    const char* name;
    Json mint;             // extra members of the mint request
    Json jwks_fault;       // fault of the key set, null for none
    bool unreachable;      // configured Central has no listener
    std::string expected;  // start of the error line
  };
  const std::string prefix = "Error: identity cannot be verified: ";
  const Case cases[] = {
      {"expired",
       {{"ttl_s", -60}},
       nullptr,
       false,
       prefix + "error parsing token: token has invalid claims: token is expired\n"},
      {"signed by an unknown key",
       {{"foreign_key", true}},
       nullptr,
       false,
       prefix + "error parsing token: token signature is invalid: signature is invalid: verification error\n"},
      {"unknown key identifier",
       {{"kid", "retired-key"}},
       nullptr,
       false,
       prefix + "no verification key candidate found for kid \"retired-key\"\n"},
      {"key set answers 500",
       Json::object(),
       {{"status", 500}, {"body", ""}},
       false,
       prefix + "error loading jwt verification keys: jwks endpoint returned 500 Internal Server Error\n"},
      {"key set answers an HTML page",
       Json::object(),
       {{"status", 502}, {"body", "<html><body>Bad Gateway</body></html>"}},
       false,
       prefix + "error loading jwt verification keys: jwks endpoint returned 502 Bad Gateway\n"},
      {"unreachable Central", Json::object(), nullptr, true,
       prefix + "error loading jwt verification keys: get https://127.0.0.1:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject =
        std::string(SecretServiceMode() ? "verify-keyring-" : "verify-fallback-") + std::to_string(n++);
    StoreToken(subject, Mint(subject, c.mint));
    const std::string address =
        c.unreachable ? "127.0.0.1:" + std::to_string(ClosedLoopbackPort()) : suite->sim->Address();
    WriteConfig(subject, address);
    if (!c.jwks_fault.is_null()) TestCall("POST", "/faults", Json{{"jwks", c.jwks_fault}});
    Outcome run = Korvel({"idy"});
    if (!c.jwks_fault.is_null()) TestCall("POST", "/faults", Json{{"jwks", nullptr}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.expected, 0), 0u) << run.err;
    EXPECT_EQ(run.out.find("has the following identity information"), std::string::npos);
  }
}

// What a hostile local user can put under the agent's file names never holds
// a command: each of these ends within two seconds (ten under the
// sanitizers, whose start alone can take over a second on a busy machine),
// the reading ones with an error that says what is wrong with the file.
TEST_F(KorvelIdentityE2ETest, FifosUnderFileNamesNeverHoldACommand) {
  struct Case {
    const char* planted;  // in the configuration directory
    std::vector<std::string> args;
    std::string error;  // part of the error output; empty: not checked
  };
  const Case cases[] = {
      {"korvel.yaml", {"version"}, ""},
      {"korvel.yaml", {"--help"}, ""},
      {"korvel.yaml", {}, ""},
      {"korvel.yaml", {"idy"}, "korvel.yaml: not a regular file"},
      {"korvel-update.yaml",
       {"update-config"},
       "Error loading the existing update configuration: read " + (config_dir_ / "korvel-update.yaml").string() +
           ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "korvel" : c.args[0]);
    const fs::path planted = config_dir_ / c.planted;
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    Outcome run = Korvel(c.args, kUpdateAnswers);
    const auto took = std::chrono::steady_clock::now() - start;
    fs::remove(planted);
    EXPECT_NE(run.status, -1) << "killed at the deadline";
    EXPECT_LT(took, kSanitized ? std::chrono::seconds(10) : std::chrono::seconds(2)) << run.err;
    if (!c.error.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
  }
}

// FIFOs at the log files' names: init registers, writes its configuration
// and ends instead of waiting for someone to read the logs.
TEST_F(KorvelIdentityE2ETest, FifoLogFilesDoNotHoldInit) {
  for (const char* name : {"korvel.log", "korvel.error.log"}) {
    ASSERT_EQ(::mkfifo((log_dir_ / name).c_str(), 0600), 0) << name;
  }
  Outcome init = Korvel({"init", "--central", suite->sim->Address(), "--apip", "https", "--mssp", "wss", "--name",
                         SecretServiceMode() ? "e2e-fifo-log-keyring" : "e2e-fifo-log-fallback"},
                        kUpdateAnswers);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string subject = Subject(ReadFile(config_dir_ / "korvel.yaml"));
  ASSERT_FALSE(subject.empty());
  EXPECT_TRUE(CentralKnows(subject));
  auto token = suite->credentials->Get("korvel-agent", subject);
  ASSERT_TRUE(token) << token.error().Text();
  tokens_.push_back(*token);
  Outcome remove = Korvel({"remove"});
  EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
}

// The process that owns the Secret Service's name on the session bus.
pid_t SecretServiceDaemon() {
  Outcome owner = RunProcess({"dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"},
                             {.env = {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + suite->bus}});
  const auto at = owner.out.find("uint32");
  if (owner.status != 0 || at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(owner.out.substr(at + 6)));
}

// Keeps the keyring daemon stopped (SIGSTOP) for kStall from construction,
// as a keyring showing its unlock prompt would be, then continues it.
class StalledKeyring {
 public:
  static constexpr std::chrono::seconds kStall{5};

  StalledKeyring() : daemon_(SecretServiceDaemon()) {
    if (daemon_ <= 1 || ::kill(daemon_, SIGSTOP) != 0) return;
    // The stall itself is what the test is about, not a wait for a
    // condition: the thread holds the daemon for kStall or until stopped.
    resume_ = std::jthread([this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kStall, [] { return false; });
      ::kill(daemon_, SIGCONT);
    });
  }
  StalledKeyring(const StalledKeyring&) = delete;
  StalledKeyring& operator=(const StalledKeyring&) = delete;

  bool Stalled() const { return resume_.joinable(); }

 private:
  const pid_t daemon_;
  std::jthread resume_;
};

// With the keyring stalled during init and during idy, both wait for it and
// succeed once it answers; the token never goes to the fallback file.
TEST_F(KorvelIdentityE2ETest, StalledKeyringIsWaitedForByInitAndIdy) {
  if (!SecretServiceMode()) GTEST_SKIP() << "needs the keyring";
  const fs::path config = config_dir_ / "korvel.yaml";
  Outcome init;
  std::chrono::steady_clock::duration init_took{};
  {
    StalledKeyring stalled;
    ASSERT_TRUE(stalled.Stalled());
    const auto start = std::chrono::steady_clock::now();
    init = Korvel(
        {"init", "--central", suite->sim->Address(), "--apip", "https", "--mssp", "wss", "--name", "e2e-stalled"},
        kUpdateAnswers);
    init_took = std::chrono::steady_clock::now() - start;
  }
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_GE(init_took, StalledKeyring::kStall) << "init waited for the keyring";
  const std::string subject = Subject(ReadFile(config));
  ASSERT_FALSE(subject.empty());
  auto token = suite->credentials->Get("korvel-agent", subject);
  ASSERT_TRUE(token) << token.error().Text();
  tokens_.push_back(*token);
  EXPECT_FALSE(fs::exists(FallbackFile())) << "the token went to the file while the keyring was stalled";

  Outcome idy;
  std::chrono::steady_clock::duration idy_took{};
  {
    StalledKeyring stalled;
    ASSERT_TRUE(stalled.Stalled());
    const auto start = std::chrono::steady_clock::now();
    idy = Korvel({"idy"});
    idy_took = std::chrono::steady_clock::now() - start;
  }
  ASSERT_EQ(idy.status, 0) << idy.out << idy.err;
  EXPECT_GE(idy_took, StalledKeyring::kStall) << "idy waited for the keyring";
  EXPECT_NE(idy.out.find("\"subject\": \"" + subject + "\""), std::string::npos) << idy.out;
  EXPECT_FALSE(fs::exists(FallbackFile()));

  Outcome remove = Korvel({"remove"});
  EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
}

// Keeps the keyring daemon stopped (SIGSTOP) for as long as it lives.
class StoppedKeyring {
 public:
  StoppedKeyring() : daemon_(SecretServiceDaemon()) { stopped_ = daemon_ > 1 && ::kill(daemon_, SIGSTOP) == 0; }
  ~StoppedKeyring() {
    if (stopped_) ::kill(daemon_, SIGCONT);
  }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

  bool Stopped() const { return stopped_; }

 private:
  const pid_t daemon_;
  bool stopped_ = false;
};

// A keyring that never answers again ends idy (and the other commands that
// need the agent's token) with an error that names it, once the wait has
// passed (set short here; without a terminal it is bounded anyway), and
// never sends the token to the fallback file. Once the keyring answers
// again, so does idy.
TEST_F(KorvelIdentityE2ETest, SilentKeyringEndsIdyWithAClearErrorWithinItsWait) {
  if (!SecretServiceMode()) GTEST_SKIP() << "needs the keyring";
  Outcome init =
      Korvel({"init", "--central", suite->sim->Address(), "--apip", "https", "--mssp", "wss", "--name", "e2e-silent"},
             kUpdateAnswers);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string subject = Subject(ReadFile(config_dir_ / "korvel.yaml"));
  ASSERT_FALSE(subject.empty());
  auto token = suite->credentials->Get("korvel-agent", subject);
  ASSERT_TRUE(token) << token.error().Text();
  tokens_.push_back(*token);

  // idy, and likewise present and help, which read the token first.
  // Long enough that a second wait could not hide in start-up time.
  constexpr auto kWait = std::chrono::seconds(3);
  const std::vector<std::vector<std::string>> commands = {{"idy"}, {"present"}, {}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.empty() ? "help" : command[0]);
    Outcome outcome;
    std::chrono::steady_clock::duration took{};
    {
      StoppedKeyring stopped;
      ASSERT_TRUE(stopped.Stopped());
      const auto start = std::chrono::steady_clock::now();
      outcome = Korvel(command, {}, {"KORVEL_KEYRING_WAIT=3s"});
      took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err.rfind("Error: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(identity::credentials::kKeyringSilent), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("the secret service did not answer within 3s"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out.find("has the following identity information"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Commands:"), std::string::npos) << outcome.out;
    EXPECT_GE(took, kWait) << "the command waited for the keyring";
    EXPECT_LT(took, 2 * kWait) << "the command waited for the keyring once";
  }
  EXPECT_FALSE(fs::exists(FallbackFile()));
  for (const auto& entry : fs::directory_iterator(work_dir_.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".presentation.token")) << entry.path();
  }

  Outcome again = Korvel({"idy"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\"subject\": \"" + subject + "\""), std::string::npos) << again.out;
  Outcome remove = Korvel({"remove"});
  EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
}

}  // namespace
}  // namespace korvel::testing
