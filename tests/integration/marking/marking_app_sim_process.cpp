/*
 * Runs the simulator as a child process whose standard output is a pipe, and reads that pipe line
 * by line against a deadline. Start forks, hands the pid and the read end to the object, then
 * takes the first line through NextLine, so callers see only what follows it.
 */
#include "marking_app_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::testing {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<MarkingAppSimProcess>> MarkingAppSimProcess::Start(const std::vector<std::string>& args,
                                                                          std::chrono::seconds timeout) {
  std::unique_ptr<MarkingAppSimProcess> sim(new MarkingAppSimProcess());
  int out[2];
  // Close-on-exec keeps both pipe ends out of the executed program; the copy dup2 makes lacks the
  // flag and survives as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  std::vector<std::string> argv_text{KORVEL_MARKING_APP_SIM_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // From here the object owns child and pipe, so a failed return below cleans up through the
  // destructor.
  sim->pid_ = pid;
  sim->out_fd_ = out[0];
  // If execv fails, the child exits and the pipe closes, which ends this wait early with
  // kUnavailable.
  auto line = sim->NextLine(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!line) return Fail(line.error());
  if (*line != "ready") return Failf("unexpected first line of marking-app-sim: {}", *line);
  return sim;
}

MarkingAppSimProcess::~MarkingAppSimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

Result<std::string> MarkingAppSimProcess::NextLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(ErrorCondition::kDeadlineExceeded, "no line from marking-app-sim in time");
    pollfd pfd{out_fd_, POLLIN, 0};
    // A timeout and an interrupted poll both loop back to the deadline check.
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    // Reading single bytes leaves whatever follows the line break in the pipe for the next call.
    const ssize_t n = ::read(out_fd_, &c, 1);
    if (n <= 0) return Fail(ErrorCondition::kUnavailable, "marking-app-sim closed its output");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace korvel::testing
