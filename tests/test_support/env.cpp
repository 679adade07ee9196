/*
 * Changes environment variables and puts the earlier state back on destruction. Set saves a
 * variable's value only on its first change, so going from "0" to "1" to "2" still restores "0".
 */
#include "test_support/env.h"

#include <stdlib.h>

#include <algorithm>

namespace korvel::testing {

void ScopedEnv::Set(const char* name, std::optional<std::string> value) {
  const bool seen = std::any_of(saved_.begin(), saved_.end(), [&](const auto& entry) { return entry.first == name; });
  if (!seen) {
    // Copied into saved_ before the change below, since setenv may invalidate the pointer from
    // getenv.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace korvel::testing
