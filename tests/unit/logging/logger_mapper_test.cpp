/*
 * Checks the mapping between logger entries as they stand in the configuration file, with levels
 * as text, and the LoggerConfig values the factory uses. FromFile fills gaps from the mapper's
 * console default and fails if there is none; ToFile goes the other way. The last tests take one
 * entry through JSON and check the error text for values of the wrong type or range.
 */
#include "logging/logger_mapper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvel::logging {
namespace {

// Rotation limits aren't parameters: they stay at their defaults unless a test sets them
// afterwards.
LoggerEntry Entry(std::string output, std::string format, std::string level, bool add_source, bool colorize,
                  std::vector<NamedLoggerEntry> named = {}) {
  LoggerEntry e;
  e.output = std::move(output);
  e.format = std::move(format);
  e.level = std::move(level);
  e.add_source = add_source;
  e.colorize = colorize;
  e.named_loggers = std::move(named);
  return e;
}

LoggerMapper DefaultMapper() { return LoggerMapper(LocalDefaultLoggers(), LocalDefaultNamedLoggers()); }

TEST(ParseLevelTest, Table) {
  struct Case {
    const char* in;
    Level want;
  };
  // Letter case is ignored and "warning" counts as WARN, but the text must match as a whole: a
  // leading space or an offset such as "INFO+2" gives the fallback.
  const Case cases[] = {
      {"debug", Level::kDebug},  {"DEBUG", Level::kDebug},  {"Info", Level::kInfo},   {"warn", Level::kWarn},
      {"Warning", Level::kWarn}, {"WARNING", Level::kWarn}, {"eRRor", Level::kError}, {"verbose", Level::kError},
      {"", Level::kError},       {"INFO+2", Level::kError}, {" info", Level::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseLevel(c.in, Level::kError), c.want);
  }
}

TEST(LoggerMapperTest, EmptySectionGivesTheDefaultsWithDefaultNamedLoggers) {
  const auto got = DefaultMapper().FromFile({});
  ASSERT_TRUE(got.has_value());
  // With no entries, each default output appears, and each gets the full list of default named
  // loggers.
  auto want = LocalDefaultLoggers();
  for (auto& c : want) c.named_loggers = LocalDefaultNamedLoggers();
  EXPECT_EQ(*got, want);
  EXPECT_EQ((*got)[1].max_age_days, 356);
}

TEST(LoggerMapperTest, EntriesTakeMissingValuesFromTheConsoleDefault) {
  const LoggerEntry console = Entry("stdout", "json", "Warning", false, false);
  // "verbose" is no known level, so both the entry and its worker override end up at INFO instead
  // of failing.
  LoggerEntry file = Entry("agent.log", "", "verbose", true, false, {{"worker", "verbose"}, {"mqtt", "Error"}});
  file.max_size_mb = 5;
  file.max_backups = 3;
  file.max_age_days = 9;
  const auto got = DefaultMapper().FromFile({console, file});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  const auto& c = (*got)[0];
  EXPECT_EQ(c.level, Level::kWarn);
  EXPECT_EQ(c.format, "json");
  EXPECT_FALSE(c.add_source);
  EXPECT_TRUE(c.colorize);  // the console default is coloured; the file cannot switch it off
  // The default named loggers are used only when an entry lists none; the second entry has its own
  // list and gets nothing added to it.
  EXPECT_EQ(c.named_loggers, LocalDefaultNamedLoggers());
  const auto& f = (*got)[1];
  EXPECT_EQ(f.output, "agent.log");
  EXPECT_EQ(f.format, "text");  // an empty format is the console's, not JSON
  EXPECT_EQ(f.level, Level::kInfo);
  EXPECT_TRUE(f.add_source);
  EXPECT_TRUE(f.colorize);
  EXPECT_EQ(f.max_size_mb, 5);
  EXPECT_EQ(f.max_backups, 3);
  EXPECT_EQ(f.max_age_days, 9);
  EXPECT_EQ(f.named_loggers, (std::vector<NamedLogger>{{"worker", Level::kInfo}, {"mqtt", Level::kError}}));
}

TEST(LoggerMapperTest, FailsWithoutAConsoleDefault) {
  // This mapper gets only the second default, which isn't the console one. The lookup fails for an
  // empty section and for a blank entry alike.
  LoggerMapper mapper({LocalDefaultLoggers()[1]}, {});
  for (const auto& entries : {std::vector<LoggerEntry>{}, std::vector<LoggerEntry>{LoggerEntry{}}}) {
    const auto got = mapper.FromFile(entries);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "failed to initialize default stdout logger: stdout logger for not found");
  }
}

TEST(LoggerMapperTest, ToFileWritesLevelTextsAndRoundTrips) {
  auto configs = LocalDefaultLoggers();
  // Level 2 has no name and is written as "INFO+2". ParseLevel doesn't accept that form, so the
  // round trip below uses the defaults, not these values.
  configs[0].named_loggers = {{"mqtt", Level::kWarn}, {"odd", static_cast<Level>(2)}};
  const auto entries = DefaultMapper().ToFile(configs);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], Entry("stdout", "text", "INFO", false, true, {{"mqtt", "WARN"}, {"odd", "INFO+2"}}));
  EXPECT_EQ(entries[1].level, "WARN");
  EXPECT_EQ(entries[1].max_size_mb, 10);
  // Reading back is faithful except for colorize, which the console default
  // turns on for every entry.
  const auto defaults = *DefaultMapper().FromFile({});
  const auto back = DefaultMapper().FromFile(DefaultMapper().ToFile(defaults));
  ASSERT_TRUE(back.has_value());
  auto want = defaults;
  for (auto& c : want) c.colorize = true;
  EXPECT_EQ(*back, want);
}

TEST(LoggerEntryJsonTest, RoundTripOmitsZeroRotationValues) {
  LoggerEntry e = Entry("stdout", "text", "INFO", false, true, {{"mqtt", "WARN"}});
  // The three rotation keys are zero here and must be missing from the text; the dump also fixes
  // the order of the keys.
  EXPECT_EQ(ToJson(e).dump(), R"({"output":"stdout","format":"text","level":"INFO","add_source":false,"colorize":true,)"
                              R"("named_loggers":[{"name":"mqtt","level":"WARN"}]})");
  // A non-zero size is written, while the two limits that are still zero are left out and must
  // read back as zero.
  e.max_size_mb = 10;
  const auto back = LoggerEntryFromJson(nlohmann::json::parse(ToJson(e).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

TEST(LoggerEntryJsonTest, RejectsWrongTypes) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // Each message names the offending key, and errors inside the list speak of a named logger
  // instead of the entry. -1 has the right type, so it is reported as out of range.
  const Case cases[] = {
      {"not an object", "[1]", "logger entry must be an object"},
      {"level number", R"({"level": 3})", "logger entry key \"level\" must be a string"},
      {"negative size", R"({"max_size_mb": -1})", "logger entry key \"max_size_mb\" is out of range"},
      {"flag text", R"({"colorize": "yes"})", "logger entry key \"colorize\" must be a boolean"},
      {"named not list", R"({"named_loggers": {}})", "logger entry key \"named_loggers\" must be a list"},
      {"named level", R"({"named_loggers": [{"name": "x", "level": 1}]})",
       "named logger key \"level\" must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LoggerEntryFromJson(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // No key is required: an empty object gives an entry with its default values.
  EXPECT_EQ(*LoggerEntryFromJson(nlohmann::json::object()), LoggerEntry{});
}

}  // namespace
}  // namespace korvel::logging
