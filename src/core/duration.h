// Duration text in the compact form the agent's files and logs use
// ("1h0m0s", "1m30s", "1.5s", "500ms", "0s"): formatting and parsing
// that agree with the text of the agent's original configuration files
// byte for byte. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

// Hours, minutes and seconds with a decimal fraction ("2h45m0s",
// "1m30.5s"); below one second the largest fitting unit of ms, µs (U+00B5)
// and ns ("1.5ms", "300ns"); "0s" for zero; a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds duration);

// Reads a sequence of decimal numbers, each with an optional fraction and
// a unit of "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m" or "h",
// with an optional leading sign: "1h30m", "-1.5h", "1.5s". A bare "0"
// means zero; any other number needs a unit. Values beyond the range of
// 64-bit nanoseconds are errors.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// For configuration files that store a duration either as text or as an
// integer count of nanoseconds: text made only of an optional sign and
// digits is nanoseconds ("300000000000"), anything else duration text.
Result<std::chrono::nanoseconds> ParseDurationOrNanos(std::string_view text);

}  // namespace korvel
