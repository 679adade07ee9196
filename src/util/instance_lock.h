// One running agent per configuration directory: `run` holds an exclusive
// lock on a file there for as long as it runs. The lock is the kernel's
// (flock), so it ends with the process however the process ends: a lock
// left by a killed agent never blocks the next start. The file keeps the
// holder's process id, for the message a second start prints.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace korvel::util {

inline constexpr std::string_view kInstanceLockFileName = "korvel-run.lock";

class InstanceLock {
 public:
  // Takes the lock file in dir (created 0600; a link, a non-regular file or
  // a file of another owner is refused). Fails with kConflict naming the
  // holder's process id when another process holds it.
  static Result<InstanceLock> Acquire(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock; the file stays.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvel::util
