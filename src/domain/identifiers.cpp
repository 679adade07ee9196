/*
 * Validates a name in one pass: ASCII bytes are looked up in a table built at compile time, and
 * other bytes are decoded as UTF-8 to tell white space from foreign characters.
 */
#include "domain/identifiers.h"

#include <array>

#include "domain/text.h"

namespace korvel::domain {
namespace {

constexpr std::array<bool, 128> MakeAlphabet() {
  std::array<bool, 128> allowed{};
  // The alphabet must stay ASCII, since a larger value would index past the table.
  for (char c : kIdentifierAlphabet) allowed[static_cast<unsigned char>(c)] = true;
  return allowed;
}

constexpr std::array<bool, 128> kAllowed = MakeAlphabet();

}  // namespace

Result<> IsValidMQTTSingleSegmentName(std::string_view name) {
  if (name.empty()) return Fail("empty name");
  // One pass notes every kind of fault; the report follows the fixed order.
  bool space = false, nul = false, reserved = false, foreign = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto byte = static_cast<unsigned char>(name[pos]);
    if (byte < 0x80) {
      ++pos;
      if (kAllowed[byte]) continue;
      if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
        space = true;
        break;  // nothing outranks white space
      }
      if (byte == 0) {
        nul = true;
      } else if (byte == '/' || byte == '+' || byte == '#') {
        reserved = true;
      } else {
        foreign = true;
      }
      continue;
    }
    // The loop relies on DecodeRune to move pos forward; this branch never advances it itself.
    char32_t c = DecodeRune(name, pos);
    if (IsUnicodeSpace(c)) {
      space = true;
      break;
    }
    foreign = true;
  }
  // For "a/b c" the slash sets reserved, then the blank ends the scan and white space is reported.
  if (space) return Fail("identifier contains whitespace");
  if (nul) return Fail("identifier contains NUL byte");
  if (reserved) return Fail("identifier contains invalid characters /+#");
  if (foreign) return Fail("identifier contains characters outside the allowed alphabet");
  return Ok();
}

}  // namespace korvel::domain
