/*
 * Checks the exact text that the encoders give for floats, JSON strings, quoted strings, durations
 * and levels, and then the text and equality of attribute values. The larger tests walk a table of
 * inputs and expected bytes, and each encoder that appends starts from an empty string. No test
 * shares state with another, so a failure points at one rule of the output format.
 */
#include "logging/encode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace korvel::logging {
namespace {

TEST(EncodeTest, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain decimals are used from 1e-6 up to, but not including, 1e21; 1e-7 and 1e21 take an
  // exponent. The last case rounds to 2^64 as a double, and its shortest digits 18446744073709552
  // are then padded with zeros.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {3, "3"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e-10, "-2.5e-10"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    encode::AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeTest, JsonStrings) {
  struct Case {
    const char* name;
    std::string in;
    bool html;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "abc", false, "\"abc\""},
      {"quotes and backslash", "a\"b\\c", false, "\"a\\\"b\\\\c\""},
      {"controls file form", "\n\r\t\b\f\x1b", false, "\"\\n\\r\\t\\u0008\\u000c\\u001b\""},
      {"controls console form", "\b\f", true, "\"\\b\\f\""},
      {"html only in console form", "<&>", true, "\"\\u003c\\u0026\\u003e\""},
      {"html kept in file form", "<&>", false, "\"<&>\""},
      {"utf8 kept", "gr\xC3\xBC\xC3\x9F", false, "\"gr\xC3\xBC\xC3\x9F\""},
      {"invalid utf8",
       "a\xFF"
       "b\xC3",
       false, "\"a\\ufffdb\\ufffd\""},
      {"line separator", "\xE2\x80\xA8", false, "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    encode::AppendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeTest, QuoteLikePercentQ) {
  EXPECT_EQ(encode::Quote("/var/log/korvel"), "\"/var/log/korvel\"");
  EXPECT_EQ(encode::Quote("a\"b\\c\n\x01\x7f\xFF"), "\"a\\\"b\\\\c\\n\\x01\\x7f\\xff\"");
  EXPECT_EQ(encode::Quote("\xC3\xA4\xE2\x80\xA8"), "\"\xC3\xA4\\u2028\"");
}

TEST(EncodeTest, Durations) {
  using namespace std::chrono_literals;
  // Zero units are kept once a larger one is written, so 5 minutes gives "5m0s". Below one second
  // the unit shrinks instead, as in "500ms".
  EXPECT_EQ(encode::DurationText(0ns), "0s");
  EXPECT_EQ(encode::DurationText(1500ms), "1.5s");
  EXPECT_EQ(encode::DurationText(500ms), "500ms");
  EXPECT_EQ(encode::DurationText(5min), "5m0s");
  EXPECT_EQ(encode::DurationText(1h), "1h0m0s");
  EXPECT_EQ(encode::DurationText(-90s), "-1m30s");
  EXPECT_EQ(encode::DurationText(1500ns), "1.5\xC2\xB5s");
}

TEST(EncodeTest, LevelTexts) {
  struct Case {
    int level;
    const char* want;
  };
  // Other levels are written as a distance from the named level at or below them: 5 is WARN (4)
  // plus 1. Below DEBUG the distance is negative, so -6 gives "DEBUG-2".
  const Case cases[] = {{-4, "DEBUG"},   {0, "INFO"},   {4, "WARN"},   {8, "ERROR"},
                        {-6, "DEBUG-2"}, {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LevelText(static_cast<Level>(c.level)), c.want);
  }
}

TEST(ValueTest, TextAndEquality) {
  using namespace std::chrono_literals;
  EXPECT_EQ(String("k", "v").value.ToString(), "v");
  EXPECT_EQ(Int("k", -5).value.ToString(), "-5");
  EXPECT_EQ(Duration("k", 90s).value.ToString(), "1m30s");
  EXPECT_EQ(Group("g", {Int("a", 1), String("b", "x")}).value.ToString(), "{\"a\":1,\"b\":\"x\"}");
  EXPECT_EQ(Err(Wrap(Error("inner"), "outer")), String("error", "outer: inner"));
  EXPECT_EQ(Group("g", {Int("a", 1)}), Group("g", {Int("a", 1)}));
  EXPECT_NE(Group("g", {Int("a", 1)}), Group("g", {Int("a", 2)}));
  // The kind of number counts in equality, not just its value.
  EXPECT_NE(Int("a", 1), Uint("a", 1));
}

}  // namespace
}  // namespace korvel::logging
