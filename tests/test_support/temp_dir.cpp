/*
 * Makes a unique directory with mkdtemp and deletes its tree on destruction; an empty path_ marks
 * a failed creation, so the destructor then has nothing to remove.
 */
#include "test_support/temp_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace korvel::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace korvel::testing
