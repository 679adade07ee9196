/*
 * Runs a child process with its output piped to a reader thread, and lets a test wait for text in
 * that output or for the exit. The reader appends to output_ under mu_ and notifies changed_, on
 * which both output waits sleep. WaitExit waits on the pidfd, reaps the child and joins the
 * reader, so the reader has finished by the time a status is returned.
 */
#include "test_support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::testing {

std::unique_ptr<BackgroundProcess> BackgroundProcess::Start(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& env,
                                                            const std::filesystem::path& cwd) {
  int out[2];
  // O_CLOEXEC keeps both original pipe ends out of the child, while the dup2 copies on its
  // standard output and error survive exec. The parent must also close out[1], or the reader would
  // never see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto process = std::unique_ptr<BackgroundProcess>(new BackgroundProcess);
  const int rc = ::posix_spawn(&process->pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return nullptr;
  }
  process->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, process->pid_, 0));
  // The raw pointer stays valid because the object lives on the heap and reader_ is its last
  // member: it is joined before the mutex and text it uses are destroyed.
  process->reader_ = std::jthread([p = process.get(), fd = out[0]] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(p->mu_);
      p->output_.append(buffer, static_cast<std::size_t>(n));
      p->changed_.notify_all();
    }
    ::close(fd);
  });
  return process;
}

BackgroundProcess::~BackgroundProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)WaitExit(std::chrono::seconds(10));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The whole text is searched each time, so a match split over two reads is found, and so is one
  // that arrived before the call.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

bool BackgroundProcess::WaitForOutputCount(const std::string& text, std::size_t count,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    // Matches do not overlap: "aaaa" holds "aa" twice, at 0 and 2.
    for (std::size_t at = output_.find(text); at != std::string::npos && n < count;
         at = output_.find(text, at + text.size())) {
      ++n;
    }
    return n >= count;
  });
}

std::string BackgroundProcess::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

void BackgroundProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> BackgroundProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls get the stored status.
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  // The pidfd turns readable when the child ends, so the waitpid below does not block.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // The pipe closes with the process; the reader then has everything.
  reader_.join();
  return status_;
}

}  // namespace korvel::testing
