// Appends log lines to one file and rotates it by size: when a line would
// make the file larger than the limit, the file is renamed to a backup
// named "<stem>-<UTC time stamp><ext>" (korvel-2024-05-01T10-00-00.000.log)
// and a new file is started; then backups beyond the count limit and older
// than the age limit are removed. The file is opened on the first write.
// One writer per path per process (SharedFileWriter), so loggers that share
// a file keep its lines whole and its rotation consistent. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "logging/writer.h"

namespace korvel::logging {

struct RotationOptions {
  static constexpr std::int64_t kMegabyte = 1024 * 1024;
  static constexpr std::int64_t kDefaultMaxBytes = 100 * kMegabyte;

  std::int64_t max_bytes = kDefaultMaxBytes;  // 0 or less: kDefaultMaxBytes
  int max_backups = 0;                        // 0: keep every backup
  int max_age_days = 0;                       // 0: keep backups of any age
  // The time used for backup names and ages; null means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;

  // Options from the configuration's megabyte figure.
  static RotationOptions FromMegabytes(int max_size_mb, int max_backups, int max_age_days);
};

class RotatingFileWriter final : public Writer {
 public:
  RotatingFileWriter(std::filesystem::path path, RotationOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes data as one unit. A line larger than the size limit still goes
  // into a fresh file of its own rather than being lost.
  Result<> Write(std::string_view data) override;
  // Moves the current file aside now (if it has anything) and prunes.
  Result<> Rotate();
  // New limits apply from the next write.
  void SetOptions(RotationOptions options);

  const std::filesystem::path& Path() const { return path_; }

  // The backup name for a rotation at time t (without directory).
  static std::string BackupName(std::string_view file_name, std::chrono::system_clock::time_point t);

 private:
  Result<> OpenLocked(std::size_t next_write) KORVEL_REQUIRES(mu_);
  Result<> OpenNewLocked() KORVEL_REQUIRES(mu_);
  Result<> RotateLocked() KORVEL_REQUIRES(mu_);
  void PruneLocked() KORVEL_REQUIRES(mu_);
  std::chrono::system_clock::time_point NowLocked() const KORVEL_REQUIRES(mu_);

  const std::filesystem::path path_;
  mutable Mutex mu_;
  RotationOptions options_ KORVEL_GUARDED_BY(mu_);
  int fd_ KORVEL_GUARDED_BY(mu_) = -1;
  std::int64_t size_ KORVEL_GUARDED_BY(mu_) = 0;
};

// The process-wide writer of path, created on first request. A later
// request for the same path returns the same writer with the newer options.
std::shared_ptr<RotatingFileWriter> SharedFileWriter(const std::filesystem::path& path, RotationOptions options);

// Creates dir and its missing parents with permission 0700. The error text
// reads like "mkdir /var/log/korvel: permission denied".
Result<> MakeDirectories(const std::filesystem::path& dir);

}  // namespace korvel::logging
