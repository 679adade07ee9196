#include "util/safe_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "core/file_reader.h"

namespace korvel::util {
namespace {

constexpr int kMaxSymlinks = 40;  // as the kernel's own limit
constexpr int kMaxCreateAttempts = 10000;

// -1 unknown, 0 walk, 1 openat2.
std::atomic<int> g_openat2_state{-1};
std::atomic<bool> g_force_walk{false};

Error Escapes(std::string_view op, std::string_view name) {
  return Error(std::string(op) + " " + std::string(name) + ": path escapes from parent",
               std::make_error_code(std::errc::cross_device_link));
}

Error Errno(int errnum, std::string_view op, std::string_view name) {
  return Error::FromErrno(errnum, std::string(op) + " " + std::string(name));
}

long RawOpenat2(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

bool Openat2Available() {
  int state = g_openat2_state.load(std::memory_order_acquire);
  if (state < 0) {
    // Old kernels answer ENOSYS, some seccomp filters EPERM or ENOSYS.
    long fd = RawOpenat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    state = fd >= 0 ? 1 : 0;
    if (fd >= 0) ::close(static_cast<int>(fd));
    g_openat2_state.store(state, std::memory_order_release);
  }
  return state == 1;
}

bool UseOpenat2() { return !g_force_walk.load(std::memory_order_relaxed) && Openat2Available(); }

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

Result<std::string> ReadLinkAt(int dirfd, const char* name, std::string_view op, std::string_view full) {
  std::string target(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
    if (n < 0) return Fail(Errno(errno, op, full));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return Fail(Errno(ENAMETOOLONG, op, full));
    target.resize(target.size() * 2);
  }
}

// The openat walk for kernels without openat2: one component at a time,
// never following a link implicitly. Directories are held open on a
// stack, so ".." returns to the directory actually walked through and
// can never rise above the root, whatever is renamed meanwhile. Links
// are read and their (relative) targets walked the same way.
Result<File> WalkOpen(int root, std::string_view name, int flags, mode_t mode, std::string_view op) {
  if (name.empty()) return Fail(Errno(ENOENT, op, name));
  if (name.front() == '/') return Fail(Escapes(op, name));
  if (name.back() == '/') flags |= O_DIRECTORY;
  // Like the kernel: O_CREAT with O_EXCL never follows a link in last place.
  const bool no_follow = (flags & O_NOFOLLOW) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);

  std::deque<std::string> pending;
  for (auto& part : SplitPath(name)) pending.push_back(std::move(part));
  std::vector<File> stack;  // directories below the root, innermost last
  int links = 0;

  auto current = [&] { return stack.empty() ? root : stack.back().Fd(); };
  auto follow = [&](const std::string& target) -> Result<> {
    if (++links > kMaxSymlinks) return Fail(Errno(ELOOP, op, name));
    if (target.empty()) return Fail(Errno(ENOENT, op, name));
    if (target.front() == '/') return Fail(Escapes(op, name));
    auto parts = SplitPath(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return Ok();
  };

  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (stack.empty()) return Fail(Escapes(op, name));
      stack.pop_back();
      continue;
    }
    if (!pending.empty()) {
      // An O_PATH descriptor of the entry itself, so that the check and the
      // use concern the same object.
      int fd = ::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(Errno(errno, op, name));
      File entry(fd);
      struct stat st {};
      if (::fstat(entry.Fd(), &st) != 0) return Fail(Errno(errno, op, name));
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(entry));
      } else if (S_ISLNK(st.st_mode)) {
        auto target = ReadLinkAt(entry.Fd(), "", op, name);
        if (!target) return Fail(std::move(target.error()));
        if (auto followed = follow(*target); !followed) return Fail(std::move(followed.error()));
      } else {
        return Fail(Errno(ENOTDIR, op, name));
      }
      continue;
    }
    if (!no_follow) {
      // A look at the entry itself first: O_NOFOLLOW alone would refuse a
      // link inside the root, and with O_DIRECTORY it cannot tell a link
      // from a file.
      int probe = ::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (probe >= 0) {
        File entry(probe);
        struct stat st {};
        if (::fstat(entry.Fd(), &st) == 0 && S_ISLNK(st.st_mode)) {
          auto target = ReadLinkAt(entry.Fd(), "", op, name);
          if (!target) return Fail(std::move(target.error()));
          if (auto followed = follow(*target); !followed) return Fail(std::move(followed.error()));
          continue;
        }
      }
    }
    int fd = ::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    int err = errno;
    struct stat st {};
    bool became_link = (err == ELOOP || err == ENOTDIR) &&
                       ::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (no_follow || !became_link) return Fail(Errno(err, op, name));
    // Replaced by a link since the look: take the element again.
    if (++links > kMaxSymlinks) return Fail(Errno(ELOOP, op, name));
    pending.push_front(std::move(part));
  }
  // The name ended in the directory reached last ("a/..", ".").
  int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno(errno, op, name));
  return File(fd);
}

// Whether the name's own ".." elements climb above its start, whatever
// the elements are on disk. Such names are refused before any lookup, so
// the answer does not depend on which directories happen to exist.
bool ClimbsOut(std::string_view name) {
  int depth = 0;
  for (const auto& part : SplitPath(name)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return true;
  }
  return false;
}

Result<File> OpenBeneath(int root, std::string_view name, int flags, mode_t mode, std::string_view op) {
  if (name.find('\0') != std::string_view::npos) return Fail(Errno(EINVAL, op, name));
  if (name.starts_with('/') || ClimbsOut(name)) return Fail(Escapes(op, name));
  if (!UseOpenat2()) return WalkOpen(root, name, flags, mode, op);
  std::string path(name);
  for (int attempt = 0;; ++attempt) {
    long fd = RawOpenat2(root, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(static_cast<int>(fd));
    int err = errno;
    // The kernel asks for a retry when a rename raced with a ".." lookup.
    if (err == EAGAIN && attempt < 32) continue;
    if (err == EXDEV) return Fail(Escapes(op, name));
    return Fail(Errno(err, op, name));
  }
}

struct Parent {
  File dir;          // open only when the name has a directory part
  std::string base;  // the last element
  int Fd(int root) const { return dir.IsOpen() ? dir.Fd() : root; }
};

// The directory that holds name's last element, resolved beneath the root;
// operations that act on a directory entry (create, rename, remove) then
// use that element alone.
Result<Parent> ResolveParent(int root, std::string_view name, std::string_view op) {
  if (name.find('\0') != std::string_view::npos) return Fail(Errno(EINVAL, op, name));
  if (!name.empty() && name.front() == '/') return Fail(Escapes(op, name));
  size_t slash = name.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return Fail(Errno(EINVAL, op, name));
  Parent parent;
  parent.base = std::string(base);
  if (!dir.empty()) {
    auto opened = OpenBeneath(root, dir, O_PATH | O_DIRECTORY, 0, op);
    if (!opened) {
      // Keep the message about the whole name.
      if (opened.error().Is(std::errc::cross_device_link)) return Fail(Escapes(op, name));
      auto code = opened.error().Code();
      return Fail(Errno(code ? code->value() : EINVAL, op, name));
    }
    parent.dir = std::move(*opened);
  }
  return parent;
}

struct CreatedTemp {
  File file;
  std::string base;
};

// Creates base + "." + random suffix in dir, exclusively, retrying on
// collisions only. dir_label (the directory part of the caller's name)
// only serves messages.
Result<CreatedTemp> CreateTempAt(int dir, std::string_view dir_label, const std::string& base, mode_t permission) {
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    std::string candidate = base + "." + safe_fs_internal::RandomSuffix();
    int fd = ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permission);
    if (fd >= 0) return CreatedTemp{File(fd), std::move(candidate)};
    if (errno != EEXIST) return Fail(Errno(errno, "open", std::string(dir_label) + candidate));
  }
  return Fail("fileutils: could not create temp file: too many collisions");
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<> File::WriteAll(std::string_view data, std::string_view name) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(errno, "write", name));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> File::Sync(std::string_view name) const {
  if (::fsync(fd_) != 0) return Fail(Errno(errno, "sync", name));
  return Ok();
}

Result<> File::Close(std::string_view name) {
  int fd = Release();
  // Linux releases the descriptor even when close() fails; never retry.
  if (fd >= 0 && ::close(fd) != 0) return Fail(Errno(errno, "close", name));
  return Ok();
}

Result<SafeFS> SafeFS::Open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(errno, "open", dir.string()));
  return SafeFS(File(fd), dir);
}

Result<File> SafeFS::OpenFile(std::string_view name, int flags, mode_t mode) const {
  return OpenBeneath(root_.Fd(), name, flags, mode, "open");
}

Result<std::string> SafeFS::ReadFile(std::string_view name, std::size_t max_bytes) const {
  auto file = OpenFile(name, kReadOpenFlags);
  if (!file) return Fail(std::move(file.error()));
  return ReadRegularFileAt(file->Fd(), name, max_bytes);
}

Result<SafeFS::TempFile> SafeFS::CreateTemp(std::string_view name, mode_t permission) const {
  auto parent = ResolveParent(root_.Fd(), name, "open");
  if (!parent) return Fail(std::move(parent.error()));
  std::string_view dir_part = name.substr(0, name.size() - parent->base.size());
  auto temp = CreateTempAt(parent->Fd(root_.Fd()), dir_part, parent->base, permission);
  if (!temp) return Fail(std::move(temp.error()));
  return TempFile{std::move(temp->file), std::string(dir_part) + temp->base};
}

Result<> SafeFS::AtomicWrite(std::string_view name, std::string_view data, mode_t permission) const {
  auto parent = ResolveParent(root_.Fd(), name, "open");
  if (!parent) return Fail(std::move(parent.error()));
  int dir = parent->Fd(root_.Fd());
  std::string_view dir_part = name.substr(0, name.size() - parent->base.size());
  auto temp = CreateTempAt(dir, dir_part, parent->base, permission);
  if (!temp) return Fail(std::move(temp.error()));
  const std::string temp_name = std::string(dir_part) + temp->base;

  auto cleanup = [&](Error error) -> Result<> {
    temp->file = File();
    ::unlinkat(dir, temp->base.c_str(), 0);
    return Fail(std::move(error));
  };

  // The umask must neither loosen nor tighten what the caller asked for.
  if (::fchmod(temp->file.Fd(), permission & 07777) != 0) return cleanup(Errno(errno, "chmod", temp_name));
  if (auto written = temp->file.WriteAll(data, temp_name); !written) return cleanup(std::move(written.error()));
  if (auto synced = temp->file.Sync(temp_name); !synced) return cleanup(std::move(synced.error()));
  if (auto closed = temp->file.Close(temp_name); !closed) return cleanup(std::move(closed.error()));
  if (::renameat(dir, temp->base.c_str(), dir, parent->base.c_str()) != 0) {
    return cleanup(Errno(errno, "rename " + temp_name, name));
  }
  // Syncing the directory that holds the entry makes the rename durable.
  int dir_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(Errno(errno, "open", "."));
  File directory(dir_fd);
  if (auto synced = directory.Sync("."); !synced) return Fail(std::move(synced.error()));
  return directory.Close(".");
}

Result<struct stat> SafeFS::Stat(std::string_view name) const {
  auto file = OpenBeneath(root_.Fd(), name, O_PATH, 0, "stat");
  if (!file) return Fail(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0) return Fail(Errno(errno, "stat", name));
  return st;
}

Result<> SafeFS::Remove(std::string_view name) const {
  auto parent = ResolveParent(root_.Fd(), name, "remove");
  if (!parent) return Fail(std::move(parent.error()));
  int dir = parent->Fd(root_.Fd());
  if (::unlinkat(dir, parent->base.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(dir, parent->base.c_str(), AT_REMOVEDIR) == 0) return Ok();
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(Errno(err, "remove", name));
}

namespace safe_fs_internal {

bool UsesOpenat2() { return UseOpenat2(); }

void ForceOpenatWalk(bool force) { g_force_walk.store(force, std::memory_order_relaxed); }

std::string RandomSuffix() {
  unsigned char bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "tmp";
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0xF];
  }
  return suffix;
}

}  // namespace safe_fs_internal
}  // namespace korvel::util
