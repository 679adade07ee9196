/*
 * Serves lookups over a flat list of path and content pairs. Registration stores one process-wide
 * span, and each tree handed out copies that span but not the files, so a tree obtained before a
 * registration keeps its earlier view.
 */
#include "support/embedded_tree.h"

#include <algorithm>
#include <cerrno>

namespace korvel::sbom {
namespace {

std::span<const EmbeddedFile>& Registered() {
  static std::span<const EmbeddedFile> files;
  return files;
}

Error NotFound(std::string_view op, std::string_view path) {
  return Error::FromErrno(ENOENT, std::string(op) + " " + std::string(path));
}

}  // namespace

// Paths match byte for byte, without normalising: "./a" does not find "a".
Result<std::string_view> EmbeddedTree::ReadFile(std::string_view path) const {
  for (const EmbeddedFile& file : files_) {
    if (file.path == path) return file.content;
  }
  return Fail(NotFound("open", path));
}

Result<std::vector<DirEntry>> EmbeddedTree::ReadDir(std::string_view dir) const {
  std::string prefix(dir);
  if (prefix == ".") prefix.clear();
  // The trailing slash keeps "licenses" from matching "licenses2/x". With prefix "licenses/", the
  // file "licenses/a/LICENSE" leaves "a/LICENSE", giving directory "a", while "licenses/b.txt"
  // leaves no slash and gives file "b.txt".
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  std::vector<DirEntry> entries;
  bool found = false;
  for (const EmbeddedFile& file : files_) {
    if (!file.path.starts_with(prefix) || file.path.size() == prefix.size()) continue;
    found = true;
    std::string_view rest = file.path.substr(prefix.size());
    std::size_t slash = rest.find('/');
    // Several files below one subdirectory produce the same entry, so it is added once.
    DirEntry entry{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    auto same = [&entry](const DirEntry& e) { return e.name == entry.name; };
    if (std::find_if(entries.begin(), entries.end(), same) == entries.end()) {
      entries.push_back(std::move(entry));
    }
  }
  if (!found) return Fail(NotFound("open", dir));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

void RegisterEmbeddedFiles(std::span<const EmbeddedFile> files) { Registered() = files; }

EmbeddedTree KorvelEmbeddedTree() { return EmbeddedTree(Registered()); }

}  // namespace korvel::sbom
