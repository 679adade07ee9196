/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged, and reports permission
 * bits through stat.
 */
#include "test_support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace korvel::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t FileMode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "stat " << path << " failed";
    return 0;
  }
  // Masks off the file type: a regular file's 0100644 becomes 0644.
  return info.st_mode & 07777;
}

}  // namespace korvel::testing
