// RFC 3339 time text ("2024-05-01T12:30:00.5Z", "2024-05-01T14:30:00+02:00")
// with up to nine fractional digits, as used in JSON bodies and log files.
// Time points keep nanosecond precision (system_clock counts nanoseconds
// on Linux). Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

using TimePoint = std::chrono::system_clock::time_point;

// With the fraction of a second, trailing zeros trimmed and no point when
// it is zero: "2024-05-01T12:30:00.123456789Z", "2024-05-01T12:30:00Z".
// utc_offset is the shown zone's offset east of UTC: zero gives "Z",
// anything else "+hh:mm" or "-hh:mm" (seconds of an offset are dropped).
std::string FormatRFC3339Nano(TimePoint time, std::chrono::seconds utc_offset = std::chrono::seconds(0));

// Whole seconds only; the fraction is cut off, not rounded.
std::string FormatRFC3339(TimePoint time, std::chrono::seconds utc_offset = std::chrono::seconds(0));

// The offset of the local time zone (TZ, /etc/localtime) at that moment.
std::chrono::seconds LocalUtcOffset(TimePoint time);

struct ZonedTime {
  TimePoint time;
  std::chrono::seconds utc_offset{0};  // as written in the text; "Z" is zero
};

// Reads "YYYY-MM-DDTHH:MM:SS", an optional "." with 1 to 9 digits, then
// "Z" or "+hh:mm"/"-hh:mm". Fields out of range (month 13, 30 February,
// hour 24, second 60) and moments that a TimePoint cannot hold (before
// 1677 or after 2262) are errors.
Result<TimePoint> ParseRFC3339(std::string_view text);
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

}  // namespace korvel
