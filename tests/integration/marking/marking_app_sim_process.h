// Starts marking-app-sim for a marking test with the given arguments, waits
// for its "ready" line with a deadline, and sends SIGTERM plus reaping on
// destruction. NextLine reads its "handled ..." lines. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvel::testing {

class MarkingAppSimProcess {
 public:
  static Result<std::unique_ptr<MarkingAppSimProcess>> Start(const std::vector<std::string>& args,
                                                             std::chrono::seconds timeout = std::chrono::seconds(20));
  ~MarkingAppSimProcess();
  MarkingAppSimProcess(const MarkingAppSimProcess&) = delete;
  MarkingAppSimProcess& operator=(const MarkingAppSimProcess&) = delete;

  // The next line of its standard output, without the line break.
  Result<std::string> NextLine(std::chrono::milliseconds timeout);

 private:
  MarkingAppSimProcess() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

}  // namespace korvel::testing
