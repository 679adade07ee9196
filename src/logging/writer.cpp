/*
 * Delivers log bytes to a file descriptor, or collects them in a string behind a mutex.
 */
#include "logging/writer.h"

#include <unistd.h>

#include <cerrno>

namespace korvel::logging {

Result<> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write log output"));
    }
    // After 4 of 10 bytes, the next round sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::shared_ptr<Writer> StdoutWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  return writer;
}

Result<> StringWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  data_.append(data);
  return Ok();
}

std::string StringWriter::Contents() const {
  MutexLock lock(mu_);
  return data_;
}

void StringWriter::Clear() {
  MutexLock lock(mu_);
  data_.clear();
}

}  // namespace korvel::logging
