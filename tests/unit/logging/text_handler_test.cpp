/*
 * Compares the exact text that handlers from NewTextHandler write, blanks, newlines and colour
 * codes included. A test builds a root handler on the shared out_ writer, derives others with
 * WithAttrs() and WithGroup(), and sends a record through Emit(), which hands back the text. The
 * "logger" attribute becomes the bracketed name instead of a JSON member, so tests that are not
 * about the name set it first. WrapWords, which breaks long text at blanks, has a table of its own
 * at the end.
 */
#include "logging/text_handler.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_test_util.h"
#include "logging/writer.h"

namespace korvel::logging {
namespace {

using test::FixedTime;

class TextHandlerTest : public test::HandlerTest {
 protected:
  // Runs once before the first test of the suite. The expected texts contain 14:03:07.250, which
  // another time zone would shift.
  static void SetUpTestSuite() { test::UseUtc(); }

  std::shared_ptr<Handler> NewHandler(bool colorize, HandlerOptions options = {}) {
    return NewTextHandler(colorize, out_, options);
  }
};

TEST_F(TextHandlerTest, NamedRecordWithoutAttributesEndsWithBlank) {
  auto h = NewHandler(false)->WithAttrs({String("logger", "worker")});
  // The blank after the message is written even when no JSON follows.
  EXPECT_EQ(Emit(h, Level::kInfo, "Worker starting"), "[14:03:07.250] INFO  [worker] Worker starting \n");
}

TEST_F(TextHandlerTest, LevelTextIsPaddedToFive) {
  struct Case {
    const char* name;
    Level level;
    const char* want;
  };
  // Info is 0, so level 2 reads INFO+2. Its six characters exceed the padding width of five and
  // are not cut.
  const Case cases[] = {
      {"debug", Level::kDebug, "[14:03:07.250] DEBUG [w] m \n"},
      {"info", Level::kInfo, "[14:03:07.250] INFO  [w] m \n"},
      {"warn", Level::kWarn, "[14:03:07.250] WARN  [w] m \n"},
      {"error", Level::kError, "[14:03:07.250] ERROR [w] m \n"},
      {"offset", static_cast<Level>(2), "[14:03:07.250] INFO+2 [w] m \n"},
  };
  // The level is lowered to debug so that the first case gets through.
  auto h = NewHandler(false, {Level::kDebug, false})->WithAttrs({String("logger", "w")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Emit(h, c.level, "m"), c.want);
  }
}

TEST_F(TextHandlerTest, AttributesAreSortedIndentedJsonWithoutReservedKeys) {
  // This name wins over the "logger" attribute that the record carries below.
  auto h = NewHandler(false)->WithAttrs({String("logger", "job_repo"), String("zone", "b")});
  const std::string got =
      Emit(h, Level::kWarn, "Job stored",
           {String("job_id", "j1"), Int("count", 3),
            Group("device", {String("name", "zel"), Bool("online", true), String("msg", "dropped"),
                             Group("inner", {String("level", "dropped"), String("time", "dropped")})}),
            String("time", "x"), Float("ratio", 0.5), String("logger", "other")});
  // Keys come out in alphabetical order, handler and record attributes mixed. Reserved keys are
  // dropped inside groups too, and "inner", emptied that way, remains as {}, unlike a group that
  // was created empty.
  EXPECT_EQ(got,
            "[14:03:07.250] WARN  [job_repo] Job stored {\n"
            "  \"count\": 3,\n"
            "  \"device\": {\n"
            "    \"inner\": {},\n"
            "    \"name\": \"zel\",\n"
            "    \"online\": true\n"
            "  },\n"
            "  \"job_id\": \"j1\",\n"
            "  \"ratio\": 0.5,\n"
            "  \"zone\": \"b\"\n"
            "}\n");
}

TEST_F(TextHandlerTest, ValuesReadLikeGenericJson) {
  auto h = NewHandler(false)->WithAttrs({String("logger", "w")});
  // The values are chosen where JSON output tends to differ: beyond double precision, very small,
  // markup characters, null and NaN.
  const std::string got = Emit(
      h, Level::kInfo, "m",
      {Uint("big", 18446744073709551615ULL), Float("tiny", 1e-7), Duration("wait", std::chrono::milliseconds(1500)),
       String("html", "<a&b>"), Json("list", nlohmann::json::array({1, "x", nlohmann::json::object()})),
       Any("nothing", Value()), Float("nan", std::nan(""))});
  // Numbers pass through double: 18446744073709551615 rounds to 2^64 and prints with its shortest
  // digits, padded with zeros. The duration of 1500 ms appears as nanoseconds, and NaN, which JSON
  // cannot express, becomes an error text instead of failing the record.
  EXPECT_EQ(got,
            "[14:03:07.250] INFO  [w] m {\n"
            "  \"big\": 18446744073709552000,\n"
            "  \"html\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {}\n"
            "  ],\n"
            "  \"nan\": \"!ERROR:json: unsupported value: NaN\",\n"
            "  \"nothing\": null,\n"
            "  \"tiny\": 1e-7,\n"
            "  \"wait\": 1500000000\n"
            "}\n");
}

TEST_F(TextHandlerTest, GroupsNestAndKeepTheName) {
  auto named = NewHandler(false)->WithAttrs({String("logger", "worker")});
  // Attributes added after WithGroup() and those of the record both land in "req". The name was
  // set before the group opened, so it stays the logger name.
  auto grouped = named->WithGroup("req")->WithAttrs({Int("id", 7)});
  EXPECT_EQ(Emit(grouped, Level::kInfo, "Handled", {String("path", "/x")}),
            "[14:03:07.250] INFO  [worker] Handled {\n"
            "  \"req\": {\n"
            "    \"id\": 7,\n"
            "    \"path\": \"/x\"\n"
            "  }\n"
            "}\n");
  // A group that receives nothing leaves no trace.
  EXPECT_EQ(Emit(named->WithGroup("empty"), Level::kInfo, "Plain"), "[14:03:07.250] INFO  [worker] Plain \n");
  // Empty groups and empty keyed nulls are skipped, groups without a key are inlined.
  EXPECT_EQ(Emit(named, Level::kInfo, "m", {Group("g", {}), Any("", Value()), Group("", {Int("a", 1)})}),
            "[14:03:07.250] INFO  [worker] m {\n  \"a\": 1\n}\n");
}

TEST_F(TextHandlerTest, NamePartFromSourceWhenUnnamed) {
  auto h = NewHandler(false);
  // Taken here and passed on explicitly, since the name part is derived from the directory of this
  // path.
  const auto here = std::source_location::current();
  // This file lives in tests/unit/logging: its package is "logging".
  EXPECT_EQ(Emit(h, Level::kInfo, "Hello", {}, here), "[14:03:07.250] INFO  [logging pkg] Hello \n");
  // With neither name nor location the bracket part is absent together with its leading blank. The
  // one blank left is the padding of INFO.
  EXPECT_EQ(Emit(h, Level::kInfo, "Hello"), "[14:03:07.250] INFO Hello \n");
}

TEST_F(TextHandlerTest, SourceObjectWhenEnabled) {
  auto h = NewHandler(false, {Level::kInfo, true})->WithAttrs({String("logger", "w")});
  const auto here = std::source_location::current();
  const std::string got = Emit(h, Level::kInfo, "m", {Int("a", 1)}, here);
  // "source" is sorted among the other keys and so follows "a". The comparison stops before the
  // file path, which depends on the build.
  const std::string want_prefix = "[14:03:07.250] INFO  [w] m {\n  \"a\": 1,\n  \"source\": {\n    \"file\": ";
  EXPECT_EQ(got.substr(0, want_prefix.size()), want_prefix);
  EXPECT_NE(got.find("    \"function\": \""), std::string::npos);
  // Using here.line() keeps the test valid when lines move. "line" is the last key, so both
  // closing braces follow it.
  EXPECT_NE(got.find("    \"line\": " + std::to_string(here.line()) + "\n  }\n}\n"), std::string::npos);
}

TEST_F(TextHandlerTest, ColourCodes) {
  auto h = NewHandler(true, {Level::kDebug, false})->WithAttrs({String("logger", "worker")});
  // The padding blank of INFO lies inside the level's colour, and the blanks around the name
  // inside the name's colour. The JSON is grey like the time.
  EXPECT_EQ(Emit(h, Level::kInfo, "Worker starting", {Int("a", 1)}),
            "\x1b[90m[14:03:07.250]\x1b[0m \x1b[37mINFO \x1b[0m\x1b[36m [worker] \x1b[0m"
            "\x1b[37mWorker starting\x1b[0m \x1b[90m{\n  \"a\": 1\n}\x1b[0m\n");
  struct Case {
    const char* name;
    Level level;
    const char* level_part;
  };
  // Error is 8, so 9 reads ERROR+1. A level between the named ones gets no colour codes.
  const Case cases[] = {
      {"debug", Level::kDebug, "\x1b[95mDEBUG\x1b[0m"},
      {"warn", Level::kWarn, "\x1b[33mWARN \x1b[0m"},
      {"error", Level::kError, "\x1b[91mERROR\x1b[0m"},
      {"offset uncoloured", static_cast<Level>(9), "ERROR+1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without attributes there is no grey JSON part, and the closing blank stands outside the
    // colour codes.
    EXPECT_EQ(Emit(h, c.level, "m"), std::string("\x1b[90m[14:03:07.250]\x1b[0m ") + c.level_part +
                                         "\x1b[36m [worker] \x1b[0m\x1b[37mm\x1b[0m \n");
  }
}

TEST_F(TextHandlerTest, LongMessagesWrapOnlyWithColour) {
  // 89 characters. The first line ends after 59, because " payload" would bring it to 67.
  const std::string msg = "The marking application did not write a result file for the payload within the time limit";
  auto plain = NewHandler(false)->WithAttrs({String("logger", "w")});
  EXPECT_EQ(Emit(plain, Level::kInfo, msg), "[14:03:07.250] INFO  [w] " + msg + " \n");
  auto coloured = NewHandler(true)->WithAttrs({String("logger", "w")});
  // The line break falls between the colour code and its reset, so both lines keep the colour.
  EXPECT_NE(Emit(coloured, Level::kInfo, msg)
                .find("\x1b[37mThe marking application did not write a result file for the\n"
                      "payload within the time limit\x1b[0m"),
            std::string::npos);
}

TEST_F(TextHandlerTest, DerivedHandlersShareTheWriter) {
  auto root = NewHandler(false);
  auto a = root->WithAttrs({String("logger", "a")});
  // A later WithAttrs() replaces the name inherited from the parent handler, whereas "logger" on a
  // record does not.
  auto b = a->WithAttrs({String("logger", "b")});
  Emit(a, Level::kInfo, "one");
  // The level is left unset, and the expected line shows that it defaults to info.
  Record r;
  r.time = FixedTime();
  r.message = "two";
  ASSERT_TRUE(b->Handle(r).has_value());
  EXPECT_EQ(out_->Contents(), "[14:03:07.250] INFO  [a] one \n[14:03:07.250] INFO  [b] two \n");
}

TEST(WrapWordsTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t width;
    std::string want;
  };
  // "aaaa bbbb" is exactly 9 wide and stays together; the break replaces the blank. An existing
  // newline restarts the count, so "bb cc" fits into 5. Three umlauts, a blank and "bb" are 6
  // characters but 9 bytes.
  const Case cases[] = {
      {"fits", "short text", 65, "short text"},
      {"breaks at last blank", "aaaa bbbb cccc", 9, "aaaa bbbb\ncccc"},
      {"long word stays whole", "aaaaaaaaaaaa bb", 5, "aaaaaaaaaaaa\nbb"},
      {"keeps newlines", "aa\nbb cc", 5, "aa\nbb cc"},
      {"counts characters not bytes", "\xC3\xA4\xC3\xA4\xC3\xA4 bb", 6, "\xC3\xA4\xC3\xA4\xC3\xA4 bb"},
      {"empty", "", 65, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapWords(c.in, c.width), c.want);
  }
}

}  // namespace
}  // namespace korvel::logging
