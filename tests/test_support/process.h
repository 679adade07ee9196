// Runs a program as a child process for a test: exactly the given
// environment and working directory, standard input from a string (or
// /dev/null), standard output and error captured, killed at a deadline.
// Blocking; callable from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

struct ProcessOutcome {
  int status = -1;  // exit status; -1 when killed, signalled or not started
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> env{};  // the child's whole environment
  std::filesystem::path cwd{};     // empty: this process's directory
  // Written to standard input, which is then closed; nullopt: /dev/null.
  // Keep it short: it is written before the output is read.
  std::optional<std::string> input{};
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
};

// argv[0] is looked up in PATH when it holds no slash.
ProcessOutcome RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

struct ChildAnswer {
  bool answered = false;        // the child ended before the deadline
  bool exited_cleanly = false;  // and with status 0
  std::chrono::steady_clock::duration elapsed{};
  std::string text;  // what body returned, as far as it came
};

// Runs body in a forked child (which may set limits on itself first, such
// as RLIMIT_AS or RLIMIT_FSIZE, without touching this process) and takes
// what it returns; kills the child when it has not answered within limit.
// Only for single-threaded moments of a test: the child has just the
// calling thread.
ChildAnswer RunInChild(const std::function<std::string()>& body, std::chrono::milliseconds limit);

// The number of threads of this process right now (from /proc/self/task).
int ThreadCount();

// ThreadCount() as a baseline for a leak check: sanitizer runtimes start a
// helper thread of their own with the first thread a process makes, so one
// thread is made and joined first to keep it out of the comparison.
int BaselineThreadCount();

// Waits up to 5 s for the thread count to fall to `count` or below: threads
// that were joined can stay listed in /proc for a moment while the kernel
// finishes them.
bool ThreadsSettleAtMost(int count);

}  // namespace korvel::testing
