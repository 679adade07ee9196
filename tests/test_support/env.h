// Environment variables changed for one scope: each variable gets back the
// value (or absence) it had before the first change, when the object goes.
// The environment is process-wide: use from the test's main thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets (or, with nullopt, unsets) one variable.
  ScopedEnv(const char* name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvel::testing
