/*
 * Tests reading variables from dotenv files at three levels: parsing text into entries, loading
 * one file into the environment, and the start-up call that reads .env and then .env.local. The
 * parser is checked with a table of texts. The other two change the process environment and depend
 * on the working directory, so their fixture sets up and restores both.
 */
#include "core/dotenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// One text and the entries expected from it, in order.
struct DotenvCase {
  const char* name;
  std::string content;
  std::vector<DotenvEntry> entries;
};

// A malformed line is dropped on its own and does not affect the lines around it, so most of the
// bad rows add a good line that must survive. An unclosed quote ends with its line and does not
// swallow the next one.
TEST(DotenvTest, ParsesEveryLineForm) {
  const DotenvCase cases[] = {
      {"plain", "KEY=value\n", {{"KEY", "value"}}},
      {"surrounding blanks", "  KEY \t=  value  \n", {{"KEY", "value"}}},
      {"export prefix", "export KEY=value", {{"KEY", "value"}}},
      {"export with tabs", "export\t\tKEY = value", {{"KEY", "value"}}},
      {"key named export", "export=1", {{"export", "1"}}},
      {"empty value", "KEY=", {{"KEY", ""}}},
      {"blank lines and comments", "\n# comment\n   # indented comment\n\nA=1\n", {{"A", "1"}}},
      {"comment after unquoted value", "KEY=value # note", {{"KEY", "value"}}},
      {"hash inside unquoted value", "URL=http://host/#frag", {{"URL", "http://host/#frag"}}},
      {"hash right after equals", "KEY=#value", {{"KEY", "#value"}}},
      {"blank then hash is a comment", "KEY= #value", {{"KEY", ""}}},
      {"equals inside value", "KEY=a=b", {{"KEY", "a=b"}}},
      {"single quotes literal", R"(KEY='a \n "b" # c')", {{"KEY", R"(a \n "b" # c)"}}},
      {"single quotes keep blanks", "KEY='  padded  '", {{"KEY", "  padded  "}}},
      {"double quote escapes",
       R"(KEY="line1\nline2 \"q\" back\\slash\ttab")",
       {{"KEY", "line1\nline2 \"q\" back\\slash\ttab"}}},
      {"unknown escape kept", R"(KEY="a\qb")", {{"KEY", R"(a\qb)"}}},
      {"double quotes keep hash", R"(KEY="a # b" # comment)", {{"KEY", "a # b"}}},
      {"empty quotes", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}},
      {"windows line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"byte order mark", "\xEF\xBB\xBFKEY=value", {{"KEY", "value"}}},
      {"dots and digits in keys", "app.name_2=x", {{"app.name_2", "x"}}},
      {"last duplicate wins in place", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"no equals skipped", "JUSTAKEY\nA=1", {{"A", "1"}}},
      {"empty key skipped", "=value\nA=1", {{"A", "1"}}},
      {"key with blank skipped", "MY KEY=1\nA=1", {{"A", "1"}}},
      {"key starting with digit skipped", "1KEY=1\nA=1", {{"A", "1"}}},
      {"key with dash skipped", "MY-KEY=1\nA=1", {{"A", "1"}}},
      {"unterminated double quote skipped", "A=\"open\nB=2", {{"B", "2"}}},
      {"unterminated single quote skipped", "A='open\nB=2", {{"B", "2"}}},
      {"text after closing quote skipped", "A=\"x\"y\nB=2", {{"B", "2"}}},
      {"trailing backslash unterminated", "A=\"x\\\"\nB=2", {{"B", "2"}}},
      {"nul byte skipped", std::string("A=x\0y\nB=2", 9), {{"B", "2"}}},
      {"only junk", "\x01\x02\n===\n'", {}},
  };
  // Compares whole lists, so an extra entry or a changed order fails as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDotenv(c.content), c.entries);
  }
}

// A temporary directory, also the working directory for the test's length.
class DotenvFileTest : public ::testing::Test {
 protected:
  // InitEnv takes no path and finds its files through the working directory, so the test moves
  // into the temporary one. The old directory has to be saved before the move.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Leaves the temporary directory while dir_ still exists, since members are destroyed after
  // TearDown. The variables belong to the whole process and would otherwise leak into the next
  // test.
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (const char* name : kVariables) unsetenv(name);
  }
  // Binary mode writes the bytes unchanged. The stream is a temporary, so the file is flushed and
  // closed before the function returns.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // Gives an unset variable a text of its own, so that it can be told apart from one set to the
  // empty string.
  static std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "<unset>" : value;
  }

  // TearDown clears only these names, so a variable used in a new test has to be added here.
  static constexpr const char* kVariables[] = {"KORVEL_DOTENV_A", "KORVEL_DOTENV_B", "KORVEL_DOTENV_C",
                                               "KORVEL_DOTENV_D"};
  korvel::testing::TempDir dir_{"korvel-dotenv"};
  fs::path old_cwd_;
};

// The second argument decides whether the file may replace variables that are already set. The
// broken last line must not make the load fail.
TEST_F(DotenvFileTest, LoadKeepsSetVariablesUnlessOverriding) {
  setenv("KORVEL_DOTENV_A", "from-env", 1);
  setenv("KORVEL_DOTENV_B", "", 1);
  Write("vars", "KORVEL_DOTENV_A=file\nKORVEL_DOTENV_B=file\nKORVEL_DOTENV_C=file\nbroken line\n");

  ASSERT_TRUE(LoadDotenv(dir_ / "vars", false).has_value());
  EXPECT_EQ(Env("KORVEL_DOTENV_A"), "from-env");
  EXPECT_EQ(Env("KORVEL_DOTENV_B"), "");  // set to empty still counts as set
  EXPECT_EQ(Env("KORVEL_DOTENV_C"), "file");

  // The same file again, now overriding: both the value from the environment and the empty one are
  // replaced.
  ASSERT_TRUE(LoadDotenv(dir_ / "vars", true).has_value());
  EXPECT_EQ(Env("KORVEL_DOTENV_A"), "file");
  EXPECT_EQ(Env("KORVEL_DOTENV_B"), "file");
}

TEST_F(DotenvFileTest, UnreadableFilesAreErrors) {
  auto missing = LoadDotenv(dir_ / "absent", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());

  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(LoadDotenv(dir_ / "folder", false).has_value());
  // Neither a FIFO without writer nor a terminal may hold the start-up.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // the file type has to be found out without such a wait.
  auto pipe = LoadDotenv(dir_ / "pipe", false);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Text(), "read " + (dir_ / "pipe").string() + ": not a regular file");
  // A character device, refused although reading it would end at once.
  EXPECT_FALSE(LoadDotenv("/dev/null", false).has_value());

  // 2 << 20 is 2097152, so the file is a little over 2 MiB. Its first line is a valid assignment,
  // which would show in the environment if the file were applied before its size was checked.
  Write("huge", "KORVEL_DOTENV_A=1\n" + std::string(2 << 20, '#'));
  auto huge = LoadDotenv(dir_ / "huge", false);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().Text().find("larger than"), std::string::npos);
  EXPECT_EQ(Env("KORVEL_DOTENV_A"), "<unset>");  // nothing applied from a refused file
}

TEST_F(DotenvFileTest, InitReadsEnvThenLocalOverriding) {
  setenv("KORVEL_DOTENV_A", "from-env", 1);
  setenv("KORVEL_DOTENV_D", "from-env", 1);
  Write(".env", "KORVEL_DOTENV_A=dotenv\nKORVEL_DOTENV_B=dotenv\nKORVEL_DOTENV_C=dotenv\n");
  Write(".env.local", "export KORVEL_DOTENV_B='local'\nKORVEL_DOTENV_D=local\n");

  InitEnv();
  EXPECT_EQ(Env("KORVEL_DOTENV_A"), "from-env");  // .env never overrides
  EXPECT_EQ(Env("KORVEL_DOTENV_B"), "local");     // .env.local overrides .env
  EXPECT_EQ(Env("KORVEL_DOTENV_C"), "dotenv");
  EXPECT_EQ(Env("KORVEL_DOTENV_D"), "local");  // and the environment
}

// InitEnv reports nothing to its caller, so the test looks at the variables: a bad .env must not
// keep .env.local from being read.
TEST_F(DotenvFileTest, InitIgnoresMissingAndUnreadableFiles) {
  fs::create_directory(dir_ / ".env");  // a directory where the file should be
  Write(".env.local", "KORVEL_DOTENV_C=local\n");
  InitEnv();
  EXPECT_EQ(Env("KORVEL_DOTENV_C"), "local");

  // The directory has to go before a FIFO can take its name.
  fs::remove_all(dir_ / ".env");
  ASSERT_EQ(::mkfifo((dir_ / ".env").c_str(), 0600), 0);  // no writer: must not block
  // Uses another variable than the first round, because KORVEL_DOTENV_C is still set from it and
  // would prove nothing.
  Write(".env.local", "KORVEL_DOTENV_D=local\n");
  InitEnv();
  EXPECT_EQ(Env("KORVEL_DOTENV_D"), "local");

  fs::remove(dir_ / ".env");
  fs::remove(dir_ / ".env.local");
  InitEnv();  // neither file exists: nothing happens
  EXPECT_EQ(Env("KORVEL_DOTENV_A"), "<unset>");
}

}  // namespace
}  // namespace korvel
