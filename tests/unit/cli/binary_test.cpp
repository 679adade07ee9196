// Runs the built korvel binary as a child process, with its standard output
// a pipe and, for the colour check, inside a tmux pane.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using korvel::testing::ProcessOutcome;
using korvel::testing::RunProcess;
using korvel::testing::TempDir;
using Child = ProcessOutcome;

// Runs argv with exactly `env` in `cwd`; gives up (and kills the child) after
// `limit`.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  return RunProcess(argv, {.env = env, .cwd = cwd, .limit = limit});
}

class KorvelBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // A clean environment: no configuration, no NO_COLOR, a colour-capable TERM.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + dir_.str(),
            "KORVEL_CONFIG_DIR=" + dir_.str(), "KORVEL_LOG_DIR=" + dir_.str(), "TERM=xterm-256color"};
  }

  Child Korvel(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(KORVEL_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(), dir_.path());
  }

  TempDir dir_{"korvel-cli-test"};
};

TEST_F(KorvelBinaryTest, HelpThroughAPipeHasNoEscapeSequences) {
  for (const char* arg : {"--help", "help"}) {
    SCOPED_TRACE(arg);
    Child c = Korvel({arg});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out.find('\x1b'), std::string::npos);
  }
  Child root = Korvel({"--help"});
  EXPECT_EQ(root.out.rfind("\nkorvel [flags]\nThe Korvel Agent to manage jobs for IoT devices\n", 0), 0u);
  EXPECT_NE(root.out.find("\nrun ......... Start up and run Korvel\n"), std::string::npos);
}

TEST_F(KorvelBinaryTest, ExitStatusAndStreamsOfTheDescribedCases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_err;
  };
  const Case cases[] = {
      {"help run", {"help", "run"}, 0, ""},
      {"help nosuch", {"help", "nosuch"}, 0, "Unknown command: nosuch\n"},
      {"admin-import without argument",
       {"admin-import"},
       1,
       "Error: missing required argument(s): expected 1, got 0\n\n"
       "Usage: korvel admin-import <file-name> [flags]\n"
       "Example: korvel admin-import ./admin.token\n\n"},
      {"admin-only command without admin",
       {"app-register", "a", "b"},
       1,
       "Error: unknown command \"app-register\" for \"korvel\"\n"},
      {"bogus", {"bogus"}, 1, "Error: unknown command \"bogus\" for \"korvel\"\n"},
      {"run --bogus", {"run", "--bogus"}, 1, "Error: unknown flag: --bogus\n"},
      {"control", {"control"}, 1, "Error: required flag(s) \"name\", \"payload\", \"type\" not set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = Korvel(c.args);
    EXPECT_EQ(child.status, c.want_status);
    EXPECT_EQ(child.err, c.want_err);
    if (c.want_status != 0) {
      EXPECT_EQ(child.out, "");
    }
  }
  EXPECT_EQ(Korvel({"help", "run"}).out.rfind("\nrun [flags]\nStart up and run Korvel\n", 0), 0u);
}

// A session bus that takes connections and never answers, as a keyring
// daemon stopped behind its socket does.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
    if (!ok) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string Address() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The admin-only commands' condition reads the keyring; the commands whose
// outcome does not depend on it must not wait for a keyring that is stuck.
TEST_F(KorvelBinaryTest, CommandsThatNeedNoAdminAnswerDoNotWaitForASilentKeyring) {
  SilentBus bus(dir_ / "bus");
  ASSERT_TRUE(bus.ok());
  std::vector<std::string> env = Env();
  env.push_back(bus.Address());
  env.push_back("TMPDIR=" + dir_.str());  // where stop leaves its marker
  // run is left out: its identity boot reads the keyring for its own
  // tokens (the tree test shows that it does not ask the admin condition).
  const std::vector<std::vector<std::string>> command_lines = {{"version"}, {"sbom", "--short"}, {"stop"}};
  auto timed = [&](const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<std::string> argv{std::string(KORVEL_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    Child child = Spawn(argv, env, dir_.path(), limit);
    return std::pair{child, std::chrono::steady_clock::now() - start};
  };
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::vector<milliseconds> without_admin;
  for (const auto& args : command_lines) without_admin.push_back(duration_cast<milliseconds>(timed(args, 30s).second));

  std::FILE* f = std::fopen((dir_ / "korvel.yaml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("korvel:\n  subject: agent-a\n  admin_subject: admin-a\n  central_address: central.example\n", f);
  std::fclose(f);
  for (std::size_t i = 0; i < command_lines.size(); ++i) {
    SCOPED_TRACE(command_lines[i][0]);
    auto [child, took] = timed(command_lines[i], 30s);
    EXPECT_NE(child.status, -1) << "killed at the limit";
    const auto ms = duration_cast<milliseconds>(took);
    std::printf("%s: %lld ms with a configured admin and a silent keyring, %lld ms without an admin\n",
                command_lines[i][0].c_str(), static_cast<long long>(ms.count()),
                static_cast<long long>(without_admin[i].count()));
    // Generous for a loaded machine; the keyring wait it guards against
    // lasts seconds.
    EXPECT_LT(ms, without_admin[i] + 1500ms);
  }
  // The fixture really stalls the check: help, which lists the admin-only
  // commands, has to ask it.
  auto [help, help_took] = timed({"--help"}, 2s);
  EXPECT_GE(help_took, 1s) << "the silent keyring answered";
}

fs::path FindTmux() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "tmux";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

class KorvelTerminalTest : public KorvelBinaryTest {
 protected:
  void SetUp() override {
    KorvelBinaryTest::SetUp();
    tmux_ = FindTmux();
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
  }

  Child Tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tmux_.string(), "-S", (dir_ / "tmux.sock").string(), "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(), dir_.path());
  }

  // Runs `korvel --help` in a fresh tmux pane and returns the pane's screen
  // with its colour codes.
  std::string HelpScreen() {
    // The pane signals the test when korvel has finished, then stays open
    // (cat waits on the pane's terminal) so that its screen can be read.
    const std::string socket = (dir_ / "tmux.sock").string();
    const std::string pane_command = "env -u NO_COLOR " + std::string(KORVEL_BINARY) + " --help; " + tmux_.string() +
                                     " -S " + socket + " wait-for -S korvel-done; exec cat";
    Child started = Tmux({"new-session", "-d", "-x", "160", "-y", "60", "-c", dir_.str(), pane_command});
    EXPECT_EQ(started.status, 0) << started.err;
    Child waited = Tmux({"wait-for", "korvel-done"});
    Child captured = Tmux({"capture-pane", "-p", "-e", "-S", "0", "-E", "59"});
    Tmux({"kill-server"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(captured.status, 0) << captured.err;
    return captured.out;
  }

  fs::path tmux_;
};

TEST_F(KorvelTerminalTest, HelpInATerminalIsColoured) {
  const std::string screen = HelpScreen();
  EXPECT_NE(screen.find("\x1b[36mkorvel [flags]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[33mkorvel --config korvel.yaml"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[36mrun ......... "), std::string::npos) << screen;
  EXPECT_NE(screen.find("The Korvel Agent to manage jobs for IoT devices"), std::string::npos);
}

TEST_F(KorvelTerminalTest, NoColorFromTheEnvFileTurnsColoursOff) {
  // .env is loaded before the colour rule is first asked.
  std::FILE* env = std::fopen((dir_ / ".env").c_str(), "w");
  ASSERT_NE(env, nullptr);
  std::fputs("NO_COLOR=1\n", env);
  std::fclose(env);
  const std::string screen = HelpScreen();
  EXPECT_NE(screen.find("korvel [flags]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[36m"), std::string::npos) << screen;
}

TEST_F(KorvelBinaryTest, MalformedEnvFilesDoNotStopTheProgram) {
  for (const char* name : {".env", ".env.local"}) {
    std::FILE* f = std::fopen((dir_ / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a pair\n=novalue\n'unterminated=\"x\nexport\n\x01\x02\n", f);
    std::fclose(f);
  }
  Child c = Korvel({"--help"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  EXPECT_NE(c.out.find("Commands:"), std::string::npos);
}

}  // namespace
