/*
 * Acquire opens the lock file, checks the opened object, takes the flock without waiting and only
 * then writes its own process id. A caller that loses the race reads that id back through
 * HolderPid for its error message. The descriptor is the lock: moves hand it on, and closing it
 * gives the lock up.
 */
#include "util/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace korvel::util {

namespace {

// The process id the holder wrote, or "" when it cannot be read (the
// holder may be between truncating and writing it).
std::string HolderPid(int fd) {
  char buffer[32];
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Content other than plain digits counts as unreadable, so the conflict message never quotes
  // arbitrary file text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

Result<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kInstanceLockFileName;
  // Non-blocking open: a FIFO planted under the name must not hold us up.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("open lock file {}", path.string())));
  // Owning the descriptor from here on lets every early return below close it.
  InstanceLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat lock file {}", path.string())));
  if (!S_ISREG(st.st_mode)) {
    return Failf(ErrorCondition::kInvalidInput, "lock file {} is not a regular file", path.string());
  }
  if (st.st_uid != ::geteuid()) {
    return Failf(ErrorCondition::kForbidden, "lock file {} belongs to another user", path.string());
  }
  // flock belongs to the open file, not the process, so a second Acquire in the same process
  // conflicts too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, fmt::format("lock {}", path.string())));
    std::string pid = HolderPid(fd);
    if (pid.empty()) {
      return Failf(ErrorCondition::kConflict, "another korvel run uses the configuration in {}", dir.string());
    }
    return Failf(ErrorCondition::kConflict, "another korvel run (process {}) uses the configuration in {}", pid,
                 dir.string());
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  // Truncating first matters when ids shrink: "99\n" written over "12345\n" would leave
  // "99\n45\n", which HolderPid rejects.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Fail(Error::FromErrno(errno, fmt::format("write lock file {}", path.string())));
  }
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over; self-assignment keeps
    // it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvel::util
