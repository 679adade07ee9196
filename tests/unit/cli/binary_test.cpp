// Runs the built korvel binary as a child process, with its standard output
// a pipe and, for the colour check, inside a tmux pane.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Child {
  int status = -1;  // exit status, -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs argv with exactly `env` in `cwd`; gives up (and kills the child) after
// `limit`.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& cwd, std::chrono::seconds limit = std::chrono::seconds(30)) {
  Child child;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return child;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&child.out, &child.err};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (timed_out) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!timed_out && WIFEXITED(wstatus)) child.status = WEXITSTATUS(wstatus);
  return child;
}

class KorvelBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A clean environment: no configuration, no NO_COLOR, a colour-capable TERM.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + dir_.string(), "KORVEL_CONFIG_DIR=" + dir_.string(),
            "KORVEL_LOG_DIR=" + dir_.string(), "TERM=xterm-256color"};
  }

  Child Korvel(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(KORVEL_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(), dir_);
  }

  fs::path dir_;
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
  EXPECT_EQ(root.out.rfind("\nkorvel [flags]\nThe Korvel Agent to manage jobs for IoT devices\n", 0),
            0u);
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
      {"admin-only command without admin", {"app-register", "a", "b"}, 1,
       "Error: unknown command \"app-register\" for \"korvel\"\n"},
      {"bogus", {"bogus"}, 1, "Error: unknown command \"bogus\" for \"korvel\"\n"},
      {"run --bogus", {"run", "--bogus"}, 1, "Error: unknown flag: --bogus\n"},
      {"control", {"control"}, 1,
       "Error: required flag(s) \"name\", \"payload\", \"type\" not set\n"},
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
    std::vector<std::string> argv{tmux_.string(), "-S", (dir_ / "tmux.sock").string(), "-f",
                                  "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(), dir_);
  }

  // Runs `korvel --help` in a fresh tmux pane and returns the pane's screen
  // with its colour codes.
  std::string HelpScreen() {
    // The pane signals the test when korvel has finished, then stays open
    // (cat waits on the pane's terminal) so that its screen can be read.
    const std::string socket = (dir_ / "tmux.sock").string();
    const std::string pane_command = "env -u NO_COLOR " + std::string(KORVEL_BINARY) +
                                     " --help; " + tmux_.string() + " -S " + socket +
                                     " wait-for -S korvel-done; exec cat";
    Child started = Tmux({"new-session", "-d", "-x", "160", "-y", "60", "-c", dir_.string(),
                          pane_command});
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
