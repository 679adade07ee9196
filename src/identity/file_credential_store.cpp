#include "identity/file_credential_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_reader.h"
#include "domain/json_util.h"
#include "util/file_utils.h"
#include "util/safe_fs.h"

namespace korvel::identity {
namespace {

// The secrets lie in the clear, so the directory holding them must be
// ours: when the configuration directory is missing the store lives under
// the shared temporary directory, where another user could have made
// "korvel" first and would then be able to swap or plant the file. A
// directory of root counts as ours too, and so does a symbolic link in the
// directory's place when it is ours or root's: another user's link could be
// turned to a directory of theirs between this check and the write. A
// missing directory is fine: the store creates it. Checked before every
// read and write.
Result<> CheckPrivateDirectory(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "stat " + dir.string()));
  }
  if (S_ISLNK(info.st_mode)) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
      return Failf(ErrorCondition::kForbidden,
                   "fallback credential directory {} is a symbolic link of another user (uid {})", dir.string(),
                   info.st_uid);
    }
    if (::stat(dir.c_str(), &info) != 0) {
      if (errno == ENOENT) return Ok();
      return Fail(Error::FromErrno(errno, "stat " + dir.string()));
    }
  }
  if (!S_ISDIR(info.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "stat " + dir.string()));
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return Failf(ErrorCondition::kForbidden, "fallback credential directory {} belongs to another user (uid {})",
                 dir.string(), info.st_uid);
  }
  // Group write is left alone: with a private group per user it is common
  // and harmless.
  if ((info.st_mode & S_IWOTH) != 0) {
    return Failf(ErrorCondition::kForbidden,
                 "fallback credential directory {} is writable by other users (mode {:04o})", dir.string(),
                 info.st_mode & 07777);
  }
  return Ok();
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Holds an exclusive flock on the lock file beside the store for as long
// as it lives; closing the descriptor releases the lock.
class ExclusiveLock {
 public:
  // Opens (creating it 0600) and locks path. With missing_dir_ok a
  // missing directory gives a guard that holds no lock: no store file can
  // exist there, so there is nothing to change.
  static Result<ExclusiveLock> Acquire(const std::filesystem::path& path, bool missing_dir_ok) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT && missing_dir_ok) return ExclusiveLock(-1);
      return Fail(Error::FromErrno(error, "open " + path.string()));
    }
    ExclusiveLock lock(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Fail(Error::FromErrno(errno, "stat " + path.string()));
    if (!S_ISREG(info.st_mode))
      return Failf(ErrorCondition::kInvalidInput, "open {}: not a regular file", path.string());
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "flock " + path.string()));
    }
    return lock;
  }

  ExclusiveLock(ExclusiveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ExclusiveLock& operator=(ExclusiveLock&&) = delete;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit ExclusiveLock(int fd) : fd_(fd) {}
  int fd_;
};

Result<FileCredentialStore::Services> Decode(const std::string& text) {
  FileCredentialStore::Services services;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return FailWrap(Error(domain::json_util::ExceptionText(e), ErrorCondition::kInvalidInput),
                    "decode fallback credential store");
  }
  auto invalid = [](std::string what) {
    return FailWrap(Error(std::move(what), ErrorCondition::kInvalidInput), "decode fallback credential store");
  };
  if (doc.is_null()) return services;
  if (!doc.is_object()) return invalid("the content is not a JSON object");
  auto member = doc.find("services");
  if (member == doc.end() || member->is_null()) return services;
  if (!member->is_object()) return invalid("\"services\" is not a JSON object");
  for (const auto& [service, keys] : member->items()) {
    auto& entries = services[service];
    if (keys.is_null()) continue;
    if (!keys.is_object()) return invalid("service \"" + service + "\" is not a JSON object");
    for (const auto& [key, secret] : keys.items()) {
      if (secret.is_null()) {
        entries[key];
      } else if (secret.is_string()) {
        entries[key] = secret.get<std::string>();
      } else {
        return invalid("the secret of key \"" + key + "\" is not a JSON string");
      }
    }
  }
  return services;
}

Result<std::string> Encode(const FileCredentialStore::Services& services) {
  // nlohmann's object keeps its members in ascending byte order.
  nlohmann::json members = nlohmann::json::object();
  for (const auto& [service, keys] : services) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, secret] : keys) entries[key] = secret;
    members[service] = std::move(entries);
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["services"] = std::move(members);
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return FailWrap(Error(domain::json_util::ExceptionText(e)), "encode fallback credential store");
  }
}

using Entries = std::map<std::string, std::string>;

// The service's entries and the key's place in them, or the not-found error.
Result<std::pair<FileCredentialStore::Services::iterator, Entries::iterator>> Find(
    FileCredentialStore::Services& services, std::string_view service, std::string_view key) {
  auto entries = services.find(std::string(service));
  if (entries == services.end()) return Fail(SecretNotFoundError());
  auto secret = entries->second.find(std::string(key));
  if (secret == entries->second.end()) return Fail(SecretNotFoundError());
  return std::pair{entries, secret};
}

}  // namespace

std::filesystem::path DefaultFallbackPath() {
  std::filesystem::path dir;
  const std::string xdg = Env("XDG_CONFIG_HOME");
  const std::string home = Env("HOME");
  if (!xdg.empty()) {
    // A relative value counts as no directory at all, as it does for the
    // other programs that follow the base directory rules.
    if (xdg.front() == '/') dir = xdg;
  } else if (!home.empty()) {
    dir = std::filesystem::path(home) / ".config";
  }
  if (dir.empty()) {
    const std::string tmp = Env("TMPDIR");
    dir = tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
  }
  return (dir / "korvel" / kFallbackFileName).lexically_normal();
}

FileCredentialStore::FileCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path FileCredentialStore::LockPath() const {
  std::filesystem::path lock = path_;
  lock += ".lock";
  return lock;
}

Result<FileCredentialStore::Services> FileCredentialStore::Load() const {
  auto text = ReadRegularFile(path_, kMaxFallbackFileBytes);
  if (!text) {
    if (text.error().IsNotFound()) return Services{};
    return Fail(text.error());
  }
  if (text->empty()) return Services{};
  return Decode(*text);
}

Result<> FileCredentialStore::Save(const Services& services) const {
  const std::filesystem::path dir = path_.parent_path();
  auto encoded = Encode(services);
  if (!encoded) return Fail(encoded.error());
  auto root = util::SafeFS::Open(dir);
  if (!root) return FailWrap(root.error(), "write fallback credential store");
  if (auto written = root->AtomicWrite(path_.filename().string(), *encoded, 0600); !written) {
    return FailWrap(written.error(), "write fallback credential store");
  }
  return Ok();
}

Result<std::string> FileCredentialStore::Get(std::string_view service, std::string_view key) {
  if (auto safe = CheckPrivateDirectory(path_.parent_path()); !safe) return Fail(safe.error());
  auto services = Load();
  if (!services) return Fail(services.error());
  auto found = Find(*services, service, key);
  if (!found) return Fail(found.error());
  return found->second->second;
}

Result<> FileCredentialStore::Set(std::string_view service, std::string_view key, std::string_view secret) {
  if (auto created = util::CreateDirectories(path_.parent_path(), 0700); !created) {
    return FailWrap(created.error(), "create fallback credential directory");
  }
  if (auto safe = CheckPrivateDirectory(path_.parent_path()); !safe) return Fail(safe.error());
  auto lock = ExclusiveLock::Acquire(LockPath(), false);
  if (!lock) return FailWrap(lock.error(), "lock fallback credential store");
  auto services = Load();
  if (!services) return Fail(services.error());
  (*services)[std::string(service)][std::string(key)] = std::string(secret);
  return Save(*services);
}

Result<> FileCredentialStore::Delete(std::string_view service, std::string_view key) {
  if (auto safe = CheckPrivateDirectory(path_.parent_path()); !safe) return Fail(safe.error());
  auto lock = ExclusiveLock::Acquire(LockPath(), true);
  if (!lock) return FailWrap(lock.error(), "lock fallback credential store");
  auto services = Load();
  if (!services) return Fail(services.error());
  auto found = Find(*services, service, key);
  if (!found) return Fail(found.error());
  auto [entries, secret] = *found;
  entries->second.erase(secret);
  if (entries->second.empty()) services->erase(entries);
  return Save(*services);
}

}  // namespace korvel::identity
