// Quoting of untrusted text inside error messages: the text between double
// quotes, with quotes and backslashes escaped and control or non-ASCII
// bytes written as \xNN, so hostile input can never break a message or a
// terminal. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

inline std::string QuoteForMessage(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace korvel
