/*
 * Assembles the version text from the build constants, with a component's changelog as fallback
 * for the release. WriteVersion asks for a provider, which settles the release once, and Release
 * then joins it with the revision and the build time. Discovery turns a component into a path,
 * reads the file confined to its folder, collects the headings at line starts and takes the
 * largest by numeric comparison. The build time is tried against a table of layouts, each on a
 * fresh Scanner, and converted to UTC. Nothing here keeps mutable state, so the functions can be
 * called in any order.
 */
#include "support/version.h"

#include <algorithm>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "core/quote.h"
#include "support/build_constants.h"
#include "util/safe_fs.h"

namespace korvel::version {
namespace {

constexpr std::string_view kDev = "dev";
constexpr std::size_t kShortCommit = 7;
// A changelog is a hand-written text; anything larger is not one.
constexpr std::size_t kMaxChangelogBytes = 8 << 20;

// Both views point at string literals, so a path handed out by ChangelogPath stays valid for the
// whole run.
struct KnownComponent {
  std::string_view name;
  std::string_view changelog;
};

constexpr KnownComponent kComponents[] = {
    {kKorvelAgent, "cmd/korvel_agent/CHANGELOG.md"},
    {kKorvelCentral, "cmd/korvel_central/CHANGELOG.md"},
    {kKorvelControllerClient, "korvel_controller_js/CHANGELOG.md"},
};

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty or "." folder adds no prefix, so error messages show the plain relative path.
  // Otherwise exactly one slash is ensured: "src" and "src/" both give "src/a.md" for "a.md".
  if (dir.empty() || dir == ".") return std::string(name);
  std::string path(dir);
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Reads `name` inside `dir` without leaving it (a symbolic link that leads
// outside the folder is refused). Only a regular file of sane size is read:
// a FIFO in its place would block the version command forever.
Result<std::string> ReadConfined(const std::string& dir, std::string_view name) {
  // The folder is the confinement root and must open first. Errors of both steps go up without the
  // path, which DiscoverLatestVersion adds.
  Result<util::SafeFS> root = util::SafeFS::Open(dir);
  if (!root) return Fail(root.error());
  return root->ReadFile(name, kMaxChangelogBytes);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Newline counts as white space, so a line holding just "##" followed by a line that starts with
// "1.2.3" also matches as a heading.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One number of a version heading: "0" or a digit string without a leading
// zero. Returns the end position or npos.
std::size_t MatchNumber(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !IsDigit(text[pos])) return std::string_view::npos;
  // A zero ends the number at once. In "01.2.3" the next character is then "1" instead of the dot,
  // and in "1.2.03" the boundary test meets the "3", so both are refused.
  if (text[pos] == '0') return pos + 1;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

// Matches "##", white space, an optional "v" and X.Y.Z followed by a word
// boundary, at `pos`. Returns the version text or nullopt. Greedy matching
// is exact here: a shorter digit run would leave a digit before the boundary.
std::optional<std::string_view> MatchHeading(std::string_view text, std::size_t pos) {
  // pos may equal the text's size, where substr gives an empty view, but must not exceed it, or
  // substr throws.
  if (text.substr(pos, 2) != "##") return std::nullopt;
  pos += 2;
  std::size_t spaces = pos;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos == spaces) return std::nullopt;
  std::size_t start = pos;
  if (pos < text.size() && text[pos] == 'v') ++pos;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    pos = MatchNumber(text, pos);
    if (pos == std::string_view::npos) return std::nullopt;
  }
  // "1.2.3-rc1" yields "1.2.3" because "-" is no word character, while "1.2.3rc1" is refused.
  if (pos < text.size() && IsWordChar(text[pos])) return std::nullopt;
  // The result keeps the optional "v" and is a view into text, so the caller must copy it before
  // the text goes away.
  return text.substr(start, pos - start);
}

std::string_view StripV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// Returns the dot-separated part at a zero-based index: index 1 of "1.2.3" is "2". A missing part
// gives an empty view, which IsNumber rejects, so CompareVersions then falls back to text order.
std::string_view Part(std::string_view v, int index) {
  for (int i = 0; i < index; ++i) {
    std::size_t dot = v.find('.');
    if (dot == std::string_view::npos) return {};
    v.remove_prefix(dot + 1);
  }
  return v.substr(0, v.find('.'));
}

bool IsNumber(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// Reduces the result of a text comparison, whose magnitude is unspecified, to -1, 0 or 1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Numeric order of digit strings of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Leading zeros would spoil the length comparison below. One digit is kept, so "000" becomes "0"
  // and "007" becomes "7".
  auto trim = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  // Without leading zeros the longer number is the larger, so "10" beats "9". At equal length,
  // text order is numeric order. Nothing is converted to an integer, so long digit strings cannot
  // overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// The date and time as written in the text, before the offset is applied. FormatBuildTime does the
// conversion to UTC.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_minutes = 0;  // east of UTC
};

// A cursor over the build-time text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly count digits, so "07" with count 2 gives 7. On failure the position stays put,
  // but value may already hold a partial number.
  bool Digits(int count, int& value) {
    if (pos_ + static_cast<std::size_t>(count) > text_.size()) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    return true;
  }
  bool Char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A fractional second is accepted after the seconds in every layout.
  void Fraction() {
    // The separator is consumed only if a digit follows. The digits are skipped without being
    // stored, so the time is cut to whole seconds, not rounded.
    if (pos_ + 1 < text_.size() && (text_[pos_] == '.' || text_[pos_] == ',') && IsDigit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Which zone suffix a layout demands after the seconds. With kNone the offset stays 0, so the time
// is taken as UTC.
enum class Zone { kZOrColonOffset, kZ, kOffset, kColonOffset, kNone };

struct Layout {
  bool extended;  // "2006-01-02" and "15:04:05" rather than "20060102" and "150405"
  char separator;
  Zone zone;
};

// Tried in this order; the first that accepts the whole text wins.
constexpr Layout kLayouts[] = {
    {true, 'T', Zone::kZOrColonOffset},  // RFC 3339
    {true, 'T', Zone::kZOrColonOffset},  // RFC 3339 with fractional seconds
    {false, 'T', Zone::kZ},              // 20060102T150405Z
    {false, 'T', Zone::kOffset},         // 20060102T150405-0700
    {false, 'T', Zone::kColonOffset},    // 20060102T150405-07:00
    {true, ' ', Zone::kZOrColonOffset},  // 2006-01-02 15:04:05Z07:00
    {true, ' ', Zone::kNone},            // 2006-01-02 15:04:05 (UTC)
};

// Reads a signed offset into minutes, written only on success: "-07:30" gives -(7 * 60 + 30) =
// -450. The colon is strict both ways, since without the flag Digits fails on it.
bool ParseOffset(Scanner& s, bool colon, int& minutes) {
  int sign = 0;
  if (s.Char('+')) {
    sign = 1;
  } else if (s.Char('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh = 0;
  int mm = 0;
  if (!s.Digits(2, hh)) return false;
  if (colon && !s.Char(':')) return false;
  if (!s.Digits(2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  minutes = sign * (hh * 60 + mm);
  return true;
}

// Consumes the text from left to right and gives up at the first mismatch. Each call has its own
// Scanner and Civil, so a failed layout leaves nothing behind for the next one.
std::optional<Civil> ParseWith(std::string_view text, const Layout& layout) {
  Scanner s(text);
  Civil c;
  if (!s.Digits(4, c.year)) return std::nullopt;
  if (layout.extended && !s.Char('-')) return std::nullopt;
  if (!s.Digits(2, c.month)) return std::nullopt;
  if (layout.extended && !s.Char('-')) return std::nullopt;
  if (!s.Digits(2, c.day)) return std::nullopt;
  if (!s.Char(layout.separator)) return std::nullopt;
  if (!s.Digits(2, c.hour)) return std::nullopt;
  if (layout.extended && !s.Char(':')) return std::nullopt;
  if (!s.Digits(2, c.minute)) return std::nullopt;
  if (layout.extended && !s.Char(':')) return std::nullopt;
  if (!s.Digits(2, c.second)) return std::nullopt;
  s.Fraction();
  switch (layout.zone) {
    case Zone::kZOrColonOffset:
      // A failed Char does not move the position, so ParseOffset still sees the sign. "Z" leaves
      // the offset at 0.
      if (!s.Char('Z') && !ParseOffset(s, true, c.offset_minutes)) return std::nullopt;
      break;
    case Zone::kZ:
      if (!s.Char('Z')) return std::nullopt;
      break;
    case Zone::kOffset:
      if (!ParseOffset(s, false, c.offset_minutes)) return std::nullopt;
      break;
    case Zone::kColonOffset:
      if (!ParseOffset(s, true, c.offset_minutes)) return std::nullopt;
      break;
    case Zone::kNone: break;
  }
  // Trailing text refuses the layout, so a partial match cannot win over a later layout that fits
  // the whole text.
  if (!s.AtEnd()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  // Digits checks only the number of digits, so ranges are tested here. ok() knows month lengths
  // and leap years and refuses a 30th of February; a leap second written as 60 is refused as well.
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

}  // namespace

std::optional<std::string_view> ChangelogPath(std::string_view component) {
  for (const auto& known : kComponents) {
    if (known.name == component) return known.changelog;
  }
  return std::nullopt;
}

// Returns the first accepted layout's time in UTC. A text at 00:30:00+02:00 becomes 22:30:00Z of
// the previous day, so the date can change along with the hour.
std::string FormatBuildTime(std::string_view build_time) {
  if (build_time.empty()) return {};
  for (const Layout& layout : kLayouts) {
    std::optional<Civil> c = ParseWith(build_time, layout);
    if (!c) continue;
    using namespace std::chrono;
    sys_days date{year{c->year} / month{static_cast<unsigned>(c->month)} / day{static_cast<unsigned>(c->day)}};
    sys_seconds local = date + hours{c->hour} + minutes{c->minute} + seconds{c->second};
    // The offset counts minutes east of UTC, hence the subtraction: a negative offset moves the
    // time forward.
    sys_seconds utc = local - minutes{c->offset_minutes};
    // floor rounds towards the past, which keeps the time of day non-negative for times before the
    // epoch too.
    sys_days utc_day = floor<days>(utc);
    year_month_day ymd{utc_day};
    hh_mm_ss<seconds> hms{utc - utc_day};
    return fmt::format("{:04}{:02}{:02}.{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
  }
  return {};
}

std::string BuildTime() { return FormatBuildTime(GetBuildConstants().build_time); }

// With version "v1.2.3", commit "0123456789" and a non-empty dirty constant, the result starts
// with "v1.2.3-0123456.dirty". An empty own version falls back to the release constant.
std::string VersionProvider::Release() const {
  const BuildConstants& constants = GetBuildConstants();
  std::string result = !version_.empty() ? version_ : constants.release_version;
  auto append = [&result](std::string_view part) {
    if (part.empty()) return;
    // The dash goes in only after earlier text, so a missing release does not leave a leading
    // dash.
    if (!result.empty()) result.push_back('-');
    result.append(part);
  };
  std::string revision = constants.commit.substr(0, kShortCommit);
  // Any non-empty dirty constant counts, whatever its text, but without a commit there is nothing
  // to mark.
  if (!revision.empty() && !constants.dirty.empty()) revision += ".dirty";
  append(revision);
  append(BuildTime());
  return result;
}

// A non-empty release constant wins without the changelog being read, so base_dir and even an
// unknown component then make no difference.
VersionProvider NewVersionProviderForComponent(std::string_view component, std::string_view base_dir) {
  std::string version = GetBuildConstants().release_version;
  if (version.empty()) {
    if (auto latest = DiscoverLatestVersion(component, base_dir)) version = *latest;
  }
  if (version.empty()) version = kDev;
  return VersionProvider(std::move(version));
}

std::vector<std::string> FindVersionHeadings(std::string_view changelog) {
  std::vector<std::string> versions;
  std::size_t pos = 0;
  // The bound includes the size because a final newline puts pos there. That round matches
  // nothing, finds no newline and ends the loop; an empty text ends the same way.
  while (pos <= changelog.size()) {
    if (auto version = MatchHeading(changelog, pos)) versions.emplace_back(*version);
    std::size_t nl = changelog.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return versions;
}

// Comparing "v1.10.0" with "1.9.3" finds 1 equal to 1, then 10 above 9, and returns 1. The first
// differing part decides, and anything after the third part is ignored.
int CompareVersions(std::string_view a, std::string_view b) {
  a = StripV(a);
  b = StripV(b);
  for (int i = 0; i < 3; ++i) {
    std::string_view pa = Part(a, i);
    std::string_view pb = Part(b, i);
    if (IsNumber(pa) && IsNumber(pb)) {
      if (int c = CompareNumbers(pa, pb); c != 0) return c;
    } else if (pa != pb) {
      return Sign(pa.compare(pb));
    }
  }
  return 0;
}

Result<std::string> DiscoverLatestVersion(std::string_view component, std::string_view base_dir) {
  std::optional<std::string_view> changelog = ChangelogPath(component);
  if (!changelog) return Failf("unsupported component {}", QuoteForMessage(component));
  std::string path = JoinPath(base_dir, *changelog);
  // Splits at the last slash so that the confinement root is the changelog's own folder:
  // "cmd/korvel_agent/CHANGELOG.md" gives "cmd/korvel_agent" and "CHANGELOG.md".
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Result<std::string> text = ReadConfined(dir, name);
  if (!text) return FailWrap(text.error(), "read changelog file " + path);

  std::vector<std::string> versions = FindVersionHeadings(*text);
  if (versions.empty()) return Failf("no version headings found in {}", path);
  for (std::string& v : versions) {
    // front() needs a non-empty string, which MatchHeading guarantees, as a match holds at least
    // three numbers and two dots.
    if (v.front() != 'v') v.insert(v.begin(), 'v');
  }
  // Ascending order puts the newest version last, wherever it stands in the file: with 1.9.0
  // listed above 1.10.0, back() is still "v1.10.0".
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& x, const std::string& y) { return CompareVersions(x, y) < 0; });
  if (versions.empty()) return Failf("no changelog versions found for {}", component);
  return versions.back();
}

Result<> WriteVersion(std::ostream* out) {
  if (out == nullptr) return Fail("writer must not be nil");
  *out << NewVersionProviderForComponent(kKorvelAgent).Release() << '\n';
  // Tested after the write, so a stream that had already failed before the call is reported too.
  if (!*out) return Fail("write version: output failed");
  return Ok();
}

}  // namespace korvel::version
