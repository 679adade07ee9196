// The automatic-update configuration file: the reader must cope with any
// text, and a record it accepts is written so that it reads back the same.
#include <cstddef>
#include <cstdint>

#include "config/update_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using korvel::fuzz::Check;
  const std::string_view text = korvel::fuzz::AsText(data, size);
  auto minutes = korvel::update::ParseTimeOfDay(text);
  if (minutes) Check(*minutes >= 0 && *minutes < 24 * 60, "a time of day lies within the day");
  auto config = korvel::update::DecodeUpdateConfig(text, "korvel-update.yaml");
  if (!config) return 0;
  auto again = korvel::update::DecodeUpdateConfig(korvel::update::EncodeUpdateConfig(*config), "korvel-update.yaml");
  Check(again.has_value() && *again == *config, "a written update configuration reads back the same");
  return 0;
}
