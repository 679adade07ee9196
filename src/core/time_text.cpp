/*
 * Converts between time points and RFC 3339 text by way of whole seconds since the epoch plus a
 * nanosecond fraction. Both formatting functions share Format, which shifts the moment by the
 * offset before splitting it into date and clock fields. Parsing runs the other way through a
 * single-use Parser: syntax first, then field ranges, then the offset is subtracted and the result
 * checked for overflow. ParseRFC3339 is the zoned parse with the offset dropped.
 */
#include "core/time_text.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/quote.h"

namespace korvel {
namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity, where C++ division rounds toward zero: -1 / 86400 is 0, but
// FloorDiv gives -1, so a second before the epoch falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Fills the field from the right with leading zeros: 5 at width 2 becomes "05". The value must not
// be negative, width must not exceed 20, and digits beyond width are lost.
void AppendDigits(std::string& out, int64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

std::string Format(TimePoint time, seconds utc_offset, bool with_fraction) {
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Split without multiplying back: the earliest time point would overflow.
  int64_t epoch_seconds = nanos / kNanosPerSecond;
  int64_t fraction = nanos % kNanosPerSecond;
  // Makes the fraction non-negative for moments before the epoch: -1 ns splits into 0 s and -1,
  // which becomes -1 s and 999999999.
  if (fraction < 0) {
    fraction += kNanosPerSecond;
    epoch_seconds -= 1;
  }
  int64_t local_seconds = epoch_seconds + utc_offset.count();
  int64_t day_number = FloorDiv(local_seconds, kSecondsPerDay);
  int64_t second_of_day = local_seconds - day_number * kSecondsPerDay;
  std::chrono::year_month_day date{std::chrono::sys_days{days{day_number}}};

  std::string out;
  // Longest usual result: 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  AppendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendDigits(out, second_of_day / 3600, 2);
  out += ':';
  AppendDigits(out, second_of_day / 60 % 60, 2);
  out += ':';
  AppendDigits(out, second_of_day % 60, 2);
  if (with_fraction && fraction != 0) {
    // Width shrinks with each zero removed, which preserves leading zeros: 50000000 ns ends as 5
    // at width 2, printed ".05". The loop ends because the fraction is not zero here.
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out += '.';
    AppendDigits(out, fraction, width);
  }
  if (utc_offset.count() == 0) {
    out += 'Z';
  } else {
    int64_t minutes = utc_offset.count() / 60;  // toward zero: seconds are dropped
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    AppendDigits(out, minutes / 60 % 100, 2);
    out += ':';
    AppendDigits(out, minutes % 60, 2);
  }
  return out;
}

// A cursor over the text: Number and Literal advance pos_ only when they match, so a failed
// Literal can be followed by a try at another form. Parse does not rewind, so each Parser serves
// one call.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<ZonedTime> Parse() {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Number(4, year) || !Literal('-') || !Number(2, month) || !Literal('-') || !Number(2, day) || !Literal('T') ||
        !Number(2, hour) || !Literal(':') || !Number(2, minute) || !Literal(':') || !Number(2, second)) {
      return Malformed();
    }
    int64_t fraction = 0;
    if (Literal('.')) {
      size_t start = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      size_t count = pos_ - start;
      if (count == 0 || count > 9) return Invalid("fraction of a second must have 1 to 9 digits");
      // Pads on the right to nine digits to get nanoseconds: "5" becomes 500000000.
      for (size_t i = 0; i < 9; ++i) {
        fraction = fraction * 10 + (i < count ? text_[start + i] - '0' : 0);
      }
    }
    int64_t offset = 0;
    if (Literal('Z')) {
      offset = 0;
    } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      bool negative = text_[pos_] == '-';
      ++pos_;
      int64_t offset_hours = 0, offset_minutes = 0;
      if (!Number(2, offset_hours) || !Literal(':') || !Number(2, offset_minutes)) return Malformed();
      if (offset_hours > 23 || offset_minutes > 59) return Invalid("time zone offset out of range");
      offset = (offset_hours * 60 + offset_minutes) * 60;
      if (negative) offset = -offset;
    } else {
      return Malformed();
    }
    // Anything after the zone is refused, even a blank.
    if (pos_ != text_.size()) return Malformed();

    if (month < 1 || month > 12) return Invalid("month out of range");
    std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                     std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 29 February passes only in a leap year.
    if (day < 1 || !date.ok()) return Invalid("day out of range");
    if (hour > 23) return Invalid("hour out of range");
    if (minute > 59) return Invalid("minute out of range");
    if (second > 59) return Invalid("second out of range");

    int64_t day_number = std::chrono::sys_days{date}.time_since_epoch().count();
    // The fields are local time, so the offset is subtracted to reach UTC: 14:30 at +02:00 is
    // 12:30Z.
    int64_t epoch_seconds = day_number * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    // Before the epoch, step from the next whole second back, so that the
    // earliest representable moment does not overflow on the way.
    int64_t whole = epoch_seconds;
    // For half a second before the epoch, whole -1 and part 500000000 become 0 and -500000000. At
    // the lower limit, -9223372037 s times 10^9 would overflow, while -9223372036 s fits and the
    // negative part completes it.
    int64_t part = fraction;
    if (whole < 0 && part > 0) {
      whole += 1;
      part -= kNanosPerSecond;
    }
    int64_t nanos = 0;
    // Four-digit years reach far beyond what 64-bit nanoseconds hold, so year 9999 passes the
    // field checks and is stopped here.
    if (__builtin_mul_overflow(whole, kNanosPerSecond, &nanos) || __builtin_add_overflow(nanos, part, &nanos)) {
      return Invalid("outside the representable range 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z");
    }
    return ZonedTime{TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos))),
                     seconds(offset)};
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly width digits. On failure pos_ stays put, but value may already be changed. The
  // subtraction cannot wrap because pos_ never passes the end of the text.
  bool Number(int width, int64_t& value) {
    if (text_.size() - pos_ < static_cast<size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      char c = text_[pos_ + static_cast<size_t>(i)];
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(width);
    return true;
  }

  bool Literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::unexpected<Error> Invalid(std::string_view reason) const {
    return Fail("parsing time " + QuoteForMessage(text_) + ": " + std::string(reason));
  }

  std::unexpected<Error> Malformed() const {
    return Invalid(
        "not an RFC 3339 time (want \"2006-01-02T15:04:05Z\", optionally with a fraction of up to "
        "9 digits and an offset such as \"+02:00\")");
  }

  // Not owned: the caller's text must stay alive while parsing, also for the error messages that
  // quote it.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string FormatRFC3339Nano(TimePoint time, seconds utc_offset) { return Format(time, utc_offset, true); }

std::string FormatRFC3339(TimePoint time, seconds utc_offset) { return Format(time, utc_offset, false); }

seconds LocalUtcOffset(TimePoint time) {
  // floor keeps a moment before the epoch in its own second; truncation would move -0.5 s to 0
  // instead of -1.
  std::time_t moment = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(time));
  std::tm local{};
  // A failed conversion falls back to UTC.
  if (localtime_r(&moment, &local) == nullptr) return seconds(0);
  return seconds(local.tm_gmtoff);
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view text) { return Parser(text).Parse(); }

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto zoned = ParseRFC3339Zoned(text);
  if (!zoned) return Fail(std::move(zoned.error()));
  return zoned->time;
}

}  // namespace korvel
