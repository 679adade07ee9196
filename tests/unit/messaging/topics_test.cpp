/*
 * Pins the text of the topics built from a subject, the errors that refused input gives, and how
 * topic names and filters are parsed, matched and validated. Builders with the same signature sit
 * in a table as std::function values, so one loop puts each of them through the same checks. The
 * tests share no state. A failed ASSERT ends its test and skips the remaining rows, while a failed
 * EXPECT lets the loop go on.
 */
#include "messaging/topics.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace korvel::messaging {
namespace {

using SubjectFn = std::function<Result<std::string>(std::string_view)>;
using PairFn = std::function<Result<std::string>(std::string_view, std::string_view)>;

TEST(TopicsTest, SubjectTopicsFillTheSubjectUnchanged) {
  struct Case {
    const char* name;
    SubjectFn make;
    const char* want;
  };
  const Case cases[] = {
      {"job", MakeJobKvlTopic, "job/kvl/a1"},
      {"sig_job", MakeSigKvlJobTopic, "sig/kvl/job/a1"},
      {"sig_con", MakeSigKvlConTopic, "sig/kvl/con/a1"},
      {"sig_dvc", MakeSigKvlDvcTopic, "sig/kvl/dvc/a1"},
      {"dvc", MakeDvcKvlTopic, "dvc/kvl/a1"},
  };
  for (const auto& c : cases) {
    auto topic = c.make("a1");
    // This has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(topic) << c.name << ": " << topic.error().Text();
    EXPECT_EQ(*topic, c.want) << c.name;
    // Two spaces rather than an empty string, so a builder that tests only for emptiness would
    // fail here.
    auto blank = c.make("  ");
    ASSERT_FALSE(blank) << c.name;
    EXPECT_EQ(blank.error().Text(), "korvel subject cannot be empty or whitespace") << c.name;
    EXPECT_TRUE(blank.error().Is(ErrorCondition::kInvalidInput)) << c.name;
  }
}

TEST(TopicsTest, ControllerTopicsCheckAppNameFirst) {
  struct Case {
    const char* name;
    PairFn make;
    const char* want;
  };
  const Case cases[] = {
      {"job", MakeJobCtrTopic, "job/ctr/app/u"},
      {"sig_job", MakeSigCtrJobTopic, "sig/ctr/job/app/u"},
      {"sig_con", MakeSigCtrConTopic, "sig/ctr/con/app/u"},
  };
  for (const auto& c : cases) {
    auto topic = c.make("app", "u");
    ASSERT_TRUE(topic) << c.name;
    EXPECT_EQ(*topic, c.want) << c.name;
    // Both arguments are bad, so the message shows which is checked first: it names the app name
    // and not the user subject.
    auto both_empty = c.make("", "");
    ASSERT_FALSE(both_empty) << c.name;
    EXPECT_EQ(both_empty.error().Text(), "controller app name cannot be empty or whitespace") << c.name;
    auto no_user = c.make("app", "\t");
    ASSERT_FALSE(no_user) << c.name;
    EXPECT_EQ(no_user.error().Text(), "controller user subject cannot be empty or whitespace") << c.name;
  }
}

// A subject that would add a level or a wildcard must never reach a topic:
// "job/kvl/+" would subscribe the jobs of every agent.
TEST(TopicsTest, SubjectsThatWouldChangeTheTopicAreRefused) {
  struct Case {
    const char* name;
    // A std::string, since the "nul" row holds a zero byte. Its explicit length of 3 keeps 'a',
    // '\0' and 'b'; read as a C string it would end after "a" and be a valid subject.
    std::string subject;
    const char* want;
  };
  const Case cases[] = {
      {"slash", "a/b", "must not contain"},        {"plus", "+", "must not contain"},
      {"hash", "#", "must not contain"},           {"nul", std::string("a\0b", 3), "must not contain"},
      {"not_utf8", "a\xff", "is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto agent = MakeJobKvlTopic(c.subject);
    ASSERT_FALSE(agent) << c.name;
    EXPECT_TRUE(agent.error().Is(ErrorCondition::kInvalidInput)) << c.name;
    // The reason is checked for this builder only. The two calls below check just that the error
    // names the argument at fault.
    EXPECT_NE(agent.error().Text().find(c.want), std::string::npos) << c.name << ": " << agent.error().Text();
    EXPECT_NE(agent.error().Text().find("korvel subject"), std::string::npos) << c.name;
    auto app = MakeJobCtrTopic(c.subject, "u");
    ASSERT_FALSE(app) << c.name;
    EXPECT_NE(app.error().Text().find("controller app name"), std::string::npos) << c.name;
    auto user = MakeSigCtrConTopic("app", c.subject);
    ASSERT_FALSE(user) << c.name;
    EXPECT_NE(user.error().Text().find("controller user subject"), std::string::npos) << c.name;
  }
}

TEST(TopicsTest, ParseDvcKvlTopic) {
  struct Case {
    const char* name;
    const char* topic;
    std::optional<std::string> want;
  };
  // The subject comes back untrimmed, yet one made only of blanks is refused. "dvc/kvl/" has an
  // empty third level and "dvc/kvl" has no third level; both give nullopt.
  const Case cases[] = {
      {"plain", "dvc/kvl/S", "S"},
      {"untrimmed", "dvc/kvl/ S ", " S "},
      {"wildcard_plus", "dvc/kvl/+", std::nullopt},
      {"wildcard_hash", "dvc/kvl/#", std::nullopt},
      {"plus_inside", "dvc/kvl/a+b", std::nullopt},
      {"four_parts", "dvc/kvl/a/b", std::nullopt},
      {"two_parts", "dvc/kvl", std::nullopt},
      {"wrong_first", "job/kvl/S", std::nullopt},
      {"wrong_second", "dvc/ctr/S", std::nullopt},
      {"blank_subject", "dvc/kvl/  ", std::nullopt},
      {"empty_subject", "dvc/kvl/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDvcKvlTopic(c.topic), c.want) << c.name;
}

TEST(TopicsTest, TopicFilterMatching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  // Whole levels are compared, not prefixes, so "job/#" does not match "jobs/kvl". A leading slash
  // makes an empty first level: "/finance" has two levels, which "+/+" and "/+" match and a single
  // "+" does not.
  const Case cases[] = {
      {"job/kvl/a1", "job/kvl/a1", true},
      {"job/kvl/a1", "job/kvl/a2", false},
      {"job/kvl/a1", "job/kvl/a1/x", false},
      {"job/kvl/+", "job/kvl/a1", true},
      {"job/kvl/+", "job/kvl/a1/x", false},
      {"job/kvl/+", "job/kvl", false},
      {"job/kvl/+", "job/kvl/", true},  // "+" matches an empty level
      {"+/+", "/finance", true},
      {"+", "/finance", false},
      {"/+", "/finance", true},
      {"job/#", "job", true},  // "#" also matches the parent level
      {"job/#", "job/kvl/a1", true},
      {"job/#", "jobs/kvl", false},
      {"#", "anything/at/all", true},
      {"+/kvl/#", "sig/kvl/job/a", true},
      {"sport/+/player1", "sport/tennis/player1", true},
      {"sport/+/player1", "sport/tennis/player2", false},
      {"#", "$SYS/broker", false},  // wildcards in the first level skip "$" topics
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"job/kvl/a1", "job/kvl/+", false},  // a topic name holds no wildcard
      {"job/k#", "job/kvl", false},        // invalid filter matches nothing
      {"job/#/x", "job/a/x", false},
      {"", "job", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatchesFilter(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(TopicsTest, TopicFilterAndNameValidity) {
  struct Case {
    std::string text;
    bool filter;
    bool name;
  };
  // A wildcard must fill its level, which rules out "a/b#" and "a+/b", and "#" must be the last
  // level, which rules out "a/#/b". In the UTF-8 row \xc3 opens a two-byte sequence that \x28
  // cannot continue.
  const Case cases[] = {
      {"a/b", true, true},          {"a/+/b", true, false}, {"a/#", true, false},
      {"#", true, false},           {"a/b#", false, false}, {"a+/b", false, false},
      {"a/#/b", false, false},      {"", false, false},     {std::string("a\0b", 3), false, false},
      {"a/\xc3\x28", false, false}, {"/", true, true},      {"$SYS/x", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTopicFilter(c.text), c.filter) << c.text;
    EXPECT_EQ(IsValidTopicName(c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace korvel::messaging
