// The process-wide signal set-up with library threads running: a GDBus
// worker of libsecret on a private session bus and a libcurl transfer to a
// server that never answers. A program of its own, because the owner must
// be set up before any thread of the process exists (as main does).
#include <curl/curl.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/shutdown.h"
#include "test_support/env.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace korvel::shutdown {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 10s;

class SignalOwnerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto owner = SignalOwner::Start();
    ASSERT_TRUE(owner) << owner.error().Text();
    owner_ = std::move(*owner);
  }
  void TearDown() override { owner_.reset(); }

 private:
  std::unique_ptr<SignalOwner> owner_;
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const kOwnerEnvironment =
    ::testing::AddGlobalTestEnvironment(new SignalOwnerEnvironment);

// A private dbus-daemon without service activation (no keyring daemon is
// started behind the test's back); its address is read from its first
// output line. The child gets the default signal handling back, as any
// child of the agent must.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--print-address=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A loopback port whose connections are queued and never answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A transfer on a thread of its own that hangs until the stop; started
// reports the first progress call, made once the transfer is under way.
struct CurlTransfer {
  std::promise<void> started;
  std::stop_token stop;
  bool reported = false;

  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    if (!transfer->reported) {
      transfer->reported = true;
      transfer->started.set_value();
    }
    return transfer->stop.stop_requested() ? 1 : 0;
  }
};

// Threads of this process that do not block both SIGINT and SIGTERM, and
// the names of all threads.
struct ThreadMasks {
  std::vector<std::string> unblocked;
  std::vector<std::string> names;
};

ThreadMasks ReadThreadMasks() {
  ThreadMasks masks;
  const std::uint64_t want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    masks.names.push_back(name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & want) != want) masks.unblocked.push_back(name);
    }
  }
  return masks;
}

TEST(SignalOwnerTest, SigtermWhileLibraryThreadsRunEndsTheObservation) {
  korvel::testing::TempDir dir("korvel-signal-owner");
  korvel::testing::ScopedEnv env;
  env.Set("TMPDIR", dir.str());

  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  // Nobody owns the Secret Service name on this bus; the call still opens
  // the bus connection and with it GDBus's worker thread.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);

  SilentServer server;
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CurlTransfer transfer;
  auto started = transfer.started.get_future();
  std::jthread curl_thread([&transfer, port = server.port()](std::stop_token stop) {
    transfer.stop = stop;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    const std::string url = "http://localhost:" + std::to_string(port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });
  ASSERT_EQ(started.wait_for(kDeadline), std::future_status::ready);

  Observer observer("app");  // marker polling far slower than the test
  ASSERT_TRUE(observer.Observe());

  const ThreadMasks masks = ReadThreadMasks();
  EXPECT_NE(std::find(masks.names.begin(), masks.names.end(), "gdbus"), masks.names.end()) << "no GDBus worker thread";
  EXPECT_GE(masks.names.size(), 5u);  // main, owner, two observer tasks, curl, GLib's
  EXPECT_TRUE(masks.unblocked.empty()) << "a thread takes signals: " << masks.unblocked.front();

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(observer.WaitFor(kDeadline));

  curl_thread = {};
  curl_global_cleanup();
  if (service != nullptr) g_object_unref(service);
}

TEST(SignalOwnerDeathTest, SignalWithoutObserverEndsTheProcessAsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  korvel::testing::TempDir dir("korvel-signal-owner");
  korvel::testing::ScopedEnv env;
  env.Set("TMPDIR", dir.str());
  {
    // Closed observers do not keep the signal.
    Observer observer("app");
    ASSERT_TRUE(observer.Observe());
    observer.Close();
  }
  EXPECT_EXIT(
      {
        ::kill(::getpid(), SIGTERM);
        while (true) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalOwnerTest, SigpipeIsIgnoredAndASecondOwnerRefused) {
  struct sigaction current = {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  EXPECT_TRUE(SignalOwner::Active());
  auto second = SignalOwner::Start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "signals already have an owner");
}

}  // namespace
}  // namespace korvel::shutdown
