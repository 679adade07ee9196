#include "core/file_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace korvel {
namespace {

// How a read failure is worded: either "<op> <name>: <reason>" or, when the
// caller named the file in a phrase of its own, "<phrase>: <reason>".
struct Wording {
  std::string_view name;
  std::string_view phrase;

  std::string Text(std::string_view op, std::string_view reason) const {
    if (!phrase.empty()) return fmt::format("{}: {}", phrase, reason);
    return fmt::format("{} {}: {}", op, name, reason);
  }
  Error Os(std::string_view op, int errnum) const {
    return Error(Text(op, OsErrorText(errnum)), std::error_code(errnum, std::generic_category()));
  }
};

Result<std::string> ReadOpen(int fd, const Wording& wording, std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(wording.Os("stat", errno));
  // What stands under the name is not something to read: the caller's input
  // is wrong, whoever put it there.
  if (S_ISDIR(info.st_mode)) return Fail(wording.Os("read", EISDIR).WithCondition(ErrorCondition::kInvalidInput));
  if (!S_ISREG(info.st_mode)) return Fail(ErrorCondition::kInvalidInput, wording.Text("read", "not a regular file"));
  const auto too_large = [&] {
    return Fail(ErrorCondition::kInvalidInput,
                wording.Text("read", fmt::format("file is larger than {} bytes", max_bytes)));
  };
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();

  std::string content;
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
  auto content = ReadOpen(fd, wording, max_bytes);
  ::close(fd);
  return content;
}

Result<std::string> ReadRegularFileAt(int fd, std::string_view name, std::size_t max_bytes) {
  return ReadOpen(fd, Wording{name, {}}, max_bytes);
}

}  // namespace korvel
