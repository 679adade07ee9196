/*
 * Compares whole lines written by the JSON handler, since field order, escaping and the final
 * newline are part of the format. Each test derives a handler over the fixture's string writer and
 * passes records through Emit, which clears the writer first, so one handler can serve several
 * checks. The cases cover attributes and groups from derivation and call, times, source locations,
 * values JSON can't hold, and the level threshold.
 */
#include "logging/json_handler.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_test_util.h"
#include "logging/writer.h"

namespace korvel::logging {
namespace {

using test::FixedTime;

class JsonHandlerTest : public test::HandlerTest {};

TEST_F(JsonHandlerTest, FieldOrderAndAttributesInCallOrder) {
  auto h = NewJsonHandler(out_)->WithAttrs({String("logger", "job_repo")});
  // Attributes of the derived handler come before those of the call. A duration is written as
  // whole nanoseconds, so 2 s becomes 2000000000, and the largest 64-bit unsigned value must keep
  // all its digits.
  EXPECT_EQ(Emit(h, Level::kWarn, "Job stored",
                 {String("job_id", "j1"), Int("count", -3), Group("device", {String("name", "zel"), Bool("on", true)}),
                  Time("at", FixedTime() + std::chrono::nanoseconds(1)), Duration("wait", std::chrono::seconds(2)),
                  Uint("big", 18446744073709551615ULL), Float("ratio", 0.25), Any("none", Value()),
                  String("html", "<&>\x01\n")}),
            "{\"time\":\"2024-05-01T14:03:07.25Z\",\"level\":\"WARN\",\"msg\":\"Job stored\",\"logger\":\"job_repo\","
            "\"job_id\":\"j1\",\"count\":-3,\"device\":{\"name\":\"zel\",\"on\":true},"
            "\"at\":\"2024-05-01T14:03:07.250000001Z\",\"wait\":2000000000,\"big\":18446744073709551615,"
            "\"ratio\":0.25,\"none\":null,\"html\":\"<&>\\u0001\\n\"}\n");
}

TEST_F(JsonHandlerTest, TimeIsUtcWithUpToNineFractionalDigits) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds offset;
    const char* want;
  };
  // Offsets are relative to FixedTime, which ends in .250 s. Subtracting 250 ms leaves no fraction
  // at all, and 123456789 - 250000000 ns moves the fraction to .123456789. Trailing zeros are
  // dropped, hence .25.
  const Case cases[] = {
      {"whole second", -std::chrono::milliseconds(250), "2024-05-01T14:03:07Z"},
      {"millis", std::chrono::nanoseconds(0), "2024-05-01T14:03:07.25Z"},
      {"nanos", std::chrono::nanoseconds(123456789 - 250000000), "2024-05-01T14:03:07.123456789Z"},
  };
  auto h = NewJsonHandler(out_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = Emit(h, Level::kInfo, "m", {}, {}, FixedTime() + c.offset);
    EXPECT_EQ(line, std::string("{\"time\":\"") + c.want + "\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
  }
}

TEST_F(JsonHandlerTest, SourceObjectBeforeMessage) {
  auto h = NewJsonHandler(out_, {Level::kInfo, true});
  const auto here = std::source_location::current();
  const auto line = Emit(h, Level::kError, "Failed", {Err(Error("boom"))}, here);
  // ordered_json keeps the keys as they stand in the line; the plain json type sorts them and
  // would hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "source", "msg", "error"}));
  EXPECT_EQ(j["source"]["function"], here.function_name());
  EXPECT_EQ(j["source"]["file"], here.file_name());
  EXPECT_EQ(j["source"]["line"], here.line());
  EXPECT_EQ(j["error"], "boom");
  // Without a known caller there is nothing to add.
  EXPECT_EQ(Emit(h, Level::kInfo, "m"), "{\"time\":\"2024-05-01T14:03:07.25Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST_F(JsonHandlerTest, GroupsNestAttributesOfDerivationAndCall) {
  // The place in the chain decides the nesting: "logger" is added before the group opens and stays
  // at the top level, while "id" comes after it and lands inside "req".
  auto h = NewJsonHandler(out_)->WithAttrs({String("logger", "bus")})->WithGroup("req")->WithAttrs({Int("id", 7)});
  EXPECT_EQ(Emit(h->WithGroup("inner"), Level::kInfo, "m", {String("a", "b")}),
            "{\"time\":\"2024-05-01T14:03:07.25Z\",\"level\":\"INFO\",\"msg\":\"m\",\"logger\":\"bus\","
            "\"req\":{\"id\":7,\"inner\":{\"a\":\"b\"}}}\n");
  // Groups that receive nothing leave no trace; keyless groups are inlined.
  EXPECT_EQ(Emit(h->WithGroup("inner"), Level::kInfo, "m", {Group("g", {}), Group("", {Int("x", 1)})}),
            "{\"time\":\"2024-05-01T14:03:07.25Z\",\"level\":\"INFO\",\"msg\":\"m\",\"logger\":\"bus\","
            "\"req\":{\"id\":7,\"inner\":{\"x\":1}}}\n");
  // A group opened by derivation is also left out when neither the handler nor the call adds
  // anything to it.
  EXPECT_EQ(Emit(NewJsonHandler(out_)->WithGroup("g"), Level::kInfo, "m"),
            "{\"time\":\"2024-05-01T14:03:07.25Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST_F(JsonHandlerTest, NonFiniteFloatsAndJsonValues) {
  auto h = NewJsonHandler(out_);
  // JSON has no infinity, so the value becomes an error string and the line still parses. The keys
  // of "doc" come out as a, b because nlohmann::json sorts them.
  EXPECT_EQ(Emit(h, Level::kInfo, "m",
                 {Float("inf", HUGE_VAL), Json("doc", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}})}),
            "{\"time\":\"2024-05-01T14:03:07.25Z\",\"level\":\"INFO\",\"msg\":\"m\","
            "\"inf\":\"!ERROR:json: unsupported value: +Inf\",\"doc\":{\"a\":[true,null],\"b\":1}}\n");
}

TEST_F(JsonHandlerTest, LevelThreshold) {
  // The threshold is inclusive: a handler set to WARN accepts WARN itself.
  auto h = NewJsonHandler(out_, {Level::kWarn, false});
  EXPECT_FALSE(h->Enabled(Level::kInfo));
  EXPECT_TRUE(h->Enabled(Level::kWarn));
  EXPECT_TRUE(h->Enabled(Level::kError));
}

}  // namespace
}  // namespace korvel::logging
