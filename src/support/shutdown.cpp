#include "support/shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "core/mutex.h"
#include "logging/logger.h"
#include "util/file_utils.h"

namespace korvel::shutdown {
namespace {

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};

// Write end of the self-pipe, read by the signal handler.
std::atomic<int> g_signal_pipe_write{-1};

extern "C" void OnShutdownSignal(int signo) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // A full pipe already holds a pending wake-up, so a failed write loses
    // nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// Routes SIGINT and SIGTERM to every observing Observer. A handler is
// process-wide, so the handlers are installed while at least one observer
// watches and the earlier handling is restored when the last one stops.
// The handler writes to a self-pipe that is created once and never
// closed, so a signal racing with the restore cannot write to a reused
// descriptor. Any observer's signal task may read the pipe; whoever does
// wakes all observers.
class SignalRelay {
 public:
  struct Subscriber {
    const void* owner;
    std::atomic<bool>* signalled;
    int wake_fd;
  };

  static SignalRelay& Instance() {
    // Never destroyed: observers may still unsubscribe during static
    // destruction.
    static SignalRelay* relay = new SignalRelay();
    return *relay;
  }

  // Returns the read end of the self-pipe.
  Result<int> Subscribe(Subscriber subscriber) {
    MutexLock lock(mu_);
    if (read_fd_ < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::FromErrno(errno, "create signal pipe"));
      read_fd_ = fds[0];
      g_signal_pipe_write.store(fds[1]);
    }
    if (subscribers_.empty()) {
      // Signals from an earlier observation must not stop this one.
      DrainLocked();
      struct sigaction action = {};
      action.sa_handler = &OnShutdownSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (::sigaction(kSignals[i], &action, &saved_[i]) != 0) {
          const int err = errno;
          for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &saved_[j], nullptr);
          return Fail(Error::FromErrno(err, "install signal handler"));
        }
      }
    }
    subscribers_.push_back(subscriber);
    return read_fd_;
  }

  void Unsubscribe(const void* owner) {
    MutexLock lock(mu_);
    std::erase_if(subscribers_, [owner](const Subscriber& s) { return s.owner == owner; });
    if (subscribers_.empty()) {
      for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }

  // Empties the pipe; true if a signal had arrived.
  bool Drain() {
    MutexLock lock(mu_);
    return DrainLocked();
  }

  void Broadcast() {
    MutexLock lock(mu_);
    BroadcastLocked();
  }

  // A signal taken by the SignalOwner; false when no observer watches.
  bool Deliver() {
    MutexLock lock(mu_);
    if (subscribers_.empty()) return false;
    BroadcastLocked();
    return true;
  }

 private:
  SignalRelay() = default;

  void BroadcastLocked() KORVEL_REQUIRES(mu_) {
    for (const Subscriber& s : subscribers_) {
      s.signalled->store(true);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(s.wake_fd, &one, sizeof one);
    }
  }

  bool DrainLocked() KORVEL_REQUIRES(mu_) {
    bool any = false;
    std::array<unsigned char, 64> buf{};
    while (::read(read_fd_, buf.data(), buf.size()) > 0) any = true;
    return any;
  }

  Mutex mu_;
  int read_fd_ KORVEL_GUARDED_BY(mu_) = -1;
  std::vector<Subscriber> subscribers_ KORVEL_GUARDED_BY(mu_);
  std::array<struct sigaction, kSignals.size()> saved_ KORVEL_GUARDED_BY(mu_){};
};

std::atomic<bool> g_signal_owner_active{false};

sigset_t ShutdownSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// What the signal would have done had nobody taken it: end the process
// (unless its disposition was set to ignore). Only this thread unblocks it.
void ActAsDefault(int signo) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

std::string MarkerPath(std::string_view app) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return dir + "/" + std::string(app) + ".shutdown";
}

// Creates or truncates the marker. It usually lives in a world-writable
// directory, so a link or a FIFO planted under its name must not redirect
// or block the write.
Result<> WriteMarker(const std::string& path) {
  auto file = util::OpenPrivateFileForRewrite(path, /*ours_only=*/false);
  if (!file) return Fail(file.error());
  return file->Close(path);
}

}  // namespace

Observer::Observer(std::string_view app, ObserverOptions options)
    : shutdown_file_(MarkerPath(app)), options_(options) {}

Observer::~Observer() {
  Close();
  // Join before the wake descriptor goes away.
  signal_task_ = {};
  marker_task_ = {};
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<> Observer::Observe() {
  MutexLock lock(mu_);
  if (closed_.load()) return Fail("shutdown observer is closed");
  if (observing_) return Fail("shutdown observer is already observing");

  ClearShutdownFile();

  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Fail(Error::FromErrno(errno, "create shutdown wake-up"));
  }
  auto signal_fd = SignalRelay::Instance().Subscribe({this, &signalled_, wake_fd_});
  if (!signal_fd) return FailWrap(signal_fd.error(), "watch shutdown signals");
  observing_ = true;

  signal_task_ = std::jthread([this, fd = *signal_fd] { SignalTask(fd); });
  marker_task_ = std::jthread([this] { MarkerTask(); });
  return Ok();
}

bool Observer::Wait(std::stop_token stop) {
  MutexLock lock(mu_);
  return done_cv_.wait(lock, stop, [this] {
    mu_.AssertHeld();  // the wait calls its predicate with the lock held
    return done_;
  });
}

bool Observer::WaitFor(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  return done_cv_.wait_for(lock, timeout, [this] {
    mu_.AssertHeld();  // the wait calls its predicate with the lock held
    return done_;
  });
}

bool Observer::Done() const {
  MutexLock lock(mu_);
  return done_;
}

void Observer::Stop() const {
  if (auto written = WriteMarker(shutdown_file_); !written) {
    logging::Default().Error("Failed to write shutdown file", logging::String("file", shutdown_file_),
                             logging::Err(written.error()));
  }
}

void Observer::Close() {
  if (closed_.exchange(true)) return;
  {
    MutexLock lock(mu_);
    if (observing_) SignalRelay::Instance().Unsubscribe(this);
    done_ = true;
  }
  quit_.request_stop();
  done_cv_.notify_all();
}

void Observer::SignalTask(int signal_fd) {
  // Without a SignalOwner a signal goes to any thread that does not block
  // it and runs the relay's handler there; this thread never blocks them,
  // whatever mask it inherited. With an owner they stay blocked everywhere
  // and reach the relay through the owner's thread.
  if (!g_signal_owner_active.load()) {
    const sigset_t set = ShutdownSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

  const std::stop_token quit = quit_.get_token();
  std::stop_callback wake_on_quit(quit, [this] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  });
  std::array<pollfd, 2> fds = {pollfd{signal_fd, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  while (!quit.stop_requested()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      logging::Default().Error("Failed to wait for shutdown signals", logging::Err(Error::FromErrno(errno, "poll")));
      return;
    }
    if ((fds[0].revents & POLLIN) != 0 && SignalRelay::Instance().Drain()) SignalRelay::Instance().Broadcast();
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (signalled_.load()) {
      Close();
      return;
    }
  }
}

void Observer::MarkerTask() {
  const std::stop_token quit = quit_.get_token();
  std::mutex mu;
  std::condition_variable_any tick;
  std::unique_lock lock(mu);
  while (true) {
    // Only quit ends the wait early; the predicate never holds.
    tick.wait_for(lock, quit, options_.poll_interval, [] { return false; });
    if (quit.stop_requested()) return;
    if (HasShutdownFile()) {
      ClearShutdownFile();
      Close();
      return;
    }
  }
}

bool Observer::HasShutdownFile() {
  struct stat st = {};
  if (::lstat(shutdown_file_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logging::Default().Error("Failed to check shutdown file", logging::String("file", shutdown_file_),
                               logging::Err(Error::FromErrno(errno, "stat " + shutdown_file_)));
    }
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    if (!warned_foreign_marker_.exchange(true)) {
      logging::Default().Warn("Ignoring shutdown file of another user", logging::String("file", shutdown_file_),
                              logging::Uint("uid", st.st_uid));
    }
    return false;
  }
  return true;
}

void Observer::ClearShutdownFile() const {
  if (::unlink(shutdown_file_.c_str()) != 0 && errno != ENOENT) {
    logging::Default().Error("Failed to clear shutdown file", logging::String("file", shutdown_file_),
                             logging::Err(Error::FromErrno(errno, "remove " + shutdown_file_)));
  }
}

Result<std::unique_ptr<SignalOwner>> SignalOwner::Start() {
  if (g_signal_owner_active.load()) return Fail("signals already have an owner");
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return Fail(Error::FromErrno(errno, "ignore SIGPIPE"));
  const sigset_t set = ShutdownSignalSet();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Fail(Error::FromErrno(err, "block shutdown signals"));
  }
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return Fail(Error::FromErrno(errno, "create signal descriptor"));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(signal_fd);
    return Fail(Error::FromErrno(err, "create signal owner wake-up"));
  }
  // Not make_unique: the constructor is private.
  return std::unique_ptr<SignalOwner>(new SignalOwner(signal_fd, wake_fd));
}

SignalOwner::SignalOwner(int signal_fd, int wake_fd) : signal_fd_(signal_fd), wake_fd_(wake_fd) {
  g_signal_owner_active.store(true);
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SignalOwner::~SignalOwner() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_ = {};
  g_signal_owner_active.store(false);
  ::close(signal_fd_);
  ::close(wake_fd_);
}

bool SignalOwner::Active() { return g_signal_owner_active.load(); }

void SignalOwner::Run(std::stop_token stop) {
  std::array<pollfd, 2> fds = {pollfd{signal_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      logging::Default().Error("Failed to wait for shutdown signals", logging::Err(Error::FromErrno(errno, "poll")));
      return;
    }
    signalfd_siginfo info = {};
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signo = static_cast<int>(info.ssi_signo);
      if (!SignalRelay::Instance().Deliver()) ActAsDefault(signo);
    }
  }
}

Result<> RunStopCommand(std::ostream& out) {
  Observer(kAgentApp).Stop();
  out << "Stop signal sent to Korvel\n";
  out.flush();
  if (!out) return Fail("could not write to standard output");
  return Ok();
}

}  // namespace korvel::shutdown
