/*
 * Reads a regular file into a string whose buffer grows to at most max_bytes + 1 bytes. The size
 * is checked before, during and after reading, because the file can change meanwhile.
 */
#include "marking/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/safe_fs.h"

namespace korvel::marking {

Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from holding the open.
  util::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.IsOpen()) return Fail(Error::FromErrno(errno, "open " + path.string()));
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read.
  if (::fstat(file.Fd(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return Failf(ErrorCondition::kInvalidInput, "{} is not a regular file", path.string());
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    return Failf(ErrorCondition::kInvalidInput, "{} is larger than {} bytes", path.string(), max_bytes);
  }
  std::string content;
  // The spare byte leaves room for the read that returns 0 at the end of an unchanged file.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t total = 0;
  for (;;) {
    if (total == content.size()) {
      // The file grew while it was read: allow it up to the bound.
      if (content.size() > max_bytes)
        return Failf(ErrorCondition::kInvalidInput, "{} is larger than {} bytes", path.string(), max_bytes);
      // With a bound of 100, a file first seen with 30 bytes gets buffers of 31, 62 and 101.
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.Fd(), content.data() + total, content.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > max_bytes)
    return Failf(ErrorCondition::kInvalidInput, "{} is larger than {} bytes", path.string(), max_bytes);
  content.resize(total);
  return content;
}

}  // namespace korvel::marking
