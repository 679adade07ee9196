// dotenv files: KEY=VALUE lines that set environment variables at start-up
// (".env", then ".env.local"). A malformed line is skipped, never fatal.
// Changing the environment is not thread-safe: call these before the
// process starts any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel {

struct DotenvEntry {
  std::string key;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

// Reads dotenv text. Each line is blank, a "#" comment or
//   [export ]KEY=VALUE
// with KEY made of letters, digits, "_" and "." (not starting with a
// digit) and VALUE either unquoted (surrounding blanks dropped, a "#"
// after a blank starts a comment), in single quotes (taken literally) or
// in double quotes (with the escapes \n \r \t \" \\). Anything else, and
// any value holding a NUL byte, is skipped. A key given twice keeps its
// last value, at the place of its first appearance.
std::vector<DotenvEntry> ParseDotenv(std::string_view content);

// Sets the variables of the file at path. Without override, variables
// that are already set (even to "") keep their values. Errors: the file
// cannot be read (IsNotFound() when it is missing) or is larger than 1 MiB.
Result<> LoadDotenv(const std::filesystem::path& path, bool override);

// Start-up: ".env" of the current directory without overriding, then
// ".env.local" overriding. Missing or unreadable files are ignored.
void InitEnv();

}  // namespace korvel
