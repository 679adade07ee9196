/*
 * Reads a whole file into a string, up to a byte limit, and refuses directories and other things
 * that are not regular files; one entry point also takes a FIFO, with a time limit. The path
 * versions open a descriptor, hand it to ReadOpen and close it afterwards, whereas
 * ReadRegularFileAt leaves the descriptor to its caller. ReadOpen checks the type on the open
 * descriptor, so the check and the reads concern the same file even if the name is replaced
 * meanwhile.
 */
#include "core/file_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace korvel {
namespace {

// How a read failure is worded: either "<op> <name>: <reason>" or, when the
// caller named the file in a phrase of its own, "<phrase>: <reason>".
struct Wording {
  // Both are views, so the strings behind them must outlive the Wording; the path versions keep a
  // local name for this.
  std::string_view name;
  std::string_view phrase;

  std::string Text(std::string_view op, std::string_view reason) const {
    if (!phrase.empty()) return fmt::format("{}: {}", phrase, reason);
    return fmt::format("{} {}: {}", op, name, reason);
  }
  // Keeps errno as a code next to the text, so that callers can still test for it, for example
  // with IsNotFound().
  Error Os(std::string_view op, int errnum) const {
    return Error(Text(op, OsErrorText(errnum)), std::error_code(errnum, std::generic_category()));
  }
};

// A pipe opened without blocking: waits for data with poll, up to the
// deadline, until the writer closes it.
Result<std::string> ReadPipe(int fd, const Wording& wording, std::size_t max_bytes, std::chrono::milliseconds timeout) {
  // Set once for the whole read, so data arriving in small pieces does not extend it. It is
  // consulted only when no data is ready.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string content;
  char buffer[16384];
  while (true) {
    // Never wraps, because content stays within max_bytes. At the limit, left is 0 and one byte is
    // still requested: a request for 0 bytes would return 0 and look like the end of the data.
    const std::size_t left = max_bytes - content.size();
    const ssize_t n = ::read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n > 0) {
      if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
        return Fail(ErrorCondition::kInvalidInput,
                    wording.Text("read", fmt::format("file is larger than {} bytes", max_bytes)));
      }
      content.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return content;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(wording.Os("read", errno));
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait.count() <= 0) {
      return Fail(ErrorCondition::kDeadlineExceeded,
                  wording.Text("read", fmt::format("no data within {} ms", timeout.count())));
    }
    pollfd pfd{fd, POLLIN, 0};
    // Whether poll saw data, a hang-up, a timeout or a signal is not examined: the next read and
    // the deadline test decide.
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return Fail(wording.Os("poll", errno));
  }
}

Result<std::string> ReadOpen(int fd, const Wording& wording, std::size_t max_bytes,
                             std::optional<std::chrono::milliseconds> pipe_timeout = std::nullopt) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(wording.Os("stat", errno));
  // What stands under the name is not something to read: the caller's input
  // is wrong, whoever put it there.
  if (S_ISDIR(info.st_mode)) return Fail(wording.Os("read", EISDIR).WithCondition(ErrorCondition::kInvalidInput));
  // Without a timeout a FIFO falls through to the next test and is refused like a device or a
  // socket.
  if (S_ISFIFO(info.st_mode) && pipe_timeout) return ReadPipe(fd, wording, max_bytes, *pipe_timeout);
  if (!S_ISREG(info.st_mode)) return Fail(ErrorCondition::kInvalidInput, wording.Text("read", "not a regular file"));
  const auto too_large = [&] {
    return Fail(ErrorCondition::kInvalidInput,
                wording.Text("read", fmt::format("file is larger than {} bytes", max_bytes)));
  };
  // Refuses a large file before reading any of it. The size is only a first hint, as the file may
  // still grow, so the loop counts the bytes itself.
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();

  std::string content;
  // The test above has already bounded this reservation by max_bytes.
  if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  while (true) {
    // One byte beyond the limit tells a file that grew past it from one
    // that ends exactly there.
    const std::size_t left = max_bytes - content.size();
    const ssize_t n = ::read(fd, buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(wording.Os("read", errno));
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes, std::string_view phrase) {
  const std::string name = path.string();
  const Wording wording{name, phrase};
  const int fd = ::open(path.c_str(), kReadOpenFlags);
  if (fd < 0) return Fail(wording.Os("open", errno));
  // Any errno has been turned into an Error by the time this returns, so the close that follows
  // cannot disturb it.
  auto content = ReadOpen(fd, wording, max_bytes);
  ::close(fd);
  return content;
}

Result<std::string> ReadRegularFileOrPipe(const std::filesystem::path& path, std::size_t max_bytes,
                                          std::chrono::milliseconds pipe_timeout, std::string_view phrase) {
  const std::string name = path.string();
  const Wording wording{name, phrase};
  const int fd = ::open(path.c_str(), kReadOpenFlags);
  if (fd < 0) return Fail(wording.Os("open", errno));
  // Passing the timeout is what makes ReadOpen accept a FIFO.
  auto content = ReadOpen(fd, wording, max_bytes, pipe_timeout);
  ::close(fd);
  return content;
}

// Reading starts at the descriptor's current offset. The name serves only the error texts, and the
// empty phrase selects the "<op> <name>" wording.
Result<std::string> ReadRegularFileAt(int fd, std::string_view name, std::size_t max_bytes) {
  return ReadOpen(fd, Wording{name, {}}, max_bytes);
}

}  // namespace korvel
