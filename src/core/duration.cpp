/*
 * Converts between signed 64-bit nanosecond counts and text such as "1h30m0s". Both directions
 * work on an unsigned magnitude and deal with the sign apart, because the most negative count has
 * the magnitude 2^63, which no int64_t can hold. Formatting fills a fixed buffer from its end
 * towards its start, so the smallest unit is written first and the helpers pass the current start
 * along. Parsing eats a string_view from the front, one number and unit at a time, and adds up the
 * parts; its errors quote the whole input rather than what is left of it.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/quote.h"

namespace korvel {
namespace {

using std::chrono::nanoseconds;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Writes the decimals of v / 10^precision into the tail of buf (ending at
// w), without trailing zeros and without the point when they are all zero.
// Returns the new start and v / 10^precision.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int precision) {
  // Set by the first non-zero digit from the right and never cleared, so trailing zeros vanish but
  // inner ones stay: 1050 with precision 3 writes ".05" and leaves v at 1.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInteger(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, and "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error Invalid(std::string_view original) { return Error("time: invalid duration " + QuoteForMessage(original)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow beyond 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so that x * 10 cannot wrap: x is at most 922337203685477580 here,
    // and with a digit 9 it becomes 2^63 + 1, which the second test rejects.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits beyond 63 bits of
// precision are consumed but ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // After one dropped digit the later ones must be dropped too, or they would get the wrong
    // place value. x and scale stop growing together, so x / scale stays the fraction: "25" gives
    // 25 and 100.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero marks an unknown unit, so the caller has to test for it before dividing by the result. The
// micro sign and the Greek letter mu look alike but are different characters; both are accepted.
uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(nanoseconds duration) {
  // The longest text, "-2562047h47m16.854775808s" for the most negative count, takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t count = duration.count();
  // Unsigned negation also covers the most negative value.
  uint64_t u = static_cast<uint64_t>(count);
  bool negative = count < 0;
  if (negative) u = -u;

  if (u < kSecond) {
    // Below one second a smaller unit reads better: 1.2ms, not 0.0012s.
    int precision = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xb5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    // The fraction must come first: it divides u down to the whole part that FormatInteger then
    // writes. 1500000 ns has precision 6, giving ".5" and then 1, so "1.5ms".
    w = FormatFraction(buf, w, u, precision);
    w = FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u: 90.5 s writes ".5", then 90 % 60 = 30, then 1 minute, giving
    // "1m30.5s".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  std::string_view original = text;
  std::string_view s = text;
  uint64_t total = 0;
  bool negative = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well; "00" does not and fails later
  // for want of a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(Invalid(original));

  while (!s.empty()) {
    uint64_t whole = 0;
    uint64_t fraction = 0;
    double scale = 1;

    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(original));
    // LeadingInt also succeeds on no digits at all, so the change in length shows whether there
    // were any. ".5s" and "1.s" are accepted, "." followed by no digit on either side is not.
    size_t before = s.size();
    if (!LeadingInt(s, whole)) return Fail(Invalid(original));
    bool digits_before_point = before != s.size();

    bool digits_after_point = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at_point = s.size();
      LeadingFraction(s, fraction, scale);
      digits_after_point = at_point != s.size();
    }
    if (!digits_before_point && !digits_after_point) return Fail(Invalid(original));

    // The unit runs up to the next digit or point, which splits "1h30m" after the "h". Blanks and
    // signs count as part of it, so "1h -3m" fails on the unit "h -".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteForMessage(original)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(
          Error("time: unknown unit " + QuoteForMessage(unit_text) + " in duration " + QuoteForMessage(original)));
    }

    // Keeps the product within 2^63; for hours the largest whole number let through is 2562047.
    if (whole > kLimit / unit) return Fail(Invalid(original));
    uint64_t value = whole * unit;
    // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 ns. The cast drops anything below a
    // nanosecond, so "0.5ns" adds 0.
    if (fraction > 0) {
      // Double precision keeps fractions of an hour exact to the
      // nanosecond (at most 3.6e12 ns are added here).
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return Fail(Invalid(original));
    }
    total += value;
    if (total > kLimit) return Fail(Invalid(original));
  }
  // Negating the unsigned value and then converting it also yields the most negative count, from a
  // total of exactly 2^63. The same total without a minus sign does not fit and is refused below.
  if (negative) return nanoseconds(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return Fail(Invalid(original));
  return nanoseconds(static_cast<int64_t>(total));
}

Result<nanoseconds> ParseDurationOrNanos(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool integer = !digits.empty();
  for (char c : digits) integer = integer && IsDigit(c);
  // Empty text, a lone sign and text with units end up here. The original text is passed on, sign
  // included, since ParseDuration reads the sign itself.
  if (!integer) return ParseDuration(text);

  uint64_t magnitude = 0;
  // LeadingInt shortens digits, so the error quotes text. Here "5" means 5 ns, whereas
  // ParseDuration would report a missing unit.
  if (!LeadingInt(digits, magnitude)) return Fail(Invalid(text));
  if (negative) return nanoseconds(static_cast<int64_t>(-magnitude));
  if (magnitude > kLimit - 1) return Fail(Invalid(text));
  return nanoseconds(static_cast<int64_t>(magnitude));
}

}  // namespace korvel
