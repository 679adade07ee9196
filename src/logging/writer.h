// Byte sinks for log handlers. Each Write carries one whole line and must
// reach the destination as one unit, so that lines of concurrent writers
// never interleave. Implementations are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"

namespace korvel::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<> Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own, with one write(2) call per
// line (repeated only for a partial write).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<> Write(std::string_view data) override;

 private:
  int fd_;
};

// The process's standard output as a shared writer.
std::shared_ptr<Writer> StdoutWriter();

// Collects everything in memory; for tests and for capturing output.
class StringWriter final : public Writer {
 public:
  Result<> Write(std::string_view data) override;
  std::string Contents() const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::string data_ KORVEL_GUARDED_BY(mu_);
};

}  // namespace korvel::logging
