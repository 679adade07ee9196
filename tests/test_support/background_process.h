// A child process for tests that run beside it (`korvel run`): standard
// input from /dev/null, standard output and error collected into one text
// as they come, awaited through a pidfd; killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class BackgroundProcess {
 public:
  // argv[0] must be a path; exactly env as the environment. nullptr when
  // the process could not be started.
  static std::unique_ptr<BackgroundProcess> Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::filesystem::path& cwd);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // True once the output holds text; false at the timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // True once the output holds text at least count times.
  bool WaitForOutputCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout);
  std::string Output();
  void Signal(int sig) const;
  pid_t Pid() const { return pid_; }
  // The exit status (-1 when killed by a signal), or nullopt when the
  // process is still running after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  BackgroundProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  std::jthread reader_;
};

}  // namespace korvel::testing
