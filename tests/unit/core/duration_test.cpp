/*
 * Checks the conversion between nanosecond counts and duration text such as "1h30m0s" in both
 * directions. Tables fix the exact text, value or error for each input, and a loop runs the rows
 * under SCOPED_TRACE so that a failure names its row. One test feeds formatted text back into the
 * parser, which ties the two directions together. Another covers the variant that also reads a
 * bare integer as nanoseconds. The ends of the int64_t range recur through the tables, because
 * overflow and sign handling go wrong there first.
 */
#include "core/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 9223372036 whole seconds are 2562047h47m16s, which is why this value prints as
// "2562047h47m16.854775807s".
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude is one larger than kMax, so an int64_t cannot hold the negated value. The rows
// with kMin catch a formatter or parser that works on a negated signed count.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct FormatCase {
  const char* name;
  nanoseconds duration;
  std::string text;
};

// Below one second the text uses a single unit with a decimal fraction, so 1100ns becomes "1.1µs".
// From one minute on, the smaller units stay even when they are zero, as in "5m0s" and "1h0m0s".
// Trailing zeros of a fraction are dropped but leading ones are kept: 8min + 1ns gives
// "8m0.000000001s".
TEST(DurationTest, FormatsTheCompactText) {
  const FormatCase cases[] = {
      {"zero", 0ns, "0s"},
      {"nanoseconds", 1ns, "1ns"},
      {"three hundred nanoseconds", 300ns, "300ns"},
      {"microseconds use the micro sign", 1100ns, "1.1\u00b5s"},
      {"milliseconds", 2200us, "2.2ms"},
      {"half a second", 500ms, "500ms"},
      {"seconds with fraction", 3300ms, "3.3s"},
      {"one and a half seconds", 1500ms, "1.5s"},
      {"minutes and seconds", 4min + 5s, "4m5s"},
      {"minute and a half", 90s, "1m30s"},
      {"whole minutes keep zero seconds", 5min, "5m0s"},
      {"whole hour", 1h, "1h0m0s"},
      {"hours minutes seconds", 5h + 6min + 7001ms, "5h6m7.001s"},
      {"nanosecond above minutes", 8min + 1ns, "8m0.000000001s"},
      {"negative hours", -90min, "-1h30m0s"},
      {"negative below a second", -1500us, "-1.5ms"},
      {"largest", nanoseconds(kMax), "2562047h47m16.854775807s"},
      {"smallest", nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.duration), c.text);
  }
}

struct ParseCase {
  const char* name;
  std::string text;
  nanoseconds duration;
};

// The value is the sum of number and unit pairs in any order, and a leading sign covers the whole
// sum: "-2m3.4s" is -(120s + 3.4s) = -123.4s. Only a zero may stand without a unit. Both code
// points for the micro sign, U+00B5 and U+03BC, are accepted.
TEST(DurationTest, ParsesEveryAcceptedForm) {
  // Some rows guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
  // numbers must not pass through floating point. The nineteen threes times 3600000000000ns come
  // to just under 1200000000000ns, so plain truncation would miss the expected 20min by one
  // nanosecond.
  const ParseCase cases[] = {
      {"bare zero", "0", 0ns},
      {"signed zeros", "-0", 0ns},
      {"plus zero", "+0", 0ns},
      {"zero seconds", "0s", 0ns},
      {"seconds", "5s", 5s},
      {"many seconds", "1478s", 1478s},
      {"negative", "-5s", -5s},
      {"plus sign", "+5s", 5s},
      {"decimal", "5.6s", 5600ms},
      {"point without decimals", "5.s", 5s},
      {"decimals without integer", ".5s", 500ms},
      {"trailing zero decimals", "100.00100s", 100001ms},
      {"nanoseconds", "300ns", 300ns},
      {"ascii micro", "11us", 11us},
      {"micro sign", "12\u00b5s", 12us},
      {"greek mu", "12\u03bcs", 12us},
      {"milliseconds", "500ms", 500ms},
      {"minutes", "15m", 15min},
      {"hours", "16h", 16h},
      {"canonical five minutes", "5m0s", 5min},
      {"canonical hour", "1h0m0s", 1h},
      {"minute and a half", "1m30s", 90s},
      {"hours and minutes", "2h45m", 2h + 45min},
      {"negative fraction of hours", "-1.5h", -90min},
      {"units in any order", "10.5s4m", 4min + 10500ms},
      {"negative mixed", "-2m3.4s", -(2min + 3400ms)},
      {"all units", "1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"third of an hour", "0.3333333333333333333h", 20min},
      {"long fraction keeps precision", "0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"precise nanoseconds", "9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"largest", "9223372036854775807ns", nanoseconds(kMax)},
      {"largest in micro", "9223372036854775.807us", nanoseconds(kMax)},
      {"largest split", "9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"smallest", "-9223372036854775808ns", nanoseconds(kMin)},
      {"smallest formatted", "-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseDuration(c.text);
    // ASSERT leaves the test before the value is read from a failed result. The streamed error
    // text is evaluated only when the check fails, so error() is not called on a success.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->count(), c.duration.count());
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

// The whole error text is compared, including the quoted input. Bytes outside printable ASCII
// appear as \x escapes, even when they form valid UTF-8 such as U+FFFD. A number at the end of the
// text lacks a unit, while whatever follows a number up to the end in "1 s" is taken as the unit,
// space included.
TEST(DurationTest, RejectsMalformedAndOutOfRangeText) {
  // The range rows sit right at the limits: 9223372036854ms + 775us + 808ns is
  // 9223372036854775808ns, one above kMax, although each part fits alone. The literal "\xff" "ff"
  // is split because a hex escape takes in all hex digits that follow it.
  const ErrorCase cases[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"number without unit", "3", R"(time: missing unit in duration "3")"},
      {"fraction without unit", "1.5", R"(time: missing unit in duration "1.5")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
      {"unit only", "s", R"(time: invalid duration "s")"},
      {"point only", ".", R"(time: invalid duration ".")"},
      {"point and unit", ".s", R"(time: invalid duration ".s")"},
      {"signed point", "+.s", R"(time: invalid duration "+.s")"},
      {"unknown unit", "1d", R"(time: unknown unit "d" in duration "1d")"},
      {"space inside", "1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"quote escaped", "1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"non-ascii unit", "1\x85\x85", R"(time: unknown unit "\x85\x85" in duration "1\x85\x85")"},
      {"invalid utf-8",
       "\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"replacement character", "\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"just above the largest", "9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"far above the largest", "9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"below the smallest", "-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"fraction overflows", "9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"sum overflows", "9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"hours overflow", "2562048h", R"(time: invalid duration "2562048h")"},
      {"huge integer", "99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.has_value()) << parsed->count();
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

TEST(DurationTest, FormattedTextParsesBack) {
  const nanoseconds values[] = {0ns,
                                1ns,
                                999ns,
                                1us,
                                1500us,
                                999999999ns,
                                1s,
                                61s,
                                3601s,
                                -7h - 1ns,
                                123456789012345ns,
                                nanoseconds(kMax),
                                nanoseconds(kMin)};
  for (auto value : values) {
    // The text also serves as the trace label, since it identifies the value that failed.
    std::string text = FormatDuration(value);
    SCOPED_TRACE(text);
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    // The count must come back exactly, with no tolerance, also for kMin.
    EXPECT_EQ(parsed->count(), value.count());
  }
}

// An integer without a unit counts nanoseconds here, so "300000000000" is 300s or 5min, where
// ParseDuration would report a missing unit. Other text follows the duration rules.
TEST(DurationTest, ReadsTextOrIntegerNanoseconds) {
  const ParseCase cases[] = {
      {"integer nanoseconds", "300000000000", 5min},
      {"negative integer", "-5", -5ns},
      {"signed integer", "+7", 7ns},
      {"zero", "0", 0ns},
      {"smallest integer", "-9223372036854775808", nanoseconds(kMin)},
      {"duration text", "5m0s", 5min},
      {"fraction text", "1.5s", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseDurationOrNanos(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->count(), c.duration.count());
  }
  // An integer outside the int64_t range is reported as an invalid duration, not as a missing
  // unit. "1.5" is no integer, so it still gets the missing unit error.
  const ErrorCase errors[] = {
      {"integer too large", "9223372036854775808", R"(time: invalid duration "9223372036854775808")"},
      {"integer too small", "-9223372036854775809", R"(time: invalid duration "-9223372036854775809")"},
      {"number with fraction", "1.5", R"(time: missing unit in duration "1.5")"},
      {"empty", "", R"(time: invalid duration "")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseDurationOrNanos(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace korvel
