// Whole-file helpers for tests: read, write, permission bits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::testing {

// The bytes of the file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content (creating it with the process umask).
void WriteFile(const std::filesystem::path& path, std::string_view text);

// The permission bits (07777) of path (links followed); a
// failed stat is a test failure and gives 0.
mode_t FileMode(const std::filesystem::path& path);

}  // namespace korvel::testing
