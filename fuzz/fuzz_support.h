// Small helpers shared by the fuzz targets: the input as text, and a
// property check that aborts, so that libFuzzer keeps the input that broke
// a round trip just as it keeps one that crashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace korvel::fuzz {

inline std::string_view AsText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void Check(bool holds, const char* property, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s (%s:%u)\n", property, where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace korvel::fuzz
