/*
 * Decodes UTF-8 one code point at a time and builds validation and trimming on that decoder. The
 * callers rely on how far DecodeRune moves pos: IsValidUTF8 tells failures by the width, and
 * TrimSpace uses it to confirm a guess made while walking backwards.
 */
#include "domain/text.h"

namespace korvel::domain {

char32_t DecodeRune(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    return kReplacementChar;
  }
  // This must come before the continuation bytes are read, or a cut-off sequence would index past
  // the end.
  if (pos + len > text.size()) {
    ++pos;
    return kReplacementChar;
  }
  unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) {
    ++pos;
    return kReplacementChar;
  }
  // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 here and 0x20AC in
  // the loop.
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

bool IsUnicodeSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsValidUTF8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = DecodeRune(text, pos);
    // A literal U+FFFD is three bytes wide; a decoding failure is one.
    if (c == kReplacementChar && pos - start == 1) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!IsUnicodeSpace(DecodeRune(text, next))) break;
    begin = next;
  }
  text.remove_prefix(begin);
  // Trailing white space: step back over continuation bytes to a lead byte.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t probe = start;
    char32_t c = DecodeRune(text, probe);
    // The decoded sequence must end exactly at end. For E3 80 80 80 the walk reaches E3, but
    // U+3000 takes only three bytes, so the stray last byte stops the trimming and is kept.
    if (probe != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace korvel::domain
