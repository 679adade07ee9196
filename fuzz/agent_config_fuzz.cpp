// The agent configuration file in the three formats it may have: the first
// byte picks YAML, JSON or TOML, the rest is the file. No text may crash
// the tree reader or the mapping of its sections.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_file.h"
#include "config/tree.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kFormats[] = {"yaml", "json", "toml"};
  const std::string_view format = kFormats[data[0] % 3];
  auto tree = korvel::config::ParseTree(korvel::fuzz::AsText(data + 1, size - 1), format, "korvel.yaml");
  if (!tree) return 0;
  auto decoded = korvel::config::DecodeFileAppConfig(*tree);
  auto text = korvel::config::EmitTree(*tree, format);
  if (!text) return 0;
  auto again = korvel::config::ParseTree(*text, format, "korvel.yaml");
  korvel::fuzz::Check(again.has_value(), "a written tree reads back");
  return 0;
}
