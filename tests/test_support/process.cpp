/*
 * Starts children in two ways and collects what they write through pipes until end of file or a
 * deadline. RunProcess spawns a program and polls its output and error together; RunInChild forks
 * and reads one answer. Both close the parent's copy of the write ends before reading, since end
 * of file comes only once every copy is closed, and both kill a late child and then reap it. The
 * thread helpers count entries in /proc for leak checks: baseline first, then the work, then the
 * wait to settle.
 */
#include "test_support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace korvel::testing {
namespace {

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

ProcessOutcome RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessOutcome run;
  if (argv.empty()) return run;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((options.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // A pipe that was never made keeps its -1 entries, which CloseAll skips, so this cleanup
    // serves a failure at any of the three calls.
    CloseAll({in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The duplicates made by dup2 do not carry close-on-exec, so the child keeps its standard
  // streams while the original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  CloseAll({in_pipe[0], out_pipe[1], err_pipe[1]});
  if (rc != 0) {
    CloseAll({in_pipe[1], out_pipe[0], err_pipe[0]});
    return run;
  }
  if (options.input) {
    // The input is short; a full pipe cannot block the writer here.
    if (!options.input->empty()) (void)!::write(in_pipe[1], options.input->data(), options.input->size());
    ::close(in_pipe[1]);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than 1 ms left already counts as timed out.
    // The test also keeps negative values from poll, which would take them as no limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot watch the child any more: kill it rather than wait on it unbounded
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Not only POLLIN leads to a read: a hang-up without data shows as a read of 0, which ends
      // the stream below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps -1, and so does one past the deadline, even if it managed to
  // exit just before the kill.
  if (!timed_out && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

int ThreadCount() {
  int n = 0;
  // Each thread has a numbered entry here; the dot test leaves out "." and "..". If the directory
  // cannot be opened the count is 0.
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

bool ThreadsSettleAtMost(int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

ChildAnswer RunInChild(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  ChildAnswer answer;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    answer.text = "<no pipe>";
    return answer;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    // A long answer may take several writes. The child then leaves through _exit, so exit handlers
    // and stdio buffers copied from the parent are not run or flushed a second time.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    answer.text = "<no child>";
    return answer;
  }
  const auto deadline = start + limit;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      // The message replaces any part of the answer that had already arrived.
      answer.text = "<no answer within " + std::to_string(limit.count()) + " ms>";
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      answer.text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    answer.answered = n == 0;
    break;
  }
  answer.elapsed = std::chrono::steady_clock::now() - start;
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file also comes when the child crashes, so answered alone does not prove success; the
  // exit status must agree.
  answer.exited_cleanly = answer.answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return answer;
}

}  // namespace korvel::testing
