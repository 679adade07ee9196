#include "util/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/safe_fs.h"

namespace korvel::util {
namespace {

namespace fs = std::filesystem;

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out is not backtracked below this point
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const fs::path& dir, std::string_view name) {
  std::string joined = dir.string();
  if (joined.empty()) return CleanPath(name);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// Everything up to the last slash, cleaned.
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

// The entries of dir in name order, "." and ".." left out.
Result<std::vector<DirEntry>> ListDir(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return Fail(Error::FromErrno(errno, "open " + dir.string()));
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(stream);
      if (err != 0) return Fail(Error::FromErrno(err, "readdirent " + dir.string()));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// What stands under path may be replaced by a private file of ours: a
// regular file of one name and, with ours_only, of this process's user.
Result<> CheckReplaceable(const File& file, const std::string& path, bool ours_only) {
  struct stat info {};
  if (::fstat(file.Fd(), &info) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(info.st_mode)) return Fail(path + " is not a regular file");
  if (ours_only && info.st_uid != ::geteuid()) {
    return Failf("{} belongs to another user (uid {})", path, info.st_uid);
  }
  if (info.st_nlink != 1) return Fail(path + " has other names (hard links)");
  return Ok();
}

}  // namespace

bool FileExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<std::vector<fs::path>> SubDirs(const fs::path& dir) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(std::move(entries.error()));
  std::vector<fs::path> dirs;
  for (const auto& entry : *entries) {
    if (entry.is_dir) dirs.emplace_back(JoinPath(dir, entry.name));
  }
  return dirs;
}

Result<fs::path> GetFileWithExtension(const fs::path& dir, std::string_view extension) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(std::move(entries.error()));
  std::string wanted = Lower(extension);
  for (const auto& entry : *entries) {
    if (!entry.is_dir && Lower(entry.name).ends_with(wanted)) return fs::path(JoinPath(dir, entry.name));
  }
  return fs::path();
}

bool DeleteSubFolder(const fs::path& sub_folder, std::string_view required_parent_dir) {
  // An empty requirement would match every parent; "/" and "." are never
  // a spooler project's folder.
  std::string cleaned = CleanPath(sub_folder.string());
  if (required_parent_dir.empty() || cleaned == "/" || cleaned == ".") return false;
  if (!Lower(DirOf(sub_folder.string())).ends_with(Lower(required_parent_dir))) return false;
  std::error_code error;
  fs::remove_all(sub_folder, error);
  return !error;
}

std::string TokenFileName(std::string_view subject, std::string_view extension) {
  std::string name(subject);
  name += '.';
  name += extension;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  return name;
}

Result<File> OpenPrivateFileForRewrite(const std::string& path, bool ours_only) {
  // Not truncated on open: what stands under the name is checked first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  File file(fd);
  if (auto replaceable = CheckReplaceable(file, path, ours_only); !replaceable) return Fail(replaceable.error());
  if (::ftruncate(file.Fd(), 0) != 0) return Fail(Error::FromErrno(errno, "truncate " + path));
  // A file left from earlier keeps its mode through open().
  if (::fchmod(file.Fd(), 0600) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return file;
}

Result<fs::path> WriteTokenFileWithExtension(std::string_view subject, std::string_view token,
                                             std::string_view extension) {
  if (subject.empty()) return Fail("subject is empty");
  if (token.empty()) return Fail("token is empty");
  if (extension.empty()) return Fail("extension is empty");
  std::string name = TokenFileName(subject, extension);

  std::error_code cwd_error;
  fs::path cwd = fs::current_path(cwd_error);
  if (cwd_error) {
    return FailWrap(Error(cwd_error.message(), cwd_error), "cannot create absolute token file path");
  }
  std::string path = JoinPath(cwd, name);
  const std::string phrase = "write token file " + path;

  // A NUL would silently cut the name short.
  if (path.find('\0') != std::string::npos) return FailWrap(Error::FromErrno(EINVAL, "open " + path), phrase);
  // A token file from earlier must be one we may write (another user's would
  // stay theirs to read); a link, a FIFO or a directory under the name is
  // refused rather than replaced. The open neither follows nor blocks.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    File existing(fd);
    if (auto replaceable = CheckReplaceable(existing, path, /*ours_only=*/true); !replaceable) {
      return FailWrap(std::move(replaceable.error()), phrase);
    }
  } else if (errno != ENOENT) {
    return FailWrap(Error::FromErrno(errno, "open " + path), phrase);
  }
  // Replaced, never rewritten in place: a disk that fills up halfway leaves
  // the previous token whole.
  auto dir = SafeFS::Open(cwd);
  if (!dir) return FailWrap(std::move(dir.error()), phrase);
  std::string content(token);
  content += '\n';
  if (auto written = dir->AtomicWrite(name, content, 0600); !written)
    return FailWrap(std::move(written.error()), phrase);
  return fs::path(path);
}

Result<> CreateDirectories(const std::filesystem::path& directory, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& element : directory) {
    partial /= element;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return Fail(Error::FromErrno(error == EEXIST ? ENOTDIR : error, "mkdir " + partial.string()));
  }
  return Ok();
}

}  // namespace korvel::util
