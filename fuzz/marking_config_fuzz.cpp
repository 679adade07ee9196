// The marking configuration file in both layouts: the reader must cope with
// any text, and what it accepts is written so that it reads back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "marking/yaml_config_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using korvel::fuzz::Check;
  auto loaded = korvel::marking::DecodeMarkingConfig(korvel::fuzz::AsText(data, size), "korvel-marking.yaml");
  if (!loaded) return 0;
  auto text = korvel::marking::EncodeMarkingConfig(loaded->config);
  if (!text) return 0;
  auto again = korvel::marking::DecodeMarkingConfig(*text, "korvel-marking.yaml");
  Check(again.has_value(), "a written configuration reads back");
  if (again) Check(again->config == loaded->config && !again->migrated, "a written configuration reads back the same");
  return 0;
}
