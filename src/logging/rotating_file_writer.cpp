/*
 * Appends to a log file through a raw descriptor and moves the file aside when the next write
 * would exceed the byte limit. Write takes mu_, then opens the file through OpenLocked if none is
 * open, or rotates through RotateLocked if the data no longer fits; methods ending in Locked
 * expect mu_ to be held already. fd_ is -1 while no file is open, and size_ follows the file's
 * length so that Write needs no stat per call. RotateLocked renames the file, opens a new one and
 * then prunes backups, which it recognises by the time stamps in their names.
 */
#include "logging/rotating_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/file_reader.h"

namespace korvel::logging {
namespace {

using Clock = std::chrono::system_clock;
// Each '0' stands for a digit, and any other character must appear as it is. ParseStamp checks
// against this layout, so it has to change together with the format string in Stamp, or pruning no
// longer recognises the backups.
constexpr std::string_view kStampLayout = "0000-00-00T00-00-00.000";

// Error text of a failed file operation: "<op> <path>: <reason>".
Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, OsErrorText(errnum)),
               std::error_code(errnum, std::generic_category()));
}

// The error for a log path that holds something other than a plain file.
Error NotRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return PathError("open", path, EISDIR).WithCondition(ErrorCondition::kInvalidInput);
  return Error(fmt::format("open {}: not a regular file", path), ErrorCondition::kInvalidInput);
}

// Opens the log file for appending without ever blocking: a FIFO under its
// name would otherwise hold the first log call (and with it the command)
// until someone reads the FIFO, and a device would swallow the records.
Result<int> OpenForAppend(const std::string& path, bool create) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A FIFO without reader answers a non-blocking open with ENXIO.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(NotRegular(path, st.st_mode));
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  // Checked on the open descriptor rather than the path, so the answer concerns the object that
  // was really opened. A device, or a FIFO that has a reader, opens without error and is caught
  // only here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegular(path, st.st_mode));
  }
  // Writes to a regular file never block anyway; the descriptor stays plain.
  if (::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("fcntl", path, err));
  }
  return fd;
}

// Splits "korvel.error.log" into "korvel.error-" and ".log".
std::pair<std::string, std::string> BackupPrefixAndExt(std::string_view file_name) {
  // The last dot counts, and a leading dot does not start an extension: ".log" gives ".log-" and
  // "". BackupName and PruneLocked both split names here, so that pruning looks for the names that
  // rotation creates.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(file_name) + "-", ""};
  return {std::string(file_name.substr(0, dot)) + "-", std::string(file_name.substr(dot))};
}

std::string Stamp(Clock::time_point t) {
  using namespace std::chrono;
  // Rounded down to whole milliseconds, then split into the UTC date and the time since midnight.
  // A time of 10:00:00.0019 gives "10-00-00.001".
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Reads a time stamp written by Stamp; false when text is not one.
bool ParseStamp(std::string_view text, Clock::time_point& out) {
  if (text.size() != kStampLayout.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kStampLayout[i] == '0' ? !digit : text[i] != kStampLayout[i]) return false;
  }
  // Reads len digits starting at pos; the loop above has already proved that they are digits. In
  // "2024-05-01T10-00-00.000", num(5, 2) gives 5 and num(11, 2) gives 10.
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  // Rejects dates that have the right shape but do not exist, such as 2024-02-30.
  if (!ymd.ok()) return false;
  out = sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} + milliseconds{num(20, 3)};
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as taken; rename would
  // replace it.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

RotationOptions RotationOptions::FromMegabytes(int max_size_mb, int max_backups, int max_age_days) {
  RotationOptions o;
  // Widened before multiplying: 4096 MB is 4294967296 bytes, which does not fit in a 32-bit int.
  o.max_bytes = max_size_mb > 0 ? static_cast<std::int64_t>(max_size_mb) * kMegabyte : kDefaultMaxBytes;
  o.max_backups = max_backups;
  o.max_age_days = max_age_days;
  return o;
}

Result<> MakeDirectories(const std::filesystem::path& dir) {
  const std::string path = dir.string();
  // A log path without a directory part has an empty parent, which means the current directory;
  // there is nothing to create.
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const auto parent = dir.parent_path();
  // Creates the outermost missing directory first. The recursion ends at an existing directory, at
  // an empty parent, or at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirectories(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may create the directory between the stat and the mkdir, so EEXIST is
    // success if a directory is there now.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

RotatingFileWriter::RotatingFileWriter(std::filesystem::path path, RotationOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileWriter::SetOptions(RotationOptions options) {
  MutexLock lock(mu_);
  options_ = std::move(options);
}

Clock::time_point RotatingFileWriter::NowLocked() const { return options_.clock ? options_.clock() : Clock::now(); }

std::string RotatingFileWriter::BackupName(std::string_view file_name, Clock::time_point t) {
  auto [prefix, ext] = BackupPrefixAndExt(file_name);
  return prefix + Stamp(t) + ext;
}

Result<> RotatingFileWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  // Read on each call, under the lock, because SetOptions can change it between writes.
  const std::int64_t limit = options_.max_bytes > 0 ? options_.max_bytes : RotationOptions::kDefaultMaxBytes;
  const auto len = static_cast<std::int64_t>(data.size());
  if (fd_ < 0) {
    if (auto r = OpenLocked(data.size()); !r) return r;
  } else if (size_ > 0 && size_ + len > limit) {
    if (auto r = RotateLocked(); !r) return r;
  }
  // write may accept only part of the data, so the loop continues with the rest; a call
  // interrupted by a signal is simply repeated. size_ grows by what was really written, so it also
  // counts the part that went out before a failure.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_.string(), errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<> RotatingFileWriter::Rotate() {
  MutexLock lock(mu_);
  return RotateLocked();
}

// Called while fd_ is -1. Handles a file left by an earlier run: its length counts toward the
// limit, and if next_write more bytes do not fit, it is rotated before anything is appended.
Result<> RotatingFileWriter::OpenLocked(std::size_t next_write) {
  const std::string path = path_.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  const std::int64_t limit = options_.max_bytes > 0 ? options_.max_bytes : RotationOptions::kDefaultMaxBytes;
  if (st.st_size > 0 && st.st_size + static_cast<std::int64_t>(next_write) > limit) return RotateLocked();
  auto fd = OpenForAppend(path, false);
  if (!fd) return Fail(fd.error());
  fd_ = *fd;
  size_ = st.st_size;
  return Ok();
}

Result<> RotatingFileWriter::OpenNewLocked() {
  if (auto r = MakeDirectories(path_.parent_path()); !r) return r;
  const std::string path = path_.string();
  auto fd = OpenForAppend(path, true);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  // O_CREAT without O_EXCL also opens a file that already exists, so the length is asked for
  // instead of being taken as 0.
  size_ = ::fstat(*fd, &st) == 0 ? st.st_size : 0;
  fd_ = *fd;
  return Ok();
}

Result<> RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the writer as closed before any step that can fail. If the rename or the open below
    // fails, the next Write goes through OpenLocked again instead of using a closed descriptor.
    fd_ = -1;
  }
  const std::string path = path_.string();
  struct stat st {};
  // A missing or empty file leaves no backup. Anything other than a regular file is not renamed
  // either; OpenNewLocked then reports it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const std::string file_name = path_.filename().string();
    // Two rotations within one millisecond must not overwrite a backup.
    auto t = NowLocked();
    std::string backup = (path_.parent_path() / BackupName(file_name, t)).string();
    while (Exists(backup)) {
      // If the stamp ending in .000 is taken, .001 is tried next, and so on until a name is free.
      t += std::chrono::milliseconds(1);
      backup = (path_.parent_path() / BackupName(file_name, t)).string();
    }
    if (::rename(path.c_str(), backup.c_str()) != 0) return Fail(PathError("rename", path, errno));
  }
  if (auto r = OpenNewLocked(); !r) return r;
  // Runs last and returns nothing, so a failure to clean up does not fail the write that caused
  // the rotation.
  PruneLocked();
  return Ok();
}

void RotatingFileWriter::PruneLocked() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  // opendir does not accept an empty path, so a bare file name is looked up in ".".
  const auto dir = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
  auto [prefix, ext] = BackupPrefixAndExt(path_.filename().string());
  std::vector<std::pair<Clock::time_point, std::string>> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Leaves at least one character between prefix and extension; without this, the length passed
    // to substr below could wrap around.
    if (name.size() <= prefix.size() + ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    Clock::time_point t;
    // Keeps other files that share the prefix: for "korvel.log", the name "korvel-worker.log"
    // passes the tests above, but "worker" is not a stamp.
    if (!ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()), t)) continue;
    backups.emplace_back(t, std::string(name));
  }
  ::closedir(d);
  // Newest first, so that the index of a backup is the number of backups sorted before it. With
  // max_backups at 3, those from index 3 on are removed.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // An age longer than the clock reaches back ("keep for ever") keeps every
  // backup; computed in days so that it cannot wrap around.
  const auto now = NowLocked();
  const bool by_age = options_.max_age_days > 0 &&
                      options_.max_age_days < std::chrono::floor<std::chrono::days>(now.time_since_epoch()).count();
  const auto cutoff = by_age ? now - std::chrono::days(options_.max_age_days) : now;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool too_many = options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups);
    const bool too_old = by_age && backups[i].first < cutoff;
    if (too_many || too_old) ::unlink((dir / backups[i].second).c_str());
  }
}

std::shared_ptr<RotatingFileWriter> SharedFileWriter(const std::filesystem::path& path, RotationOptions options) {
  static std::mutex* mu = new std::mutex;
  // Weak pointers let a writer close its file when its last user releases it. The map and its
  // mutex are never destroyed, so calls during static destruction still find them.
  static auto* writers = new std::map<std::string, std::weak_ptr<RotatingFileWriter>>;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // Makes different spellings of a path share a writer: "logs/../korvel.log" and "korvel.log" give
  // the same key. This works on the text alone, so symbolic links are not resolved.
  const std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard lock(*mu);
  auto it = writers->find(key);
  if (it != writers->end()) {
    if (auto existing = it->second.lock()) {
      existing->SetOptions(std::move(options));
      return existing;
    }
  }
  // Drops entries whose writers are gone, so the map does not grow with every path ever used.
  std::erase_if(*writers, [](const auto& entry) { return entry.second.expired(); });
  // Built from the key rather than from path, so that an absolute key still names the same file
  // after a change of working directory.
  auto writer = std::make_shared<RotatingFileWriter>(key, std::move(options));
  (*writers)[key] = writer;
  return writer;
}

}  // namespace korvel::logging
