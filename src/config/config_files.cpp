/*
 * Decides where configuration files live and which names and formats are accepted, and does the
 * writes confined to one directory. EnsureSavePossible and WriteFileAtomic both create the
 * directory first, then open it as a root and pass only the relative name through that root; the
 * joined path serves for messages. EnsureSavePossible tries a write without changing the content
 * of an existing file. WriteFileAtomic does the real replacement and leaves format and name checks
 * to its callers.
 */
#include "config/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/file_utils.h"
#include "util/safe_fs.h"

namespace korvel::config {
namespace {

constexpr std::string_view kDefaultConfigDir = "/etc/korvel";
constexpr std::string_view kProbeSuffix = ".korvel-check";

}  // namespace

std::filesystem::path ConfigDir() {
  const char* dir = std::getenv("KORVEL_CONFIG_DIR");
  // An empty variable counts as unset; otherwise it would give an empty path, and names joined to
  // it would resolve against the working directory.
  if (dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(kDefaultConfigDir);
}

Result<std::string> FormatFromName(std::string_view name) {
  // Only the part after the last slash is searched, so a dot in a directory name is not taken for
  // an extension: "conf.json/agent" is refused, "a/B.YAML" gives "yaml".
  const auto slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string extension(last.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (extension == "yaml" || extension == "json" || extension == "toml") return extension;
  }
  return Failf("unsupported format for configuration file: {}", name);
}

Result<> CheckConfigName(std::string_view name) {
  if (!name.empty() && name.front() == '/') {
    return Failf("configuration name {} is absolute: it must name a file inside the configuration directory", name);
  }
  // Normalizing folds inner "..": "a/../b.yaml" becomes "b.yaml" and passes, "a/../../b.yaml"
  // becomes "../b.yaml" and is refused. In a normalized relative path ".." can stand only at the
  // front, so testing the first element is enough.
  const std::filesystem::path clean = std::filesystem::path(name).lexically_normal();
  if (!clean.empty() && *clean.begin() == "..") {
    return Failf("configuration name {} leaves the configuration directory", name);
  }
  return Ok();
}

Result<> EnsureSavePossible(const std::filesystem::path& directory, std::string_view name) {
  // Checked first, so that an unsupported name fails before a directory is created for it.
  if (auto format = FormatFromName(name); !format) return Fail(format.error());
  if (auto created = util::CreateDirectories(directory, 0700); !created) {
    return FailWrap(created.error(), fmt::format("cannot create directory {}", directory.string()));
  }
  auto root = util::SafeFS::Open(directory);
  if (!root) return FailWrap(root.error(), fmt::format("cannot scope config directory {}", directory.string()));
  const std::string full = (directory / name).string();

  // With no file at the name, the probe takes the name itself. With one, it gets the suffix
  // ("korvel.yaml.korvel-check"), since the empty atomic write would otherwise replace the
  // configuration.
  std::string probe(name);
  if (auto info = root->Stat(name); info) {
    if (S_ISDIR(info->st_mode)) return Failf("config path points to a directory: {}", full);
    // A FIFO would hold the open until someone reads it; a device is no
    // configuration either.
    if (!S_ISREG(info->st_mode)) return Failf("cannot access config path {}: not a regular file", full);
    // Without O_TRUNC the open tests the permission and leaves the content alone. O_NONBLOCK keeps
    // it from hanging should a FIFO take the name after the Stat.
    auto file = root->OpenFile(name, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY);
    if (!file) return FailWrap(file.error(), fmt::format("no write permission for {}", full));
    if (auto closed = file->Close(name); !closed) {
      return FailWrap(closed.error(), fmt::format("no write permission for {}", full));
    }
    probe += kProbeSuffix;
  } else if (!info.error().IsNotFound()) {
    return FailWrap(info.error(), fmt::format("cannot access config path {}", full));
  }

  // A writable file does not prove that its directory accepts new entries, so this makes the same
  // AtomicWrite call as the later save.
  if (auto written = root->AtomicWrite(probe, "", 0600); !written) {
    return FailWrap(written.error(), fmt::format("no write permission for {}", full));
  }
  if (auto removed = root->Remove(probe); !removed && !removed.error().IsNotFound()) {
    return FailWrap(removed.error(), fmt::format("cleanup probe path {}", probe));
  }
  return Ok();
}

Result<> WriteFileAtomic(const std::filesystem::path& directory, std::string_view name, std::string_view bytes,
                         mode_t permission) {
  if (auto created = util::CreateDirectories(directory, 0700); !created) {
    return FailWrap(created.error(), fmt::format("cannot create directory {}", directory.string()));
  }
  auto root = util::SafeFS::Open(directory);
  if (!root) return FailWrap(root.error(), fmt::format("cannot scope config directory {}", directory.string()));
  if (auto written = root->AtomicWrite(name, bytes, permission); !written) {
    return FailWrap(written.error(), fmt::format("replace config file {}", (directory / name).string()));
  }
  return Ok();
}

}  // namespace korvel::config
