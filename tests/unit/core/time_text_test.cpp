/*
 * Checks RFC 3339 text against time points in both directions. Times are UTC instants counted in
 * nanoseconds from 1970, and an offset only changes how an instant is shown. Tables cover
 * formatting, parsing and error text, and a round trip joins formatter and parser. The last test
 * changes the TZ variable of the whole process through ScopedTimeZone, so it must not run beside
 * other threads that use local time.
 */
#include "core/time_text.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Midnight UTC of the date, as a count from the epoch, plus the time of day. 2024-05-01 is day
// 19844, so At(kMay1, 12h) lies 19844 days and 12 hours after the epoch.
TimePoint At(year_month_day date, nanoseconds time_of_day = 0ns) {
  return TimePoint(duration_cast<TimePoint::duration>(sys_days{date}.time_since_epoch() + time_of_day));
}

constexpr auto kMay1 = 2024y / May / 1;
// The signed 64-bit nanosecond count ends at 2262-04-11T23:47:16.854775807Z.
const TimePoint kLatest = TimePoint(nanoseconds(std::numeric_limits<int64_t>::max()));
// The count is -9223372036.854775808s. Text needs a fraction that runs forward, so the second is
// rounded down to -9223372037 and the fraction becomes .145224192.
const TimePoint kEarliest = TimePoint(nanoseconds(std::numeric_limits<int64_t>::min()));

// The same instant and offset are formatted twice: nano is the text with the fraction, whole the
// text without it.
struct TimeFormatCase {
  const char* name;
  TimePoint time;
  seconds offset;
  std::string nano;
  std::string whole;
};

// The offset is added before the date is split up, so 03:00 UTC at -05:30 shows as 21:30 of the
// day before. The fraction loses its trailing zeros and vanishes when it is zero. Without a
// fraction the time is cut to the second before it, also ahead of 1970: -1ns shows as 23:59:59.
TEST(TimeTextTest, FormatsWithAndWithoutFraction) {
  const TimeFormatCase cases[] = {
      {"epoch", TimePoint{}, 0s, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"all nine digits", At(kMay1, 12h + 30min + 123456789ns), 0s, "2024-05-01T12:30:00.123456789Z",
       "2024-05-01T12:30:00Z"},
      {"trailing zeros trimmed", At(kMay1, 12h + 500ms), 0s, "2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00Z"},
      {"one nanosecond", At(kMay1, 1ns), 0s, "2024-05-01T00:00:00.000000001Z", "2024-05-01T00:00:00Z"},
      {"positive offset", At(kMay1, 12h + 500ms), 2h, "2024-05-01T14:00:00.5+02:00", "2024-05-01T14:00:00+02:00"},
      {"negative half-hour offset", At(kMay1, 3h), -(5h + 30min), "2024-04-30T21:30:00-05:30",
       "2024-04-30T21:30:00-05:30"},
      {"offset crosses the year", At(2024y / December / 31, 23h + 30min), 1h, "2025-01-01T00:30:00+01:00",
       "2025-01-01T00:30:00+01:00"},
      {"leap day", At(2024y / February / 29, 23h + 59min + 59s), 0s, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"before the epoch", TimePoint(-1ns), 0s, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {"latest", kLatest, 0s, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {"earliest", kEarliest, 0s, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339Nano(c.time, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339(c.time, c.offset), c.whole);
  }
}

// The expected time is the UTC instant, with the offset already taken off.
struct TimeParseCase {
  const char* name;
  std::string text;
  TimePoint time;
  seconds offset;
};

// "14:30:00+02:00" has to give 12:30 UTC and keep the two hours as utc_offset. "+00:00" and "Z"
// give the same result. ParseRFC3339 reads the same text and must agree on the instant.
TEST(TimeTextTest, ParsesValidText) {
  const TimeParseCase cases[] = {
      {"utc", "2024-05-01T12:30:00Z", At(kMay1, 12h + 30min), 0s},
      {"one fraction digit", "2024-05-01T12:30:00.5Z", At(kMay1, 12h + 30min + 500ms), 0s},
      {"nine fraction digits", "2024-05-01T12:30:00.123456789Z", At(kMay1, 12h + 30min + 123456789ns), 0s},
      {"positive offset", "2024-05-01T14:30:00+02:00", At(kMay1, 12h + 30min), 2h},
      {"negative offset", "2024-04-30T21:30:00.25-05:30", At(kMay1, 3h + 250ms), -(5h + 30min)},
      {"zero offset written out", "2024-05-01T12:30:00+00:00", At(kMay1, 12h + 30min), 0s},
      {"leap day", "2024-02-29T00:00:00Z", At(2024y / February / 29), 0s},
      {"before the epoch", "1969-12-31T23:59:59.999999999Z", TimePoint(-1ns), 0s},
      {"latest", "2262-04-11T23:47:16.854775807Z", kLatest, 0s},
      {"earliest", "1677-09-21T00:12:43.145224192Z", kEarliest, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zoned = ParseRFC3339Zoned(c.text);
    ASSERT_TRUE(zoned.has_value()) << zoned.error().Text();
    EXPECT_EQ(zoned->time, c.time);
    EXPECT_EQ(zoned->utc_offset, c.offset);
    auto plain = ParseRFC3339(c.text);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, c.time);
  }
}

struct TimeErrorCase {
  const char* name;
  std::string text;
  std::string reason;  // the text after the quoted input; empty for the general form
};

// Text of the wrong shape gets the general error, while text of the right shape with a bad field
// names that field. The range message shows whole seconds: the earliest instant is at
// 00:12:43.145224192, so its lower end is rounded up to 00:12:44, the first whole second that
// fits.
TEST(TimeTextTest, RejectsMalformedText) {
  const TimeErrorCase cases[] = {
      {"empty", "", ""},
      {"date only", "2024-05-01", ""},
      {"no zone", "2024-05-01T12:30:00", ""},
      {"space separator", "2024-05-01 12:30:00Z", ""},
      {"lower-case separators", "2024-05-01t12:30:00z", ""},
      {"short month", "2024-5-01T12:30:00Z", ""},
      {"offset without colon", "2024-05-01T12:30:00+0200", ""},
      {"offset too short", "2024-05-01T12:30:00+02", ""},
      {"text after zone", "2024-05-01T12:30:00Zjunk", ""},
      {"comma fraction", "2024-05-01T12:30:00,5Z", ""},
      {"empty fraction", "2024-05-01T12:30:00.Z", "fraction of a second must have 1 to 9 digits"},
      {"ten fraction digits", "2024-05-01T12:30:00.1234567890Z", "fraction of a second must have 1 to 9 digits"},
      {"month 13", "2024-13-01T00:00:00Z", "month out of range"},
      {"month 0", "2024-00-01T00:00:00Z", "month out of range"},
      {"day 0", "2024-05-00T00:00:00Z", "day out of range"},
      {"29 February of a common year", "2023-02-29T00:00:00Z", "day out of range"},
      {"31 April", "2024-04-31T00:00:00Z", "day out of range"},
      {"hour 24", "2024-05-01T24:00:00Z", "hour out of range"},
      {"minute 60", "2024-05-01T12:60:00Z", "minute out of range"},
      {"second 60", "2024-05-01T12:30:60Z", "second out of range"},
      {"offset hour 24", "2024-05-01T12:30:00+24:00", "time zone offset out of range"},
      {"offset minute 60", "2024-05-01T12:30:00+02:60", "time zone offset out of range"},
      {"after the latest", "2262-04-11T23:47:16.854775808Z",
       "outside the representable range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z"},
      {"far future", "9999-12-31T23:59:59Z",
       "outside the representable range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z"},
      {"before the earliest", "1677-09-21T00:12:43.145224191Z",
       "outside the representable range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRFC3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    // The inputs in this table hold nothing that needs escaping, so the quoted form is the text
    // itself between quotes.
    std::string prefix = "parsing time \"" + c.text + "\": ";
    EXPECT_EQ(parsed.error().Text().substr(0, prefix.size()), prefix);
    if (c.reason.empty()) {
      EXPECT_NE(parsed.error().Text().find("not an RFC 3339 time"), std::string::npos) << parsed.error().Text();
    } else {
      EXPECT_EQ(parsed.error().Text(), prefix + c.reason);
    }
  }
}

// An escape byte or a quote from the input must not reach the error text raw, where it could steer
// a terminal or end the quotes early. The number 28 is the length of the expected prefix with its
// escapes written out.
TEST(TimeTextTest, HostileTextIsEscapedInTheError) {
  auto parsed = ParseRFC3339("\x1b[31m\"x");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Text().substr(0, 28), R"(parsing time "\x1b[31m\"x": )");
}

TEST(TimeTextTest, FormattedTextParsesBack) {
  const TimePoint times[] = {
      TimePoint{}, At(kMay1, 12h + 30min + 123456789ns), TimePoint(-1ns), TimePoint(-1500ms), kLatest, kEarliest};
  // Offsets on both sides of UTC, one with a half hour, test the sign and the minutes of the zone
  // text.
  const seconds offsets[] = {0s, 2h, -(9h + 30min)};
  for (auto time : times) {
    for (auto offset : offsets) {
      std::string text = FormatRFC3339Nano(time, offset);
      SCOPED_TRACE(text);
      auto parsed = ParseRFC3339Zoned(text);
      // A parse failure is accepted for the two extreme instants alone. With +02:00, for example,
      // the latest one shows as 01:47:16 on 2262-04-12, a local time past the end of the range.
      if (!parsed) {
        // The shown local date of the extreme points can lie outside the range.
        EXPECT_TRUE(time == kLatest || time == kEarliest) << parsed.error().Text();
        continue;
      }
      EXPECT_EQ(parsed->time, time);
      EXPECT_EQ(parsed->utc_offset, offset);
    }
  }
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not stay valid after it.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // The C library works from its own copy of the zone rules, and tzset makes it read TZ again.
    tzset();
  }
  ~ScopedTimeZone() {
    // No stored value means TZ was not set at all, which differs from an empty TZ, so the variable
    // is removed.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTextTest, LocalOffsetFollowsTheTimeZone) {
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(LocalUtcOffset(At(kMay1)), 0s);
  }
  {
    ScopedTimeZone zone("IST-5:30");  // POSIX form: five and a half hours east
    // POSIX counts hours west of Greenwich as positive, so "-5:30" comes out as an offset of
    // +5h30min.
    EXPECT_EQ(LocalUtcOffset(At(kMay1)), 5h + 30min);
    EXPECT_EQ(FormatRFC3339Nano(At(kMay1, 500ms), LocalUtcOffset(At(kMay1))), "2024-05-01T05:30:00.5+05:30");
  }
  {
    // Summer time runs from the last Sunday in March to the last Sunday in October, so January
    // gives one hour and July two. The offset therefore has to come from the time passed in, not
    // from the current date.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // summer time rules without tz files
    EXPECT_EQ(LocalUtcOffset(At(2024y / January / 15)), 1h);
    EXPECT_EQ(LocalUtcOffset(At(2024y / July / 15)), 2h);
  }
}

}  // namespace
}  // namespace korvel
