/*
 * Exercises the update settings from the time parser up to the question dialogue. The parser,
 * validity and window tests work on values alone, the file tests save, load and decode the YAML
 * form, and the dialogue tests feed scripted answers through string streams and then examine the
 * error, the output and the directory. Stored weekdays count from 0 for Sunday to 6 for Saturday,
 * whereas the dialogue's menu runs from 1 for Monday to 7 for Sunday. One window check depends on
 * the process running in UTC.
 */
#include "config/update_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

TEST(ParseTimeOfDayTest, AcceptsOnlyHoursAndTwoDigitMinutes) {
  struct Case {
    std::string text;
    int minutes;  // -1: refused
  };
  // Accepted text yields minutes since midnight: 9:05 is 9 * 60 + 5 = 545, and 23:59 gives the
  // maximum, 1439. The hour may have one or two digits but the minute must have two; signs, spaces
  // and seconds are refused.
  const std::vector<Case> cases = {
      {"0:00", 0},   {"2:00", 120}, {"02:00", 120},   {"9:05", 545}, {"23:59", 1439}, {"00:00", 0},  {"02:0", -1},
      {"24:00", -1}, {"2:60", -1},  {"02:00:00", -1}, {"", -1},      {" 2:00", -1},   {"2:00 ", -1}, {"002:00", -1},
      {"+2:00", -1}, {"ab:cd", -1}, {"12", -1},       {":00", -1},   {"1:5a", -1},    {"-1:00", -1}, {"2h00", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseTimeOfDay(c.text);
    if (c.minutes < 0) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(*parsed, c.minutes);
    }
  }
  // A well-formed time with an hour out of range gets its own message, distinct from the one for
  // text of the wrong shape.
  EXPECT_EQ(ParseTimeOfDay("24:00").error().Text(), "hour 24 out of range 0-23 in \"24:00\"");
  EXPECT_EQ(ParseTimeOfDay("02:0").error().Text(), "expected HH:MM format, got \"02:0\"");
}

TEST(UpdateConfigTest, ValidityRules) {
  EXPECT_TRUE(UpdateConfig{}.IsValid());
  EXPECT_TRUE(DefaultUpdateConfig().IsValid());
  struct Case {
    std::string name;
    UpdateStartConfig start;
    std::string error;  // empty: valid
  };
  // The third case breaks both rules at once, so its message fixes the order of the checks:
  // weekdays before time. The last one shows the time parser's message carried through unchanged
  // behind two prefixes.
  const std::vector<Case> cases = {
      {"valid", {"2:00", {1}}, ""},
      {"no weekday", {"2:00", {}}, "invalid start configuration: at least one weekday required"},
      {"weekdays checked first", {"bad", {}}, "invalid start configuration: at least one weekday required"},
      {"bad start",
       {"24:00", {1}},
       "invalid start configuration: invalid start time: hour 24 out of range 0-23 in \"24:00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = UpdateConfig{.check_on_start = false, .install_start = c.start}.IsValid();
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().Text();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().Text(), c.error);
    }
  }
}

TEST(UpdateConfigTest, WindowRunsFromStartToTheEndOfEachListedDay) {
  const UpdateStartConfig monday{.start = "02:00", .weekdays = {1}};
  const local_days jan1{year(2024) / January / 1};  // a Monday
  struct Case {
    std::string name;
    local_seconds time;
    bool inside;
  };
  // The window has no end time of its own: it opens at the start minute, inclusive, and closes at
  // midnight. Tuesday 03:00 is later than 02:00 but still outside, because only Monday is listed
  // and nothing carries over to the next day.
  const std::vector<Case> cases = {
      {"monday 01:59", jan1 + 1h + 59min, false},    {"monday 02:00", jan1 + 2h, true},
      {"monday 02:00:59", jan1 + 2h + 59s, true},    {"monday 23:59", jan1 + 23h + 59min, true},
      {"tuesday 03:00", jan1 + days(1) + 3h, false}, {"sunday before 03:00", jan1 - days(1) + 3h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monday.IsInWindow(c.time), c.inside);
  }
  // A start of 0:00 covers the whole of each listed day, and the days need not be in ascending
  // order.
  const UpdateStartConfig weekend{.start = "0:00", .weekdays = {6, 0}};
  EXPECT_TRUE(weekend.IsInWindow(jan1 - days(1)));        // Sunday midnight
  EXPECT_TRUE(weekend.IsInWindow(jan1 - days(2) + 12h));  // Saturday noon
  EXPECT_FALSE(weekend.IsInWindow(jan1 + 12h));
  // The start lacks a second minute digit, so it does not parse. Such a window counts as closed,
  // even at 05:00 on a listed day, instead of falling back to midnight.
  EXPECT_FALSE((UpdateStartConfig{.start = "2:0", .weekdays = {1}}).IsInWindow(jan1 + 5h));

  // An instant is read in the process's zone (the test runs with TZ=UTC).
  EXPECT_TRUE(monday.IsInWindow(sys_days{year(2024) / January / 1} + 2h));
  // In a zone one hour ahead of UTC this instant would be 02:00 on Monday, inside the window, and
  // the check would fail.
  EXPECT_FALSE(monday.IsInWindow(sys_days{year(2024) / January / 1} + 1h));
}

TEST(UpdateConfigFileTest, SavesTheDefaultWhenNoRecordIsGiven) {
  TempDir dir;
  const fs::path path = dir.path() / "korvel-update.yaml";
  // Passing no record asks for the default to be written, not for an empty file.
  ASSERT_TRUE(SaveUpdateConfig(std::nullopt, path));
  // Comparing the whole text pins the key spelling, the indentation and the quotes that keep the
  // time a string.
  EXPECT_EQ(ReadFile(path),
            "checkonstart: true\n"
            "installstart:\n"
            "  start: \"00:00\"\n"
            "  weekdays:\n"
            "    - 0\n"
            "    - 6\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit fails the check as well.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  auto loaded = LoadUpdateConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, DefaultUpdateConfig());

  // Saving to the same path again must replace the earlier content completely.
  const UpdateConfig custom{.check_on_start = false, .install_start = UpdateStartConfig{"2:00", {6, 0}}};
  ASSERT_TRUE(SaveUpdateConfig(custom, path));
  EXPECT_EQ(LoadUpdateConfig(path).value(), custom);
  // A missing window is written as an explicit null; the key is not left out.
  ASSERT_TRUE(SaveUpdateConfig(UpdateConfig{.check_on_start = true, .install_start = std::nullopt}, path));
  EXPECT_EQ(ReadFile(path), "checkonstart: true\ninstallstart: null\n");
}

TEST(UpdateConfigFileTest, DecodesLeniently) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes to want
    UpdateConfig want;
  };
  // Lenient means that absent keys keep their defaults and unknown ones are ignored; a value of
  // the wrong type is still an error, reported with its dotted key and line. Decoding does not
  // apply the validity rules: a window without days decodes here, although IsValid refuses it.
  const std::vector<Case> cases = {
      {"empty", "", "", UpdateConfig{}},
      {"absent keys", "other: 1\n", "", UpdateConfig{}},
      {"null window", "checkonstart: yes\ninstallstart: ~\n", "", UpdateConfig{.check_on_start = true}},
      {"window without days", "installstart:\n  start: 02:00\n", "",
       UpdateConfig{.check_on_start = false, .install_start = UpdateStartConfig{"02:00", {}}}},
      {"unknown keys ignored",
       "checkonstart: false\nextra: [1]\ninstallstart: {start: '3:00', weekdays: [1, 2], x: 1}\n", "",
       UpdateConfig{.check_on_start = false, .install_start = UpdateStartConfig{"3:00", {1, 2}}}},
      {"not yaml", "checkonstart: [1,\n", "test.yaml: line 2, column 1: ", {}},
      {"wrong type", "checkonstart: maybe\n", "test.yaml: checkonstart: expected a boolean (line 1)", {}},
      {"days not a list",
       "installstart:\n  weekdays: 3\n",
       "test.yaml: installstart.weekdays: expected a list of integers (line 2)",
       {}},
      {"top level list", "- 1\n", "test.yaml: expected a mapping at the top", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeUpdateConfig(c.text, "test.yaml");
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
      EXPECT_EQ(*decoded, c.want);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // With position 0, rfind can match only at the very start, making this a prefix test. The
      // syntax error case needs that, since its expected text stops before the parser's own
      // wording.
      EXPECT_EQ(decoded.error().Text().rfind(c.error, 0), 0u) << decoded.error().Text();
    }
  }
}

// The dialogue in line mode, as when set-up is scripted.
struct DialogueCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  std::string existing;  // content of an existing file; empty: no file
  // One answer per line, in the order the questions are asked. Running out of lines counts as the
  // user aborting.
  std::string input;
  std::string error;                    // empty: success
  std::optional<UpdateConfig> written;  // the file afterwards; nullopt: unchanged or absent
  // Fragments looked for anywhere in the output; their order in this list is not checked.
  std::vector<std::string> output_contains;
};

class UpdateDialogueTest : public ::testing::TestWithParam<DialogueCase> {};

// Valid and different from the default, so a dialogue that wrote the default over it would be
// noticed.
const std::string kExisting = "checkonstart: false\ninstallstart:\n  start: \"1:00\"\n  weekdays:\n    - 3\n";

TEST_P(UpdateDialogueTest, FollowsTheAnswers) {
  const DialogueCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir.path() / "korvel-update.yaml";
  if (!c.existing.empty()) WriteFile(path, c.existing);
  struct stat before {};
  // Taken before the dialogue runs, so that the inode can be compared afterwards.
  if (!c.existing.empty()) ::stat(path.c_str(), &before);

  std::istringstream in(c.input);
  std::ostringstream out;
  // Init receives only the directory, so the file name in path has to match the one it uses.
  auto result = Init(dir.path(), forms::FormIO{.in = &in, .out = &out});
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().Text();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.error);
  }
  // The heading comes first in every case, even when the input ends at once or the dialogue fails.
  EXPECT_EQ(out.str().rfind("Initialize Update Configuration\n", 0), 0u) << out.str();
  for (const auto& text : c.output_contains)
    EXPECT_NE(out.str().find(text), std::string::npos) << text << "\n" << out.str();

  // Three outcomes are told apart: a record was expected, no file existed and none may appear, or
  // the existing file must be left alone.
  if (c.written) {
    auto loaded = LoadUpdateConfig(path);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, *c.written);
  } else if (c.existing.empty()) {
    EXPECT_FALSE(fs::exists(path));
  } else {
    EXPECT_EQ(ReadFile(path), c.existing);
    struct stat after {};
    ::stat(path.c_str(), &after);
    // Equal content would not reveal a file replaced by an identical copy; a changed inode does.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  }
  // Nothing else is left in the directory (no temporary files).
  std::size_t entries = 0;
  // The iterator skips the dot entries, so the count is 1 when the settings file exists and 0
  // otherwise.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, fs::exists(path) ? 1u : 0u);
}

// Builds the record a completed dialogue should leave. Days use the stored numbering, so the
// menu's 7 for Sunday is given as 0.
UpdateConfig Config(bool check, std::string start, std::vector<Weekday> days) {
  return UpdateConfig{.check_on_start = check, .install_start = UpdateStartConfig{std::move(start), std::move(days)}};
}

// Answers run days, time, then check on start; an existing file puts a yes or no question in
// front. Menu entries "6 7" are stored as 6 and 0, and "Sunday, Saturday" gives the same order, so
// the menu and not the typing decides it. A refused time is asked again: four bad lines, one of
// them empty, are used up before 2:00 is taken. An empty choice of days is not asked again but
// fails once all the questions are answered. With an existing file, failures gain a prefix and the
// file stays as it was.
INSTANTIATE_TEST_SUITE_P(
    LineMode, UpdateDialogueTest,
    ::testing::Values(
        DialogueCase{"new_by_numbers",
                     "",
                     "6 7\n2:00\ny\n",
                     "",
                     Config(true, "2:00", {6, 0}),
                     {"Allowed update weekdays\n  1) Monday\n", "  7) Sunday\n", "Maintenance Update start\n",
                      "  e.g. 02:00\n", "Check for updates on start\n", "Creating new update configuration\n"}},
        DialogueCase{"new_saturday_sunday_by_label",
                     "",
                     "Sunday, Saturday\n02:00\n\n",
                     "",
                     Config(false, "02:00", {6, 0}),
                     {"an empty line answers No."}},
        DialogueCase{"new_refused_times",
                     "",
                     "1\n02:0\n24:00\n02:00:00\n\n2:00\nno\n",
                     "",
                     Config(false, "2:00", {1}),
                     {"> 02:0\nexpected HH:MM format\n> 24:00\nexpected HH:MM format\n> 02:00:00\n"
                      "expected HH:MM format\n> \nexpected HH:MM format\n> 2:00\n"}},
        DialogueCase{
            "new_all_days", "", "1,2,3,4,5,6,7\n23:59\nYES\n", "", Config(true, "23:59", {1, 2, 3, 4, 5, 6, 0}), {}},
        DialogueCase{"new_without_weekday",
                     "",
                     "\n2:00\nn\n",
                     "invalid start configuration: at least one weekday required",
                     std::nullopt,
                     {}},
        DialogueCase{"new_aborted", "", "1\n", "user aborted", std::nullopt, {}},
        DialogueCase{"new_aborted_at_once", "", "", "user aborted", std::nullopt, {}},
        DialogueCase{"existing_keep",
                     kExisting,
                     "n\n",
                     "",
                     std::nullopt,
                     {"Update the existing update configuration?\n  y) Yes\n  n) No\n"}},
        DialogueCase{"existing_keep_by_default", kExisting, "\n", "", std::nullopt, {}},
        DialogueCase{
            "existing_replace", kExisting, "y\nMonday Friday\n3:30\ny\n", "", Config(true, "3:30", {1, 5}), {}},
        DialogueCase{"existing_aborted_at_question",
                     kExisting,
                     "",
                     "Error updating the existing update configuration: user aborted",
                     std::nullopt,
                     {}},
        DialogueCase{"existing_aborted_in_settings",
                     kExisting,
                     "yes\n1\n",
                     "Error updating the existing update configuration: user aborted",
                     std::nullopt,
                     {}},
        DialogueCase{"existing_invalid_answer",
                     kExisting,
                     "y\n\n2:00\nn\n",
                     "Error updating the existing update configuration: invalid start configuration: "
                     "at least one weekday required",
                     std::nullopt,
                     {}}),
    [](const ::testing::TestParamInfo<DialogueCase>& param_info) { return param_info.param.name; });

TEST(UpdateDialogueFailureTest, BrokenFileIsReportedBeforeAnyQuestion) {
  TempDir dir;
  const fs::path path = dir.path() / "korvel-update.yaml";
  WriteFile(path, "checkonstart: [\n");
  // An answer is available, so the failure cannot be put down to input running out.
  std::istringstream in("y\n");
  std::ostringstream out;
  auto result = Init(dir.path(), forms::FormIO{.in = &in, .out = &out});
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().Text().rfind("Error loading the existing update configuration: " + path.string() + ": line ", 0),
      0u)
      << result.error().Text();
  // Exact equality shows that loading failed before any question was printed.
  EXPECT_EQ(out.str(), "Initialize Update Configuration\n");
}

TEST(UpdateDialogueFailureTest, FailedSaveIsReported) {
  // /proc refuses new directories, even to root.
  const fs::path dir = "/proc/korvel-update-test";
  // A complete and valid set of answers, so that saving is the only step left to fail.
  std::istringstream in("1\n2:00\ny\n");
  std::ostringstream out;
  auto result = Init(dir, forms::FormIO{.in = &in, .out = &out});
  ASSERT_FALSE(result);
  // Only the prefix is compared; the reason that follows the directory name is left open.
  EXPECT_EQ(result.error().Text().rfind(
                "Error while saving update configuration: cannot create directory " + dir.string() + ": ", 0),
            0u)
      << result.error().Text();
}

}  // namespace
}  // namespace korvel::update
