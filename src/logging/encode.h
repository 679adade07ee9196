// Text encoders shared by the handlers: JSON strings and numbers in the
// form the log readers expect, RFC 3339 and console clock times, and
// double-quoted text for messages. Pure functions; callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvel::logging::encode {

// Appends s as a quoted JSON string. Control characters are escaped,
// invalid UTF-8 becomes U+FFFD, U+2028/U+2029 are escaped. With html set,
// '<', '>' and '&' are escaped too and \b, \f use their short forms (the
// console form); without it they are \u0008 and \u000c (the file form).
void AppendJsonString(std::string& out, std::string_view s, bool html = false);

// Appends a float the way JSON readers of our logs expect: shortest
// round-trip digits, plain notation for 1e-6 <= |v| < 1e21, otherwise
// exponent notation without a leading zero in the exponent ("1e-7").
// NaN and infinities are not JSON: the caller decides (see FloatError).
void AppendFloat(std::string& out, double v);
// "NaN", "+Inf" or "-Inf" for non-finite values, empty otherwise.
std::string_view NonFiniteName(double v);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros
// trimmed ("2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00Z").
void AppendRfc3339Nano(std::string& out, std::chrono::system_clock::time_point t);
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);

// "[HH:MM:SS.mmm]" in local time.
void AppendLocalClock(std::string& out, std::chrono::system_clock::time_point t);

// Compact duration text: "1h0m0s", "1.5s", "500ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

// s in double quotes with Go-style escapes, as printed by %q.
std::string Quote(std::string_view s);

// Renders a JSON value compactly (keys in the value's own order, which is
// sorted for nlohmann::json objects) with the file form of strings.
void AppendCompactJson(std::string& out, const nlohmann::json& v);

}  // namespace korvel::logging::encode
