// The credential store against gnome-keyring's Secret Service on a private
// D-Bus session, against a keyring that cannot serve (locked, or not
// answering), and without any session bus. Each suite needs its own
// environment, so CMake runs this program once per suite (see
// CMakeLists.txt): SecretServiceTest and KeyringUnavailableTest inside
// dbus-run-session with an unlocked keyring, NoSessionBusTest without a bus.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "config/local_file_config_store.h"
#include "identity/credentials.h"
#include "identity/file_credential_store.h"
#include "identity/identity_store.h"
#include "identity/secret_service_store.h"
#include "logging/testing.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CapturingLoggerFactory;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  result.status = ::pclose(pipe);
  return result;
}

using korvel::testing::FileMode;

// The process that owns the Secret Service name on the session bus.
pid_t SecretServiceDaemon() {
  CommandResult owner = RunCommand(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  if (owner.status != 0 || owner.output.find("uint32") == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(owner.output.substr(owner.output.find("uint32") + 6)));
}

// Stops the keyring daemon, waits for its end (on a pidfd, readable once
// the process is gone) and starts a new one on the same keyring files.
::testing::AssertionResult RestartKeyringDaemon() {
  const pid_t daemon = SecretServiceDaemon();
  if (daemon <= 1) return ::testing::AssertionFailure() << "no keyring daemon on the session bus";
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
  if (pidfd < 0) return ::testing::AssertionFailure() << "pidfd_open failed";
  ::kill(daemon, SIGTERM);
  pollfd pfd{pidfd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, 10000);
  ::close(pidfd);
  if (ready != 1) return ::testing::AssertionFailure() << "the keyring daemon did not stop";
  CommandResult start = RunCommand(
      "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "gdbus wait --session --timeout 10 org.freedesktop.secrets");
  if (start.status != 0) return ::testing::AssertionFailure() << start.output;
  return ::testing::AssertionSuccess();
}

// Stops the keyring daemon (SIGSTOP) for as long as the object lives or
// until ContinueAfter lets it go on.
class StoppedKeyring {
 public:
  StoppedKeyring() : daemon_(SecretServiceDaemon()) { stopped_ = daemon_ > 1 && ::kill(daemon_, SIGSTOP) == 0; }
  ~StoppedKeyring() { Continue(); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

  bool Stopped() const { return stopped_; }
  void Continue() {
    std::lock_guard guard(mu_);
    if (stopped_) ::kill(daemon_, SIGCONT);
    stopped_ = false;
  }
  // Keeps the daemon stopped for `stall` (the stall is the point of the
  // test, not a wait for a condition), then continues it.
  void ContinueAfter(std::chrono::milliseconds stall, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, stall, [] { return false; });
    Continue();
  }

 private:
  const pid_t daemon_;
  std::mutex mu_;
  bool stopped_ = false;
};

// How long the stalled-keyring tests keep the daemon stopped.
constexpr std::chrono::milliseconds kStall = 5s;

// A temporary configuration home, so that a fallback file never lands in
// the real user's directory.
class CredentialEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fallback_path_ = root_ / "config" / "korvel" / "credentials_fallback.json";
    ASSERT_EQ(DefaultFallbackPath(), fallback_path_);
  }

  korvel::testing::TempDir root_{"korvel-keyring-test"};
  fs::path fallback_path_;
};

// --- an unlocked keyring ---

class SecretServiceTest : public CredentialEnvironment {};

TEST_F(SecretServiceTest, StoresReplacesReadsAndDeletesItems) {
  SecretServiceStore store;
  ASSERT_TRUE(store.Set("korvel-agent-it", "agent-1", "token-1")) << "is the keyring session running?";
  auto got = store.Get("korvel-agent-it", "agent-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "token-1");

  ASSERT_TRUE(store.Set("korvel-agent-it", "agent-1", "token-2"));
  EXPECT_EQ(store.Get("korvel-agent-it", "agent-1").value_or("?"), "token-2");

  // What other programs see: one item with our attributes and label.
  CommandResult search = RunCommand("secret-tool search --all service korvel-agent-it");
  ASSERT_EQ(search.status, 0) << search.output;
  EXPECT_NE(search.output.find("label = Password for 'agent-1' on 'korvel-agent-it'"), std::string::npos)
      << search.output;
  EXPECT_NE(search.output.find("attribute.service = korvel-agent-it"), std::string::npos) << search.output;
  EXPECT_NE(search.output.find("attribute.username = agent-1"), std::string::npos) << search.output;
  EXPECT_NE(search.output.find("secret = token-2"), std::string::npos) << search.output;
  std::size_t items = 0;
  for (std::size_t at = search.output.find("label = "); at != std::string::npos;
       at = search.output.find("label = ", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << "writing replaces the item with the same attributes\n" << search.output;
  CommandResult lookup = RunCommand("secret-tool lookup service korvel-agent-it username agent-1");
  EXPECT_EQ(lookup.output, "token-2");

  ASSERT_TRUE(store.Delete("korvel-agent-it", "agent-1"));
  auto gone = store.Get("korvel-agent-it", "agent-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "secret not found in keyring");
  auto again = store.Delete("korvel-agent-it", "agent-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsSecretNotFound(again.error()));
}

TEST_F(SecretServiceTest, ItemsOfOtherKeysAndServicesStayApart) {
  SecretServiceStore store;
  ASSERT_TRUE(store.Set("korvel-agent-it", "a", "1"));
  ASSERT_TRUE(store.Set("korvel-agent-it", "b", "2"));
  ASSERT_TRUE(store.Set("korvel-agent-admin-it", "a", "3"));
  EXPECT_EQ(store.Get("korvel-agent-it", "a").value_or("?"), "1");
  EXPECT_EQ(store.Get("korvel-agent-it", "b").value_or("?"), "2");
  EXPECT_EQ(store.Get("korvel-agent-admin-it", "a").value_or("?"), "3");
  ASSERT_TRUE(store.Delete("korvel-agent-it", "a"));
  EXPECT_EQ(store.Get("korvel-agent-admin-it", "a").value_or("?"), "3");
  ASSERT_TRUE(store.Delete("korvel-agent-it", "b"));
  ASSERT_TRUE(store.Delete("korvel-agent-admin-it", "a"));
}

// The process's stores pick the keyring, warn about nothing, leave no probe
// item behind and never create the fallback file; the agent identity store
// keeps its token there.
TEST_F(SecretServiceTest, ProcessStoresUseTheKeyring) {
  ASSERT_EQ(::setenv("KORVEL_CONFIG_DIR", (root_ / "etc").c_str(), 1), 0);
  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc" / "korvel.yaml") << "korvel:\n  central_address: central.test\n";
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto config_store = config::NewLocalFileConfigStore("korvel.yaml", factory);
  ASSERT_TRUE(config_store);
  std::shared_ptr<config::LocalConfigStore> config = std::move(*config_store);

  auto store = identity_store::NewStore(config, factory);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->SetTokenString("agent-7", "agent-token"));
  EXPECT_EQ(RunCommand("secret-tool lookup service korvel-agent username agent-7").output, "agent-token");
  auto second = identity_store::NewStore(config, factory);
  ASSERT_TRUE(second);
  auto token = (*second)->GetTokenString();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "agent-token");
  ASSERT_TRUE((*second)->DeleteTokenString("agent-7"));

  EXPECT_EQ(factory->handler->Count(), 0u);
  EXPECT_FALSE(fs::exists(fallback_path_));
  CommandResult probes = RunCommand("secret-tool search --all service __korvel_probe_service__");
  EXPECT_EQ(probes.output.find("label"), std::string::npos) << probes.output;
  ::unsetenv("KORVEL_CONFIG_DIR");
}

// A store keeps its collection between calls; changes that other programs
// make to the keyring in between are what its next calls see.
TEST_F(SecretServiceTest, KeptCollectionSeesChangesOfOtherPrograms) {
  SecretServiceStore store;
  ASSERT_TRUE(store.Set("korvel-agent-it", "shared", "ours"));
  ASSERT_EQ(
      RunCommand("echo -n theirs | secret-tool store --label=other service korvel-agent-it username shared").status, 0);
  EXPECT_EQ(store.Get("korvel-agent-it", "shared").value_or("?"), "theirs");
  ASSERT_EQ(RunCommand("secret-tool clear service korvel-agent-it username shared").status, 0);
  auto gone = store.Get("korvel-agent-it", "shared");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsSecretNotFound(gone.error())) << gone.error().Text();
  auto delete_gone = store.Delete("korvel-agent-it", "shared");
  ASSERT_FALSE(delete_gone);
  EXPECT_TRUE(IsSecretNotFound(delete_gone.error())) << delete_gone.error().Text();
  ASSERT_TRUE(store.Set("korvel-agent-it", "shared", "again"));
  EXPECT_EQ(RunCommand("secret-tool lookup service korvel-agent-it username shared").output, "again");
  ASSERT_TRUE(store.Delete("korvel-agent-it", "shared"));
}

// The keyring daemon restarts under a store that holds its session and
// collection: the next calls open them afresh and succeed. (Last of its
// suite: the daemon it leaves running is a new one.)
TEST_F(SecretServiceTest, RestartedDaemonIsReopened) {
  SecretServiceStore store(10s);
  ASSERT_TRUE(store.Set("korvel-agent-it", "restart", "before"));
  ASSERT_TRUE(RestartKeyringDaemon());
  auto got = store.Get("korvel-agent-it", "restart");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "before");
  ASSERT_TRUE(store.Set("korvel-agent-it", "restart", "after"));
  EXPECT_EQ(RunCommand("secret-tool lookup service korvel-agent-it username restart").output, "after");
  ASSERT_TRUE(store.Delete("korvel-agent-it", "restart"));
}

// --- a keyring that cannot serve ---

class KeyringUnavailableTest : public CredentialEnvironment {};

// The keyring's unlock prompt cannot be shown on a headless machine: the
// probe fails within its time limit and the process falls back, warning once.
TEST_F(KeyringUnavailableTest, LockedKeyringMeansTheFallbackFile) {
  {
    SecretServiceStore store;
    ASSERT_TRUE(store.Set("korvel-agent-it", "x", "before-lock")) << "is the keyring session running?";
  }
  CommandResult lock = RunCommand(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  ASSERT_EQ(lock.status, 0) << lock.output;

  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto first = credentials::NewStore(factory);
  auto second = credentials::NewStore(factory);
  ASSERT_TRUE(first && second);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*first)->Set("korvel-agent", "agent-1", "token-1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 5s) << "a refusing keyring is not waited for";
  EXPECT_EQ((*second)->Get("korvel-agent", "agent-1").value_or("?"), "token-1");

  EXPECT_EQ(FileMode(fallback_path_), 0600u);
  EXPECT_EQ(FileMode(fallback_path_.parent_path()), 0700u);
  auto records = factory->handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, credentials::kFallbackWarning);
  EXPECT_EQ(records[0].Text("path"), fallback_path_.string());
  EXPECT_FALSE(records[0].Text("error").empty());
  std::printf("probe error: %s\n", records[0].Text("error").c_str());
}

// A keyring that stops answering (its daemon stopped) fails the call when
// the time limit passes instead of hanging until D-Bus gives up; and a
// silent keyring never sends the process to the fallback file.
TEST_F(KeyringUnavailableTest, SilentKeyringFailsWithinTheTimeLimitAndIsNotReplaced) {
  StoppedKeyring stopped;
  ASSERT_TRUE(stopped.Stopped());

  SecretServiceStore store(1s);
  const auto start = std::chrono::steady_clock::now();
  auto probe =
      credentials::SelectBackendWithProbe(std::shared_ptr<SecretServiceStore>(&store, [](auto*) {}),
                                          std::make_shared<FileCredentialStore>(fallback_path_), fallback_path_);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(probe.fallback);
  EXPECT_EQ(probe.backend, nullptr);
  ASSERT_TRUE(probe.probe_error);
  EXPECT_TRUE(probe.probe_error->Is(ErrorCondition::kDeadlineExceeded)) << probe.probe_error->Text();
  EXPECT_EQ(probe.probe_error->Text().rfind(credentials::kKeyringSilent, 0), 0u) << probe.probe_error->Text();
  EXPECT_NE(probe.probe_error->Text().find("the secret service did not answer within 1s"), std::string::npos)
      << probe.probe_error->Text();
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 5s);
  EXPECT_FALSE(fs::exists(fallback_path_.parent_path()));
}

// A keyring stalled for a while (as when it shows an unlock prompt) is
// waited for: the process's stores store and read their tokens there once
// it answers, and the fallback file never appears.
TEST_F(KeyringUnavailableTest, StalledKeyringIsWaitedFor) {
  ASSERT_TRUE(RestartKeyringDaemon());  // unlocked again, whatever ran before
  SecretServiceStore store(20s);
  ASSERT_TRUE(store.Set("korvel-agent-it", "stalled", "before")) << "is the keyring session running?";
  for (const char* operation : {"get", "set"}) {
    SCOPED_TRACE(operation);
    StoppedKeyring stopped;
    ASSERT_TRUE(stopped.Stopped());
    std::jthread resume([&stopped](std::stop_token stop) { stopped.ContinueAfter(kStall, stop); });
    const auto start = std::chrono::steady_clock::now();
    if (std::string_view(operation) == "get") {
      auto got = store.Get("korvel-agent-it", "stalled");
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "before");
    } else {
      auto set = store.Set("korvel-agent-it", "stalled", "after");
      ASSERT_TRUE(set) << set.error().Text();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, kStall) << "the call waited for the keyring";
  }
  EXPECT_EQ(RunCommand("secret-tool lookup service korvel-agent-it username stalled").output, "after");
  ASSERT_TRUE(store.Delete("korvel-agent-it", "stalled"));
  EXPECT_FALSE(fs::exists(fallback_path_.parent_path()));
}

// Where the errors start, they say what kind they are.
TEST_F(KeyringUnavailableTest, ErrorsCarryTheirConditions) {
  ASSERT_TRUE(RestartKeyringDaemon());
  SecretServiceStore store(2s);
  auto missing = store.Get("korvel-agent-it", "never-stored");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCondition::kNotFound)) << missing.error().Text();

  CommandResult lock = RunCommand(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  ASSERT_EQ(lock.status, 0) << lock.output;
  SecretServiceStore fresh(2s);
  auto locked = fresh.Set("korvel-agent-it", "locked", "secret");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(ErrorCondition::kForbidden)) << locked.error().Text();
  ASSERT_TRUE(RestartKeyringDaemon());
}

// A collection that gets locked under a store that kept it open fails the
// store's calls as it fails those of a store that opens it now.
TEST_F(KeyringUnavailableTest, KeptCollectionThatGetsLockedFailsLikeAFreshOne) {
  ASSERT_TRUE(RestartKeyringDaemon());  // unlocked again, whatever ran before
  SecretServiceStore kept(2s);
  auto set = kept.Set("korvel-agent-it", "locked", "secret");
  ASSERT_TRUE(set) << set.error().Text();
  CommandResult lock = RunCommand(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  ASSERT_EQ(lock.status, 0) << lock.output;

  SecretServiceStore fresh(2s);
  auto fresh_get = fresh.Get("korvel-agent-it", "locked");
  ASSERT_FALSE(fresh_get);
  auto kept_get = kept.Get("korvel-agent-it", "locked");
  ASSERT_FALSE(kept_get) << "a locked collection gives no secret";
  EXPECT_EQ(kept_get.error().Text(), fresh_get.error().Text());
  auto kept_set = kept.Set("korvel-agent-it", "locked", "other");
  ASSERT_FALSE(kept_set);
  EXPECT_EQ(kept_set.error().Text(), fresh_get.error().Text());
  std::printf("locked collection: %s\n", kept_get.error().Text().c_str());
}

// --- no session bus at all ---

class NoSessionBusTest : public CredentialEnvironment {
 protected:
  void SetUp() override {
    CredentialEnvironment::SetUp();
    // Nothing may lead GLib to a bus: no address, no runtime directory
    // with a bus socket, no display to autolaunch one for.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    fs::create_directories(root_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
};

TEST_F(NoSessionBusTest, StoresFallBackAndWarnOnce) {
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto first = credentials::NewStore(factory);
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(fallback_path_.parent_path())) << "construction writes nothing";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*first)->Set("korvel-agent", "agent-1", "token-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no bus is no wait";
  EXPECT_EQ(FileMode(fallback_path_.parent_path()), 0700u);
  EXPECT_EQ(FileMode(fallback_path_), 0600u);

  auto second = credentials::NewStore(factory);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Get("korvel-agent", "agent-1").value_or("?"), "token-1");
  ASSERT_TRUE((*second)->Delete("korvel-agent", "agent-1"));

  auto records = factory->handler->Records();
  ASSERT_EQ(records.size(), 1u) << "the fallback warning is logged once per process";
  EXPECT_EQ(records[0].message, credentials::kFallbackWarning);
  EXPECT_EQ(records[0].LoggerName(), "credentials");
  EXPECT_EQ(records[0].Text("path"), fallback_path_.string());
  std::printf("probe error: %s\n", records[0].Text("error").c_str());

  SecretServiceStore keyring(2s);
  auto unreachable = keyring.Get("korvel-agent", "agent-1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Is(ErrorCondition::kUnavailable)) << unreachable.error().Text();
}

// --- a session bus where nobody owns the Secret Service's name ---

class NoSecretServiceTest : public CredentialEnvironment {};

// The fallback file serves, and the keyring is not started by D-Bus
// activation behind the agent's back (a daemon started so would sit locked
// with nobody to answer its prompt).
TEST_F(NoSecretServiceTest, UnownedNameMeansTheFallbackWithoutStartingAService) {
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto store = credentials::NewStore(factory);
  ASSERT_TRUE(store);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*store)->Set("korvel-agent", "agent-1", "token-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ((*store)->Get("korvel-agent", "agent-1").value_or("?"), "token-1");
  EXPECT_EQ(FileMode(fallback_path_), 0600u);
  auto records = factory->handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, credentials::kFallbackWarning);
  EXPECT_NE(records[0].Text("error").find("nobody owns the name org.freedesktop.secrets"), std::string::npos)
      << records[0].Text("error");
  EXPECT_EQ(SecretServiceDaemon(), -1) << "nobody owns the name afterwards either";

  SecretServiceStore keyring(2s);
  auto unowned = keyring.Get("korvel-agent", "agent-1");
  ASSERT_FALSE(unowned);
  EXPECT_TRUE(unowned.error().Is(ErrorCondition::kUnavailable)) << unowned.error().Text();
}

}  // namespace
}  // namespace korvel::identity
