/*
 * Checks the rules of the simulated Central by calling them directly, with no sockets opened by
 * the tests: identifiers, topic permissions, broker restarts, refused connections and command-line
 * options. Tests that need a Central build their own with a new token authority, so no state
 * passes between them. For the broker routes a fake control sits behind Central and records each
 * pause it is given, so a test sees both the HTTP answer and what was handed on.
 */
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
  // The table also fixes which error wins: "a /b" holds a blank and a slash and must be reported
  // for the blank. The NUL row states its length of 3, because a string built from the bare
  // literal would end after "a" and count as valid.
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

// Permission follows the names in the identity. Agent a1 may read job/kvl/a1, but no wildcard, not
// even one below its own topic, and it may not publish as a2. For the controller the application
// counts too: with the right user u1, job/ctr/app2/u1 is still refused because the identity
// belongs to app1.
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
  // Application and user are right here; the dvc branch alone makes the difference from the line
  // above.
  EXPECT_FALSE(central.MayPublish(controller, "sig/ctr/dvc/app1/u1"));
}

// A broker control that records what it was asked and answers as told.
class FakeBrokerControl final : public BrokerControl {
 public:
  // The pause is recorded before the busy check, so a refused restart appears in pauses as well.
  Result<OJson> Restart(std::chrono::milliseconds pause) override {
    pauses.push_back(pause);
    if (busy) return Fail(ErrorCondition::kConflict, "the broker is not up (it is down)");
    // The fixed 7 and the echoed pause let the table below show that this very JSON reaches the
    // HTTP body.
    return OJson{{"state", "down"}, {"since", 7}, {"pause_ms", pause.count()}};
  }
  OJson State() const override { return OJson{{"state", "up"}, {"port", 1883}}; }

  std::vector<std::chrono::milliseconds> pauses;
  bool busy = false;
};

HttpRequest BrokerRequest(std::string method, std::string target, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.content_type = "application/json";
  // Must be worked out before the next line moves the text away. A call that gives no body leaves
  // has_body false.
  r.has_body = !body.empty();
  r.body = std::move(body);
  return r;
}

TEST(BrokerControlTest, RestartRequestsAreCheckedAndHandedOn) {
  Central central(CentralOptions{}, std::move(*TokenAuthority::Create("RS256", 1024)));
  EXPECT_EQ(central.Handle(BrokerRequest("GET", "/test/broker")).status, 503) << "no control yet";
  FakeBrokerControl control;
  // Central gets a bare pointer to a local object, so control must stay alive for every request
  // that may reach it.
  central.SetBrokerControl(&control);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    const char* phrase;
  };
  // Refused pauses are a text, a negative number and 600001 ms, just over ten minutes. An unknown
  // member is an error too and is named in the answer, so a misspelt field cannot pass unnoticed.
  // An unknown path gives 404, a known path with the wrong method 405.
  const Case cases[] = {
      {"state", "GET", "/test/broker", "", 200, "\"port\":1883"},
      {"restart at once", "POST", "/test/broker/restart", "", 202, "\"pause_ms\":0"},
      {"restart after a pause", "POST", "/test/broker/restart", R"({"pause_ms":2500})", 202, "\"since\":7"},
      {"pause as text", "POST", "/test/broker/restart", R"({"pause_ms":"1s"})", 400, "pause_ms must be"},
      {"negative pause", "POST", "/test/broker/restart", R"({"pause_ms":-1})", 400, "pause_ms must be"},
      {"pause too long", "POST", "/test/broker/restart", R"({"pause_ms":600001})", 400, "pause_ms must be"},
      {"unknown member", "POST", "/test/broker/restart", R"({"port":1})", 400, "port"},
      {"unknown action", "POST", "/test/broker/stop", "", 404, "no such resource"},
      {"state is read only", "POST", "/test/broker", "", 405, ""},
      {"restart is a POST", "GET", "/test/broker/restart", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = central.Handle(BrokerRequest(c.method, c.target, c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.phrase), std::string::npos) << r.body;
  }
  // Of the ten requests only the two accepted restarts reached the control, with 0 and 2500 ms.
  // The fake records each call, so this proves that bad requests are stopped before Restart.
  EXPECT_EQ(control.pauses,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0), std::chrono::milliseconds(2500)}));
  control.busy = true;
  HttpResponse busy = central.Handle(BrokerRequest("POST", "/test/broker/restart"));
  // The fake's kConflict comes back as status 409.
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find("broker.restarting"), std::string::npos) << busy.body;
}

// While the broker is away every connection is refused before it reaches
// the broker, even one with a valid token.
TEST(BrokerControlTest, ConnectionsAreRefusedWhileTheBrokerIsUnavailable) {
  Central central(CentralOptions{}, std::move(*TokenAuthority::Create("RS256", 1024)));
  auto admin = central.BootstrapAdmin("admin", "admin@central.test");
  ASSERT_TRUE(admin) << admin.error().Text();
  central.SetBrokerAvailable(false);
  // The same call is made twice with only the availability changed. 0x88 first and 0x87 afterwards
  // show that availability is asked before the identity rule, which would otherwise have given
  // 0x87 at once.
  ConnectDecision refused = central.AuthorizeConnect(*admin, *admin, "c1", std::nullopt);
  EXPECT_EQ(refused.reason_code, 0x88);
  EXPECT_EQ(refused.reason_string, "broker unavailable");
  central.SetBrokerAvailable(true);
  ConnectDecision decided = central.AuthorizeConnect(*admin, *admin, "c1", std::nullopt);
  // An administrator may not use the broker: refused by the identity rule now.
  EXPECT_EQ(decided.reason_code, 0x87);
}

TEST(OptionsTest, DurationsAndFlags) {
  // Units add up: 60 and 30 minutes make 90. value_or(0) turns a refused text into a plain
  // mismatch instead of reading a value that is not there. Below, a number without a unit and a
  // zero duration are refused.
  EXPECT_EQ(ParseDuration("1h30m").value_or(std::chrono::milliseconds(0)), std::chrono::minutes(90));
  EXPECT_EQ(ParseDuration("250ms").value_or(std::chrono::milliseconds(0)), std::chrono::milliseconds(250));
  EXPECT_FALSE(ParseDuration("10"));
  EXPECT_FALSE(ParseDuration("0s"));
  // Mixes both spellings on purpose: "--name value" and "--name=value" must work in one command
  // line.
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--token-ttl=2m", "--signing", "PS256"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->token_ttl, std::chrono::seconds(120));
  EXPECT_EQ(o->signing, "PS256");
  // Three refusals: no --listen, a port above 65535, and a signing name that is not accepted.
  EXPECT_FALSE(ParseOptions({"--state-dir", "/tmp/x"}));
  EXPECT_FALSE(ParseOptions({"--listen", "127.0.0.1:70000", "--state-dir", "/tmp/x"}));
  EXPECT_FALSE(ParseOptions({"--listen", "127.0.0.1:1", "--state-dir", "/tmp/x", "--signing", "HS256"}));
  EXPECT_FALSE(o->bench_account) << "the bench account is opt-in";
  auto bench = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--bench-account"});
  ASSERT_TRUE(bench) << bench.error().Text();
  EXPECT_TRUE(bench->bench_account);
  // o was parsed without --max-packet, so this is the default, 1048576 bytes.
  EXPECT_EQ(o->max_packet, std::size_t{1024 * 1024});
  auto large = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--max-packet", "4194304"});
  ASSERT_TRUE(large) << large.error().Text();
  EXPECT_EQ(large->max_packet, std::size_t{4 * 1024 * 1024});
  // 100 lies below the lower bound, 268435461 is one above the upper, and 1M carries a suffix; all
  // get the same message.
  for (const char* bad : {"100", "268435461", "1M", ""}) {
    auto refused = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--max-packet", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(), "--max-packet must be 4096..268435460") << bad;
  }
}

}  // namespace
}  // namespace korvel::central_sim
