// Shutdown observer: reports one stop event when the process receives
// SIGINT or SIGTERM, or when another process of the same application asks
// it to stop by writing the marker file "<TMPDIR>/<app>.shutdown".
// The owner calls Observe once and waits; Close, Wait and Done may be called
// from any thread. The observer owns its two tasks and joins them when
// destroyed. The stop command body lives here too: it writes the marker.
// SignalOwner is the process's one taker of SIGINT and SIGTERM, which feeds
// the observers; main sets it up before any other thread exists.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/mutex.h"

namespace korvel::shutdown {

// The application name of the agent: its marker is "korvel-agent.shutdown".
inline constexpr std::string_view kAgentApp = "korvel-agent";

struct ObserverOptions {
  // How often the marker file is looked for.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(2);
};

class Observer {
 public:
  // Computes the marker path from TMPDIR as it is now ("/tmp" when unset or
  // empty). Watches nothing yet.
  explicit Observer(std::string_view app, ObserverOptions options = {});
  ~Observer();

  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  const std::string& ShutdownFileName() const { return shutdown_file_; }

  // Starts watching: removes a marker left from earlier (a stop requested
  // while nothing was running does not count), takes over SIGINT and SIGTERM
  // so that they no longer end the process by themselves, and starts the
  // signal and marker tasks. Fails if the signals cannot be taken over, or
  // when called a second time or after Close.
  Result<> Observe();

  // Blocks until the stop event; false if stop was requested first.
  bool Wait(std::stop_token stop = {});
  // As Wait, giving up after timeout; true when the stop event came.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // True once the stop event has happened.
  bool Done() const;

  // Asks a running observer of the same application to stop by writing an
  // empty marker file (mode 0600). Failures are logged, not returned.
  void Stop() const;

  // Ends the observation, once: SIGINT and SIGTERM get back their earlier
  // handling, the tasks are told to end and the stop event happens. Safe
  // from any thread, including the observer's own tasks.
  void Close();

 private:
  void SignalTask(int signal_fd);
  void MarkerTask();
  // A marker of another (non-root) user does not count: with the default
  // TMPDIR anybody could otherwise stop the agent.
  bool HasShutdownFile();
  void ClearShutdownFile() const;

  const std::string shutdown_file_;
  const ObserverOptions options_;

  mutable Mutex mu_;
  std::condition_variable_any done_cv_;
  bool done_ KORVEL_GUARDED_BY(mu_) = false;
  bool observing_ KORVEL_GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> signalled_{false};
  std::atomic<bool> warned_foreign_marker_{false};
  // Wakes the signal task when the observer closes.
  int wake_fd_ = -1;
  // Ends both tasks.
  std::stop_source quit_;
  // Last members: joined before anything the tasks use is destroyed.
  std::jthread signal_task_;
  std::jthread marker_task_;
};

// The process-wide signal set-up. Start, called by main before any other
// thread exists: SIGPIPE is ignored (a socket closed by a printer or a
// broker gives EPIPE instead of ending the process), and SIGINT and SIGTERM
// are blocked in the calling thread, so that every thread started later,
// those of libcurl, GLib and the MQTT client included, inherits the block
// and no library thread ever runs a handler or takes one of them. One
// owned thread takes them (signalfd) and hands each to the observers that
// watch; while none watches, the signal ends the process as it would by
// default. A child process the agent starts must get an empty signal mask
// and the default SIGPIPE back (posix_spawnattr_setsigmask/-setsigdefault).
// One instance per process; destroying it stops and joins the thread
// (the signals stay blocked: a signal then waits unseen until exit).
class SignalOwner {
 public:
  static Result<std::unique_ptr<SignalOwner>> Start();
  ~SignalOwner();

  SignalOwner(const SignalOwner&) = delete;
  SignalOwner& operator=(const SignalOwner&) = delete;

  // True while an owner's thread runs in this process.
  static bool Active();

 private:
  SignalOwner(int signal_fd, int wake_fd);
  void Run(std::stop_token stop);

  int signal_fd_;
  int wake_fd_;
  // Last member: joined before the descriptors close.
  std::jthread thread_;
};

// Body of the "stop" command: asks the agent's observer to stop and tells
// the user so, whether or not the marker could be written (a failure only
// shows in the log). Returns an error only when out cannot be written.
Result<> RunStopCommand(std::ostream& out);

}  // namespace korvel::shutdown
