// Duration and RFC 3339 time texts from configuration files and JSON
// bodies: no text may crash a parser, and whatever a parser accepts is
// formatted so that it parses back to the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/duration.h"
#include "core/time_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using korvel::fuzz::Check;
  const std::string_view text = korvel::fuzz::AsText(data, size);
  for (auto parsed : {korvel::ParseDuration(text), korvel::ParseDurationOrNanos(text)}) {
    if (!parsed) continue;
    auto again = korvel::ParseDuration(korvel::FormatDuration(*parsed));
    Check(again.has_value() && *again == *parsed, "a formatted duration parses back the same");
  }
  if (auto zoned = korvel::ParseRFC3339Zoned(text)) {
    auto again = korvel::ParseRFC3339Zoned(korvel::FormatRFC3339Nano(zoned->time, zoned->utc_offset));
    Check(again.has_value() && again->time == zoned->time && again->utc_offset == zoned->utc_offset,
          "a formatted time parses back the same");
  }
  (void)korvel::ParseRFC3339(text);
  return 0;
}
