/*
 * Checks how command-line text is laid out and written: WordWrap breaks lines at 65 columns,
 * WriteDivider pads a line to 65 bytes, and the writers end texts with newlines. Width is counted
 * differently in the two, in code points when wrapping and in bytes for the divider. The writers
 * report a null or failed stream as an error in their result.
 */
#include "util/cli_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace korvel::util {
namespace {

// Takes a string and not a character, so that a two-byte character can be repeated whole.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WordWrapTest, BreaksOnlyAtBlanksAndKeepsLineBreaks) {
  const std::string x60 = Repeat("x", 60);
  const std::string long_word = Repeat("w", 70);
  const std::string e64 = Repeat("\xC3\xA9", 64);  // 64 columns, 128 bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // With x60, a blank and four letters make 65 columns and fit; a fifth makes 66 and moves the
  // word down. In the same way 64 two-byte characters plus " a" are 66 columns and break, while 63
  // stay at 65 although they take 128 bytes. A word of 70 has no blank to break at and stays
  // whole.
  const Case cases[] = {
      {"empty", "", ""},
      {"short text unchanged", "Start up and run Korvel", "Start up and run Korvel"},
      {"exactly 65 columns fits", x60 + " abcd", x60 + " abcd"},
      {"66 columns breaks at the last blank", x60 + " abcde", x60 + "\nabcde"},
      {"blanks at the break are dropped", x60 + "    abcdef", x60 + "\nabcdef"},
      {"blanks between fitting words kept", "a  b\tc", "a  b\tc"},
      {"tab is a blank", x60 + "\tabcdef", x60 + "\nabcdef"},
      {"over-long word alone on its line", "a " + long_word + " b", "a\n" + long_word + "\nb"},
      {"over-long first word stays whole", long_word, long_word},
      {"existing line breaks kept", "one\ntwo\n\nthree\n", "one\ntwo\n\nthree\n"},
      {"each line wrapped on its own", "a\n" + x60 + " abcde", "a\n" + x60 + "\nabcde"},
      {"leading indentation kept", "  indented", "  indented"},
      {"columns are code points, not bytes", e64 + " a", e64 + "\na"},
      {"code points that fit stay", Repeat("\xC3\xA9", 63) + " a", Repeat("\xC3\xA9", 63) + " a"},
      {"run long text",
       "The run command starts and runs Korvel. You can stop it by pressing Ctrl+C, or by "
       "issuing the korvel stop command from a different terminal on the same machine.",
       "The run command starts and runs Korvel. You can stop it by\n"
       "pressing Ctrl+C, or by issuing the korvel stop command from a\n"
       "different terminal on the same machine."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WordWrap(c.in), c.want);
  }
}

TEST(WriteDividerTest, PadsShortPrefixesToSixtyFiveBytes) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string want_line;
  };
  const std::string p64 = Repeat("p", 64);
  const std::string p65 = Repeat("p", 65);
  const std::string p66 = Repeat("p", 66);
  // The banner has 34 bytes and gets 31 dashes. A prefix of 65 bytes or more gets none and is not
  // cut.
  const Case cases[] = {
      {"banner", "Korvel my-korvel, stop with Ctrl+C", "Korvel my-korvel, stop with Ctrl+C" + Repeat("-", 31)},
      {"empty prefix", "", Repeat("-", 65)},
      {"64 bytes get one dash", p64, p64 + "-"},
      {"65 bytes unchanged", p65, p65},
      {"66 bytes unchanged", p66, p66},
      // Padding counts bytes: a two-byte character takes two.
      {"bytes, not columns", "\xC3\xA9", "\xC3\xA9" + Repeat("-", 63)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    ASSERT_TRUE(WriteDivider(&out, c.prefix).has_value());
    EXPECT_EQ(out.str(), "\n" + c.want_line + "\n");
  }
}

TEST(WritersTest, NullWriterIsAnError) {
  EXPECT_EQ(WriteDivider(nullptr, "x").error().Text(), "writer must not be nil");
  EXPECT_EQ(WriteWrapln(nullptr, {"x"}).error().Text(), "writer must not be nil");
  EXPECT_EQ(Writeln(nullptr, {"x"}).error().Text(), "writer must not be nil");
  EXPECT_EQ(GoodBye(nullptr, Ok()).error().Text(), "writer must not be nil");
}

TEST(WritersTest, WritelnAndWriteWraplnEndEachTextWithANewline) {
  std::ostringstream out;
  // An empty text still gets its newline and shows as a blank line.
  ASSERT_TRUE(Writeln(&out, {"one", "", "two"}).has_value());
  EXPECT_EQ(out.str(), "one\n\ntwo\n");

  std::ostringstream wrapped;
  const std::string x60 = Repeat("x", 60);
  ASSERT_TRUE(WriteWrapln(&wrapped, {x60 + " abcde", "b"}).has_value());
  EXPECT_EQ(wrapped.str(), x60 + "\nabcde\nb\n");
}

TEST(WritersTest, FailedWriteStopsAndIsReported) {
  std::ostringstream out;
  // With badbit set every insertion fails, so no real broken device is needed.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(Writeln(&out, {"a", "b"}).has_value());
  EXPECT_FALSE(WriteWrapln(&out, {"a"}).has_value());
  EXPECT_FALSE(WriteDivider(&out, "a").has_value());
}

TEST(GoodByeTest, WavesOnlyAfterSuccess) {
  std::ostringstream ok;
  ASSERT_TRUE(GoodBye(&ok, Ok()).has_value());
  EXPECT_EQ(ok.str(), "Bye \xF0\x9F\x91\x8B\n");

  std::ostringstream failed;
  // The result of GoodBye tells of the writing, not of the outcome passed in: a failure writes
  // nothing and still counts as success.
  Result<> error = Fail("boom");
  ASSERT_TRUE(GoodBye(&failed, error).has_value());
  EXPECT_EQ(failed.str(), "");
}

}  // namespace
}  // namespace korvel::util
