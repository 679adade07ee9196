// Trimming by an explicit set of ASCII characters, for the formats whose
// grammar names the characters (configuration values, XML text, device
// attributes); Unicode white space is domain/text.h's TrimSpace. Pure
// functions; safe from any thread.
#pragma once

#include <string_view>

namespace korvel {

// Space, tab, CR, LF, vertical tab and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";
// Space, tab, CR and LF.
inline constexpr std::string_view kLineSpace = " \t\r\n";

// text without the leading and trailing characters of chars.
inline std::string_view TrimAscii(std::string_view text, std::string_view chars = kAsciiSpace) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace korvel
