#include <gtest/gtest.h>

#include "central_sim/central.h"
#include "central_sim/options.h"

namespace korvel::central_sim {
namespace {

TEST(IdentifierTest, RuleAndOrder) {
  struct Case {
    const char* name;
    std::string value;
    const char* error;  // nullptr: valid
  };
  std::vector<Case> cases = {
      {"plain", "line-1_a.b:c,d;e@f", nullptr},
      {"empty", "", "empty name"},
      {"blank and slash", "a /b", "identifier contains whitespace"},
      {"nul", std::string("a\0b", 3), "identifier contains NUL byte"},
      {"plus", "a+b", "identifier contains invalid characters /+#"},
      {"non-ascii", "caf\xc3\xa9", "identifier contains characters outside the allowed alphabet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckIdentifier(c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(TopicPermissionTest, OwnTopicsOnly) {
  Central central(CentralOptions{}, std::move(*TokenAuthority::Create("RS256", 1024)));
  BrokerIdentity agent{"a1", "korvel", "", "j1"};
  BrokerIdentity controller{"u1", "controller", "app1", "j2"};
  EXPECT_TRUE(central.MaySubscribe(agent, "job/kvl/a1"));
  EXPECT_FALSE(central.MaySubscribe(agent, "job/kvl/+"));
  EXPECT_FALSE(central.MaySubscribe(agent, "job/kvl/a1/#"));
  EXPECT_TRUE(central.MayPublish(agent, "sig/kvl/dvc/a1"));
  EXPECT_FALSE(central.MayPublish(agent, "sig/kvl/dvc/a2"));
  EXPECT_TRUE(central.MaySubscribe(controller, "job/ctr/app1/u1"));
  EXPECT_TRUE(central.MaySubscribe(controller, "dvc/kvl/u1"));
  EXPECT_FALSE(central.MaySubscribe(controller, "job/ctr/app2/u1"));
  EXPECT_TRUE(central.MayPublish(controller, "sig/ctr/job/app1/u1"));
  EXPECT_FALSE(central.MayPublish(controller, "sig/ctr/dvc/app1/u1"));
}

TEST(OptionsTest, DurationsAndFlags) {
  EXPECT_EQ(ParseDuration("1h30m").value_or(std::chrono::milliseconds(0)), std::chrono::minutes(90));
  EXPECT_EQ(ParseDuration("250ms").value_or(std::chrono::milliseconds(0)), std::chrono::milliseconds(250));
  EXPECT_FALSE(ParseDuration("10"));
  EXPECT_FALSE(ParseDuration("0s"));
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--token-ttl=2m", "--signing", "PS256"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->token_ttl, std::chrono::seconds(120));
  EXPECT_EQ(o->signing, "PS256");
  EXPECT_FALSE(ParseOptions({"--state-dir", "/tmp/x"}));
  EXPECT_FALSE(ParseOptions({"--listen", "127.0.0.1:70000", "--state-dir", "/tmp/x"}));
  EXPECT_FALSE(ParseOptions({"--listen", "127.0.0.1:1", "--state-dir", "/tmp/x", "--signing", "HS256"}));
}

}  // namespace
}  // namespace korvel::central_sim
