// A fresh directory under the system's temporary directory for one test or
// suite, removed with everything in it when the object goes. Owned by the
// test that made it; not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::testing {

class TempDir {
 public:
  // The directory is named "<prefix>-XXXXXX"; a failure to make it is a test
  // failure and leaves path() empty.
  explicit TempDir(std::string_view prefix = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvel::testing
