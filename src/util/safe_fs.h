// SafeFS: a directory handle whose operations cannot leave the directory.
// Every name is resolved beneath the root: absolute names, ".." climbing
// above it and symbolic links leading out are refused (links that stay
// inside are followed). Writes are atomic replaces. The owner opens the
// root and closes it (or lets it go out of scope); the handle itself is
// immutable, so one SafeFS may be used from several threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::util {

// An owned open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Release();

  // name only labels error messages ("write <name>: ...").
  Result<> WriteAll(std::string_view data, std::string_view name) const;
  Result<> Sync(std::string_view name) const;
  // Closes now and reports the failure that close() can return.
  Result<> Close(std::string_view name);

 private:
  int fd_ = -1;
};

class SafeFS {
 public:
  // Opens dir as the root.
  static Result<SafeFS> Open(const std::filesystem::path& dir);

  SafeFS(SafeFS&&) noexcept = default;
  SafeFS& operator=(SafeFS&&) noexcept = default;
  ~SafeFS() = default;

  // The directory as given to Open, for messages.
  const std::filesystem::path& Path() const { return path_; }
  void Close() { root_ = File(); }

  // open(2) of name beneath the root with the given flags (O_CLOEXEC is
  // always added) and, when creating, mode.
  Result<File> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;

  // The whole content of name, at most max_bytes; only a regular file is
  // read and the open never blocks (see core/file_reader.h for the errors).
  static constexpr std::size_t kDefaultMaxReadBytes = 64u << 20;
  Result<std::string> ReadFile(std::string_view name, std::size_t max_bytes = kDefaultMaxReadBytes) const;

  // Replaces name with data so that a reader sees the old or the complete
  // new content, never a part: a temporary file next to it is written,
  // synced and renamed over name, then the directory is synced. The file
  // gets exactly permission (the umask does not apply). On failure the
  // temporary file is removed; a failed directory sync is reported
  // although the file was already replaced.
  Result<> AtomicWrite(std::string_view name, std::string_view data, mode_t permission) const;

  struct TempFile {
    File file;
    std::string name;  // name + "." + 16 random hex digits
  };
  // Creates a new file named name + "." + random suffix, exclusively.
  Result<TempFile> CreateTemp(std::string_view name, mode_t permission) const;

  // stat(2) of name, following links that stay inside.
  Result<struct stat> Stat(std::string_view name) const;

  // Removes the file or empty directory name.
  Result<> Remove(std::string_view name) const;

 private:
  SafeFS(File root, std::filesystem::path path) : root_(std::move(root)), path_(std::move(path)) {}

  File root_;
  std::filesystem::path path_;
};

namespace safe_fs_internal {
// Whether confined opens use openat2(2) (detected once per process).
bool UsesOpenat2();
// Makes every SafeFS use the component-by-component openat walk, as on
// kernels without openat2; lets tests cover that path on any kernel.
void ForceOpenatWalk(bool force);
// 16 lower-case hex digits from the system's random source, "tmp" when
// the source fails.
std::string RandomSuffix();
}  // namespace safe_fs_internal

}  // namespace korvel::util
