// Small UTF-8 text helpers shared by the domain rules: decoding one code
// point the way a lenient reader does (an invalid byte is U+FFFD and one
// byte wide), the Unicode White_Space property, and trimming by it.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::domain {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at text[pos] and advances pos past it.
// Ill-formed input (bad lead or continuation byte, overlong form, surrogate,
// value above U+10FFFF, truncated sequence) yields kReplacementChar and
// advances by exactly one byte. Requires pos < text.size().
char32_t DecodeRune(std::string_view text, std::size_t& pos);

// True for the characters of the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// True when text is well-formed UTF-8.
bool IsValidUTF8(std::string_view text);

// text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// True when text is empty or made only of Unicode white space.
inline bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

}  // namespace korvel::domain
