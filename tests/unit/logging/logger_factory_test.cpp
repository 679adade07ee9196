/*
 * Drives the logger factory from configuration to finished output: entries go in through
 * SetConfig, loggers are made from them, and the tests read back the files in a temporary
 * directory or the captured standard output. They cover name matching, levels, colour, formats,
 * directory creation and the default routing. Loggers are bound to the configuration in force when
 * they are made, so SetConfig has to come before the call that makes the logger. The last tests
 * run in child processes because a log directory that can't be created ends the process.
 */
#include "logging/logger_factory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_test_util.h"
#include "logging/logger_mapper.h"
#include "logging/testing.h"

namespace korvel::logging {
namespace {

using test::Lines;
using test::ReadFile;
using test::ScopedEnv;
using test::StdoutCapture;
using test::TempDir;

// Builds a JSON file entry; fields not named here, such as the rotation limits, keep the defaults
// of LoggerConfig. The output is a path relative to the log directory.
LoggerConfig FileEntry(std::string output, Level level, std::vector<NamedLogger> named = {}) {
  LoggerConfig c;
  c.level = level;
  c.format = "json";
  c.output = std::move(output);
  c.named_loggers = std::move(named);
  return c;
}

// Starts from StdOutLogger, so output and format are those of the standard console entry and only
// level, colour and overrides vary.
LoggerConfig ConsoleEntry(Level level, bool colorize, std::vector<NamedLogger> named = {}) {
  LoggerConfig c = StdOutLogger();
  c.level = level;
  c.colorize = colorize;
  c.named_loggers = std::move(named);
  return c;
}

class LoggerFactoryTest : public ::testing::Test {
 protected:
  // The terminal check is replaced by a fixed answer, so results don't depend on where the tests
  // run. The lambda copies the flag because it is called after this function has returned.
  LoggerFactoryAdapter NewFactory(bool colour_allowed = false) {
    LoggerFactoryOptions o;
    o.log_dir = dir_.path().string();
    o.color_enabled = [colour_allowed] { return colour_allowed; };
    return LoggerFactoryAdapter(o);
  }

  // A file that doesn't exist gives an empty list, so a size check reports it as zero lines. A
  // line that isn't valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> JsonLines(const std::string& file) {
    std::vector<nlohmann::json> out;
    const auto path = dir_.path() / file;
    if (!std::filesystem::exists(path)) return out;
    for (const auto& line : Lines(ReadFile(path))) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir dir_;
};

TEST(SnakeCaseTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In a run of capitals the last one starts the next word if a small letter follows, so
  // "HTTPServer" splits before "Server". Runs of spaces, dashes and underscores become one
  // underscore and are dropped at the ends: "a - _b" gives "a_b".
  const Case cases[] = {
      {"identity-admin", "identity_admin"},
      {"identity_admin", "identity_admin"},
      {"LavoPayloadJobHandler", "lavo_payload_job_handler"},
      {"message_client", "message_client"},
      {"HTTPServer", "http_server"},
      {"parseJWTToken", "parse_jwt_token"},
      {"JSON", "json"},
      {"  job repo  ", "job_repo"},
      {"a - _b", "a_b"},
      {"markingprint_jobhandler", "markingprint_jobhandler"},
      {"Worker", "worker"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SnakeCase(c.in), c.want);
  }
}

TEST_F(LoggerFactoryTest, ConfigFallsBackToTheDefaultAndLogDirComesFromTheEnvironment) {
  {
    // The factory reads the variable when no directory is given in its options. The block ends the
    // override before the variable is removed for the fallback check below.
    ScopedEnv env("KORVEL_LOG_DIR", dir_.path().string());
    LoggerFactoryAdapter f;
    EXPECT_EQ(f.LogDir(), dir_.path().string());
    EXPECT_EQ(f.Config(), DefaultConfig());
    f.SetConfig(LocalDefaultLoggers());
    EXPECT_EQ(f.Config(), LocalDefaultLoggers());
  }
  ::unsetenv("KORVEL_LOG_DIR");
  EXPECT_EQ(LoggerFactoryAdapter().LogDir(), "/var/log/korvel");
}

TEST_F(LoggerFactoryTest, SerialisesTheConfigurationAsJson) {
  auto f = NewFactory();
  // Before any SetConfig the default configuration is serialised, and rotation values of zero are
  // written out too.
  EXPECT_EQ(f.ToJsonText(), R"([{"level":"INFO","format":"text","output":"stdout","add_source":false,"colorize":true,)"
                            R"("max_size_mb":0,"max_backups":0,"max_age_days":0,"loggers":[]}])");
  f.SetConfig({FileEntry("a.log", Level::kWarn, {{"mqtt", Level::kError}})});
  const auto j = nlohmann::json::parse(f.ToJsonText());
  EXPECT_EQ(j[0]["level"], "WARN");
  EXPECT_EQ(j[0]["loggers"][0], (nlohmann::json{{"name", "mqtt"}, {"level", "ERROR"}}));
}

TEST_F(LoggerFactoryTest, NamedLoggerOverridesMatchOnSnakeCase) {
  // The override is spelled three ways while the logger is always asked for as "identity-admin";
  // all of them reduce to identity_admin.
  for (const char* override_name : {"identity_admin", "identity-admin", "IdentityAdmin"}) {
    SCOPED_TRACE(override_name);
    auto f = NewFactory();
    // Each spelling gets its own file, since the passes share one directory and lines from an
    // earlier pass would upset the count.
    f.SetConfig({FileEntry(std::string(override_name) + ".log", Level::kInfo, {{override_name, Level::kError}})});
    const auto admin = f.NewNamedLogger("identity-admin");
    const auto other = f.NewNamedLogger("worker");
    admin.Warn("Suppressed");
    admin.Error("Shown");
    other.Info("Other");
    const auto lines = JsonLines(std::string(override_name) + ".log");
    // The override raises this one logger to ERROR and drops its warning, while "worker" keeps the
    // INFO level of the entry.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], "Shown");
    EXPECT_EQ(lines[0]["logger"], "identity_admin");
    EXPECT_EQ(lines[1]["msg"], "Other");
    EXPECT_EQ(lines[1]["logger"], "worker");
  }
}

TEST_F(LoggerFactoryTest, ConsoleNamePartUsesTheSnakeCaseName) {
  auto f = NewFactory();
  f.SetConfig({ConsoleEntry(Level::kInfo, true)});
  // The capture has to start before the line is logged. Text() puts standard output back before it
  // reads the file.
  StdoutCapture capture;
  f.NewNamedLogger("identity-admin").Info("Hello");
  const auto text = capture.Text();
  EXPECT_TRUE(test::StartsWithConsoleTime(text)) << text;
  // The time part "[HH:MM:SS.mmm] " is 15 characters long. The level is padded to five characters
  // before its separating space, and a space follows the message even without attributes.
  EXPECT_EQ(text.substr(15), "INFO  [identity_admin] Hello \n");
}

TEST_F(LoggerFactoryTest, ConsoleColourNeedsBothTheEntryAndTheTerminal) {
  struct Case {
    const char* name;
    bool terminal;
    bool colorize;
    bool coloured;
  };
  // Colour needs both flags, so each of the last two cases turns one of them off.
  const Case cases[] = {
      {"terminal and colorize", true, true, true},
      {"terminal without colorize", true, false, false},
      {"colorize but redirected", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewFactory(c.terminal);
    f.SetConfig({ConsoleEntry(Level::kInfo, c.colorize)});
    StdoutCapture capture;
    f.NewLogger().Info("Hi");
    // Colour sequences begin with the escape character, so finding one is enough to tell that the
    // line is coloured.
    EXPECT_EQ(capture.Text().find('\x1b') != std::string::npos, c.coloured);
  }
}

TEST_F(LoggerFactoryTest, LeveledLoggerForcesEveryOutput) {
  auto f = NewFactory();
  f.SetConfig({FileEntry("a.log", Level::kError), FileEntry("b.log", Level::kInfo)});
  // The level given here replaces the level of each entry, so DEBUG passes the ERROR entry as well
  // as the INFO one.
  const auto log = f.NewLeveledLogger(Level::kDebug);
  log.Debug("Deep");
  EXPECT_EQ(JsonLines("a.log").size(), 1u);
  EXPECT_EQ(JsonLines("b.log").size(), 1u);
  EXPECT_EQ(JsonLines("a.log")[0]["level"], "DEBUG");
}

TEST_F(LoggerFactoryTest, LoggersKeepTheirOutputsAfterSetConfig) {
  auto f = NewFactory();
  // The first logger is made while old.log is configured and must go on writing there after the
  // switch.
  f.SetConfig({FileEntry("old.log", Level::kInfo)});
  const auto before = f.NewLogger();
  f.SetConfig({FileEntry("new.log", Level::kInfo)});
  before.Info("Old");
  f.NewLogger().Info("New");
  EXPECT_EQ(JsonLines("old.log").size(), 1u);
  EXPECT_EQ(JsonLines("new.log").size(), 1u);
}

TEST_F(LoggerFactoryTest, InvalidFormatWarnsAndPicksTheOutputsDefault) {
  // The warnings about bad formats go to the default logger, so its capture must be in place
  // before the factory is configured and used.
  testing::CaptureDefault capture;
  auto f = NewFactory();
  LoggerConfig file = FileEntry("odd.log", Level::kInfo);
  file.format = "xml";
  LoggerConfig console = ConsoleEntry(Level::kInfo, false);
  console.format = "";
  f.SetConfig({file, console});
  StdoutCapture out;
  f.NewLogger().Info("Hi", Int("n", 1));
  const auto text = out.Text();
  EXPECT_TRUE(test::StartsWithConsoleTime(text)) << text;  // console: text
  ASSERT_EQ(JsonLines("odd.log").size(), 1u);              // file: JSON
  const auto records = capture.handler->Records();
  // One warning for each entry, in configuration order. An empty format counts as invalid too, and
  // the warning carries it as given.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "Invalid format, using default");
  EXPECT_EQ(records[0].Text("givenFormat"), "xml");
  EXPECT_EQ(records[1].Text("givenFormat"), "");
}

TEST_F(LoggerFactoryTest, TextFileOutputHasNoColour) {
  // Terminal and colorize are both on, which would colour a console line; a file in text format
  // must stay plain all the same.
  auto f = NewFactory(true);
  LoggerConfig file = FileEntry("plain.log", Level::kInfo);
  file.format = "text";
  file.colorize = true;
  f.SetConfig({file});
  f.NewNamedLogger("worker").Info("Worker starting");
  const auto text = ReadFile(dir_.path() / "plain.log");
  EXPECT_TRUE(test::StartsWithConsoleTime(text)) << text;
  EXPECT_EQ(text.substr(15), "INFO  [worker] Worker starting \n");
}

TEST_F(LoggerFactoryTest, SubDirectoryOutputIsCreatedPrivate) {
  auto f = NewFactory();
  f.SetConfig({FileEntry("sub/deeper/app.log", Level::kInfo)});
  const auto log = f.NewLogger();
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "sub").c_str(), &st), 0);
  // The mask leaves only the permission bits. Both created levels are checked, since a parent
  // could be given other rights than the last directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_.path() / "sub" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sub/deeper/app.log"));  // opened on first write
  log.Info("Hi");
  EXPECT_EQ(JsonLines("sub/deeper/app.log").size(), 1u);
}

// With the agent's defaults: WARN and ERROR reach the console, the error log
// (with source) and the main log; INFO skips the error log; DEBUG goes
// nowhere; the mqtt logger is silent below WARN.
TEST_F(LoggerFactoryTest, DefaultRouting) {
  // No log_dir is set in the options, so the factory takes the directory from this variable; it
  // must be set before the factory is constructed.
  ScopedEnv env("KORVEL_LOG_DIR", dir_.path().string());
  LoggerFactoryOptions o;
  o.color_enabled = [] { return false; };
  LoggerFactoryAdapter f(o);
  // An empty section makes the mapper return the default outputs, each with the default named
  // loggers attached.
  const auto config = LoggerMapper(LocalDefaultLoggers(), LocalDefaultNamedLoggers()).FromFile({});
  ASSERT_TRUE(config.has_value());
  f.SetConfig(*config);
  StdoutCapture capture;
  const auto worker = f.NewNamedLogger("worker");
  const auto mqtt = f.NewNamedLogger("mqtt");
  worker.Debug("W debug");
  worker.Info("W info");
  worker.Warn("W warn");
  worker.Error("W error");
  mqtt.Info("M info");
  mqtt.Warn("M warn");
  const auto console = Lines(capture.Text());

  auto messages = [](const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["msg"]);
    return out;
  };
  const auto error_log = JsonLines("korvel.error.log");
  const auto main_log = JsonLines("korvel.log");
  EXPECT_EQ(messages(error_log), (std::vector<std::string>{"W warn", "W error", "M warn"}));
  EXPECT_EQ(messages(main_log), (std::vector<std::string>{"W info", "W warn", "W error", "M warn"}));
  for (const auto& l : error_log) {
    ASSERT_TRUE(l.contains("source"));
    EXPECT_TRUE(l["source"].contains("function"));
    // The source must be the place of the logging call in this test, not a place inside the
    // logging library.
    EXPECT_NE(std::string(l["source"]["file"]).find("logger_factory_test.cpp"), std::string::npos);
    EXPECT_GT(l["source"]["line"].get<int>(), 0);
  }
  for (const auto& l : main_log) EXPECT_FALSE(l.contains("source"));
  EXPECT_EQ(main_log[0]["logger"], "worker");
  EXPECT_EQ(main_log[3]["logger"], "mqtt");

  // Four of the six messages arrive: "W debug" is below INFO and "M info" is below the WARN
  // override of mqtt. Lines() removes the newline, so the expected texts end in the space after
  // the message.
  ASSERT_EQ(console.size(), 4u);
  EXPECT_EQ(console[0].substr(15), "INFO  [worker] W info ");
  EXPECT_EQ(console[1].substr(15), "WARN  [worker] W warn ");
  EXPECT_EQ(console[2].substr(15), "ERROR [worker] W error ");
  EXPECT_EQ(console[3].substr(15), "WARN  [mqtt] M warn ");
}

TEST(LogDirectoryFailureTest, MessageQuotesLikeTheRestOfTheAgent) {
  EXPECT_EQ(LogDirectoryFailureMessage("/var/log/korvel", "/var/log/korvel/korvel.log",
                                       "mkdir /var/log/korvel: permission denied"),
            "failed to create log directory \"/var/log/korvel\" for log file \"/var/log/korvel/korvel.log\": "
            "mkdir /var/log/korvel: permission denied");
}

TEST(LogDirectoryFailureDeathTest, EndsTheProcess) {
  // In this style the child runs the test binary again from the start instead of going on from a
  // fork, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitOnLogDirectoryFailure("/d", "/d/f.log", "boom"), ::testing::ExitedWithCode(1),
              "^failed to create log directory \"/d\" for log file \"/d/f.log\": boom\n$");
}

TEST(LogDirectoryFailureDeathTest, UncreatableDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  { std::ofstream(dir.path() / "blocker") << "x"; }
  // A regular file stands where the log directory should be, so creating it fails whatever rights
  // the test runs with.
  LoggerFactoryOptions o;
  o.log_dir = (dir.path() / "blocker").string();
  o.color_enabled = [] { return false; };
  LoggerFactoryAdapter f(o);
  f.SetConfig({FileEntry("korvel.log", Level::kInfo)});
  // The death test reruns this test in a child with its own temporary directory.
  EXPECT_EXIT(f.NewLogger(), ::testing::ExitedWithCode(1),
              "^failed to create log directory \"/[^\"]*/blocker\" for log file \"/[^\"]*/blocker/korvel\\.log\": "
              "mkdir /[^ ]*/blocker: not a directory\n$");
}

}  // namespace
}  // namespace korvel::logging
