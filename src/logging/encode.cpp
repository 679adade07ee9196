/*
 * Turns strings, numbers, times, durations and JSON values into log text, mostly by appending to a
 * string the caller owns, so that one line can be built up without temporaries. The string
 * encoders walk their input by way of one UTF-8 decoder, which lets them replace or escape bad
 * bytes one at a time and still produce valid output. AppendCompactJson recurses through a JSON
 * value and hands strings and floats to the same encoders that the handlers call directly. The two
 * clock functions keep the text of the last second in thread-local buffers, so they share no state
 * between threads and need no lock.
 */
#include "logging/encode.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

namespace korvel::logging::encode {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or -1 and length 1 for an invalid byte.
std::pair<std::int32_t, std::size_t> DecodeUtf8(std::string_view s, std::size_t i) {
  // The lead byte fixes the length of the sequence, and each range is checked before its
  // continuation bytes are read. An invalid sequence uses up one byte only, so the caller resumes
  // at the very next byte: a cut-off E2 82 counts as two invalid bytes, not one.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k) -> int {
    // Guards a sequence cut off by the end of the input; without it the read would run past the
    // view.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    const std::int32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong three-byte forms and the UTF-16 surrogates, which are not characters in
    // UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = c1 < 0 ? -1 : cont(2);
    const int c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    const std::int32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Lead byte F4 can still reach beyond the last code point, U+10FFFF, so the upper bound is
    // needed as well as the overlong check.
    if (cp < 0x10000 || cp > 0x10FFFF) return {-1, 1};
    return {cp, 4};
  }
  return {-1, 1};
}

// Writes exactly four hex digits, so cp must not exceed 0xFFFF; no surrogate pairs are made. The
// callers keep to this, since the characters they escape this way all lie in that range.
void AppendU4(std::string& out, std::uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

void AppendUint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Requires v below 100; 7 gives "07". A larger value would produce a character that is not a
// digit.
void AppendTwo(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Fractional digits of ns (0..999999999) with trailing zeros removed.
void AppendFraction(std::string& out, std::uint32_t ns, int digits) {
  // digits is the width of the unit, at most 9 for this buffer. Filling from the right keeps
  // leading zeros: 50 with three digits becomes "050" and is written as ".05".
  char buf[9];
  for (int k = digits - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int len = digits;
  while (len > 0 && buf[len - 1] == '0') --len;
  // A whole number gets no decimal point either.
  if (len == 0) return;
  out += '.';
  out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool html) {
  out += '"';
  // Bytes from start up to i need no escape and have not been copied yet. Every branch that writes
  // an escape first appends this run and then moves start past the escaped input; missing either
  // step would lose or repeat text.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (html) {
            out += "\\b";
          } else {
            AppendU4(out, c);
          }
          break;
        case '\f':
          if (html) {
            out += "\\f";
          } else {
            AppendU4(out, c);
          }
          break;
        default: AppendU4(out, c); break;
      }
      ++i;
      start = i;
      continue;
    }
    auto [cp, len] = DecodeUtf8(s, i);
    if (cp < 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i += len;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU4(out, static_cast<std::uint32_t>(cp));
      i += len;
      start = i;
      continue;
    }
    // A valid multi-byte character stays in the pending run and is copied unchanged with it.
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string_view NonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return {};
}

void AppendFloat(std::string& out, double v) {
  char buf[64];
  const double abs = std::fabs(v);
  // Shortest round-trip digits first; plain notation is laid out from them
  // so that large values read "18446744073709552000", not the exact binary
  // expansion.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  // Zero is excluded by name, as it would otherwise pass the test for small values.
  const bool exponent_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (exponent_form) {
    std::size_t n = sci.size();
    // to_chars writes at least two exponent digits, so "1e-07" is shortened to "1e-7" by moving
    // the last digit over the zero. Positive exponents here start at 21 and have no zero to drop.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Negative zero has had its sign written by now and comes out as "-0".
  if (digits == "0") {
    out += '0';
    return;
  }
  // The digits are d.ddd times ten to the exp, so exp + 1 of them stand before the point. 1.5e+03
  // has digits "15" and four places, giving "1500"; 1.2345e+02 gives "123.45".
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    // For 2.5e-03 two zeros follow the point, then the digits: "0.0025".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

void AppendRfc3339Nano(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. Borrowing
  // a second makes it positive: -1 ns becomes second -1 plus 999999999 ns.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  // The date and clock part changes once a second; cache it per thread.
  thread_local std::int64_t cached_sec = INT64_MIN;
  thread_local char cached[20];
  if (secs != cached_sec) {
    const sys_seconds ss{seconds{secs}};
    const auto day = floor<days>(ss);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{ss - day};
    std::string tmp;
    const int y = static_cast<int>(ymd.year());
    // Keeps the year at four digits, on which the fixed 19-character copy below depends.
    const unsigned yy = static_cast<unsigned>(y < 0 ? 0 : (y > 9999 ? 9999 : y));
    tmp += static_cast<char>('0' + yy / 1000);
    tmp += static_cast<char>('0' + yy / 100 % 10);
    AppendTwo(tmp, yy % 100);
    tmp += '-';
    AppendTwo(tmp, static_cast<unsigned>(ymd.month()));
    tmp += '-';
    AppendTwo(tmp, static_cast<unsigned>(ymd.day()));
    tmp += 'T';
    AppendTwo(tmp, static_cast<unsigned>(hms.hours().count()));
    tmp += ':';
    AppendTwo(tmp, static_cast<unsigned>(hms.minutes().count()));
    tmp += ':';
    AppendTwo(tmp, static_cast<unsigned>(hms.seconds().count()));
    std::memcpy(cached, tmp.data(), 19);
    cached_sec = secs;
  }
  out.append(cached, 19);
  AppendFraction(out, static_cast<std::uint32_t>(ns), 9);
  out += 'Z';
}

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRfc3339Nano(out, t);
  return out;
}

void AppendLocalClock(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms_total / 1000;
  std::int64_t ms = ms_total % 1000;
  // Same borrowing as in AppendRfc3339Nano, so that the three digits below are never taken from a
  // negative number.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  thread_local std::int64_t cached_sec = INT64_MIN;
  thread_local char cached[9];
  if (secs != cached_sec) {
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm_local {};
    // localtime_r fills a local struct, whereas localtime would share one between threads.
    localtime_r(&tt, &tm_local);
    std::string tmp;
    AppendTwo(tmp, static_cast<unsigned>(tm_local.tm_hour));
    tmp += ':';
    AppendTwo(tmp, static_cast<unsigned>(tm_local.tm_min));
    tmp += ':';
    AppendTwo(tmp, static_cast<unsigned>(tm_local.tm_sec));
    std::memcpy(cached, tmp.data(), 8);
    cached_sec = secs;
  }
  out += '[';
  out.append(cached, 8);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += ']';
}

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest 64-bit value,
  // which has no positive counterpart.
  std::uint64_t u = v < 0 ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  if (v < 0) out += '-';
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      AppendUint(out, u);
      out += "ns";
    } else if (u < 1'000'000) {
      AppendUint(out, u / 1000);
      AppendFraction(out, static_cast<std::uint32_t>(u % 1000), 3);
      out += "\xC2\xB5s";
    } else {
      AppendUint(out, u / 1'000'000);
      AppendFraction(out, static_cast<std::uint32_t>(u % 1'000'000), 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secs = u / 1'000'000'000ULL;
  const auto frac = static_cast<std::uint32_t>(u % 1'000'000'000ULL);
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t mins = secs / 60 % 60;
  secs %= 60;
  if (hours > 0) {
    AppendUint(out, hours);
    out += 'h';
  }
  // Minutes are written after hours even when zero, while 90 seconds gives "1m30s" with no hours.
  if (hours > 0 || mins > 0) {
    AppendUint(out, mins);
    out += 'm';
  }
  AppendUint(out, secs);
  AppendFraction(out, frac, 9);
  out += 's';
  return out;
}

namespace {

// Besides control characters, rejects invisible ones such as the soft hyphen, zero-width marks and
// the byte order mark, so that Quote makes them visible.
bool IsPrintable(std::int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = DecodeUtf8(s, i);
    if (cp < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      // Shows the raw byte, so an invalid FF reads \xff and stays distinct from a real U+FFFD in
      // the text.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += len;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(s.data() + i, len);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
          } else {
            // What IsPrintable rejects ends at U+FEFF, so four hex digits are enough.
            AppendU4(out, static_cast<std::uint32_t>(cp));
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

void AppendCompactJson(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, res.ptr);
      break;
    }
    case nlohmann::json::value_t::number_unsigned: AppendUint(out, v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no NaN or infinity, and AppendFloat expects a finite value.
      if (NonFiniteName(d).empty()) {
        AppendFloat(out, d);
      } else {
        out += "null";
      }
      break;
    }
    case nlohmann::json::value_t::string: AppendJsonString(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendCompactJson(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key);
        out += ':';
        AppendCompactJson(out, item);
      }
      out += '}';
      break;
    }
    // Covers null as well as the library's binary and discarded kinds, so the output stays valid
    // JSON.
    default: out += "null"; break;
  }
}

}  // namespace korvel::logging::encode
