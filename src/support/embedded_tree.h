// A read-only file tree compiled into the executable: the bill of materials
// and the license texts. The korvel build generates one source that
// registers the tree during static initialisation; the provider reads it
// without any file access at run time. The registered files are immutable
// and may be read from any thread once main has started.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel::sbom {

// One file: a clean relative path with "/" separators, and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// A view over embedded files; directories are implied by the paths. The
// files must outlive the tree and every view read from it.
class EmbeddedTree {
 public:
  EmbeddedTree() = default;
  explicit EmbeddedTree(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file's bytes; a "does not exist" error when there is no such file.
  Result<std::string_view> ReadFile(std::string_view path) const;

  // The entries directly below `dir` in name order; a "does not exist"
  // error when no file lies below it.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// Installs the tree of this executable (called by the generated source).
// The files must outlive the process.
void RegisterEmbeddedFiles(std::span<const EmbeddedFile> files);

// The registered tree; empty when nothing was registered.
EmbeddedTree KorvelEmbeddedTree();

}  // namespace korvel::sbom
