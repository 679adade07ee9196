// The identity side of the Central double: key set, tokens, the identity
// endpoints with their problem details, the token exchange, one-time
// passwords and the identity test controls.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "integration/central_sim_test_util.h"

namespace korvel::testing {
namespace {

// An empty string fails, and so does any character outside the listed set, such as a slash, a
// blank or '%'. The set is built once, on the first call.
bool IsIdentifier(const std::string& s) {
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:,;@";
  return !s.empty() && s.find_first_not_of(kAlphabet) == std::string::npos;
}

// The tests use sim_ and admin_ without declaring them here, so both come from the base class. A
// test that moves a control of the double, the signing key or the key set fault, puts it back
// before it ends. Keep to that in new tests, or later ones may meet a changed double.
class CentralSimIdentityTest : public SharedCentralSimTest<CentralSimIdentityTest> {
 protected:
  // Fetches the key set anew on each call, so a caller sees the state after a rotation. A failed
  // check is recorded without ending the test, and a failed request gives a null Json.
  Json Jwks() {
    auto r = HttpCall("GET", sim_->ApiUrl("/auth/jwks"));
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->Json() : Json();
  }
};

// Checks the published keys first, then registers an agent and ties its token to them: the
// signature must verify, and the claims must agree with the fields of the registration answer. The
// last part switches the signing key and repeats the signature check with a second agent.
TEST_F(CentralSimIdentityTest, KeySetHoldsTwoRsaKeysThatVerifyIssuedTokens) {
  Json jwks = Jwks();
  // Fatal on purpose, because the code below indexes keys 0 and 1.
  ASSERT_EQ(jwks["keys"].size(), 2u);
  EXPECT_NE(jwks["keys"][0]["kid"], jwks["keys"][1]["kid"]);
  for (const auto& key : jwks["keys"]) {
    EXPECT_EQ(key["kty"], "RSA");
    EXPECT_EQ(key["use"], "sig");
    EXPECT_EQ(key["alg"], "RS256");
    // AQAB is base64url for the bytes 01 00 01, the common RSA exponent 65537. The modulus is
    // checked for '=' on the next line because JWK numbers are written without padding.
    EXPECT_EQ(key["e"], "AQAB");
    EXPECT_EQ(key["n"].get<std::string>().find('='), std::string::npos);
  }
  Json agent = RegisterAgent(*sim_, "line-1");
  std::string token = agent["token_string"];
  EXPECT_TRUE(VerifyWithJwks(token, jwks));
  Json header = JwtSegment(token, 0);
  Json claims = JwtSegment(token, 1);
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(claims["sub"], agent["subject"]);
  EXPECT_EQ(claims["rol"], Json::array({"korvel"}));
  EXPECT_EQ(claims["iss"], sim_->Url());
  EXPECT_EQ(claims["aud"], Json::array({"korvel"}));
  // One hour is the lifetime when the double is started without a token_ttl; the start test at the
  // end of the file sets 90 seconds and expects 90 here.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(claims["nbf"], claims["iat"]);
  EXPECT_EQ(claims["jti"], agent["token_id"]);
  EXPECT_EQ(agent["issuer"], sim_->Url());

  // Rotation: the other key signs from now on; both stay published.
  std::string other = jwks["keys"][0]["kid"] == header["kid"] ? jwks["keys"][1]["kid"] : jwks["keys"][0]["kid"];
  // A token names its key in the kid header, so the first agent's token keeps the old key. Only a
  // token issued after this call can show the switch, hence the second agent.
  PostTest(*sim_, "/keys", {{"active", other}});
  Json rotated = RegisterAgent(*sim_, "line-2");
  EXPECT_EQ(JwtSegment(rotated["token_string"], 0)["kid"], other);
  // The set is fetched again here, so this also proves that the new signer is still in the
  // published set.
  EXPECT_TRUE(VerifyWithJwks(rotated["token_string"], Jwks()));
  // Makes the key that signed at the start active again.
  PostTest(*sim_, "/keys", {{"active", header["kid"]}});
}

// Follows one agent from registration to removal, with its own token as the only credential.
// Removal has to come last, since the token is refused from then on.
TEST_F(CentralSimIdentityTest, AgentRegistersGetsRefreshesPresentsAndIsRemoved) {
  Json agent = RegisterAgent(*sim_, "press-7");
  std::string subject = agent["subject"];
  EXPECT_TRUE(subject.starts_with("press-7-")) << subject;
  EXPECT_TRUE(IsIdentifier(subject));
  // This first token serves for every request below, also after the refresh, so the test also
  // shows that a refresh leaves the earlier token valid.
  HttpOptions as_agent{.bearer = agent["token_string"]};

  auto got = HttpCall("GET", sim_->ApiUrl("/auth/korvels/" + subject), "", as_agent);
  ASSERT_TRUE(got && got->status == 200) << (got ? got->body : "");
  EXPECT_EQ(got->Json()["subject"], subject);
  EXPECT_EQ(got->content_type, "application/json");

  auto refreshed = HttpCall("POST", sim_->ApiUrl("/auth/korvels/" + subject + "/refresh"), "", as_agent);
  ASSERT_TRUE(refreshed && refreshed->status == 200);
  EXPECT_EQ(refreshed->Json()["subject"], subject);
  // A different token id shows that a new token was issued and not the old one handed back.
  EXPECT_NE(refreshed->Json()["token_id"], agent["token_id"]);
  EXPECT_TRUE(VerifyWithJwks(refreshed->Json()["token_string"], Jwks()));

  // The agent asks for this with its own token. The result carries the role presentation in place
  // of korvel, which is what the token exchange asks for.
  Json presentation = Presentation(*sim_, agent);
  EXPECT_EQ(presentation["subject"], subject);
  EXPECT_EQ(presentation["roles"], Json::array({"presentation"}));

  auto removed = HttpCall("DELETE", sim_->ApiUrl("/auth/korvels/" + subject), "", as_agent);
  ASSERT_TRUE(removed && removed->status == 200);
  EXPECT_EQ(removed->Json()["subject"], subject);
  // The answer to a removal still carries a token. The default value makes a missing member fail
  // the check instead of throwing.
  EXPECT_FALSE(removed->Json().value("token_string", "").empty());
  // The answer is 401 and not 404 because the caller's own identity is gone. An admin who asks for
  // a removed app gets 404 instead, as the admin test below shows.
  EXPECT_TRUE(
      IsProblem(HttpCall("GET", sim_->ApiUrl("/auth/korvels/" + subject), "", as_agent), 401, "auth.identity_removed"));
}

TEST_F(CentralSimIdentityTest, RegistrationWithoutBodyPicksARandomSubject) {
  // Neither a body nor a content type is sent, which must count as a registration without a name
  // and not as malformed JSON.
  auto r = HttpCall("POST", sim_->ApiUrl("/auth/korvels"), "", {.no_content_type = true});
  ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "");
  std::string subject = r->Json()["subject"];
  EXPECT_TRUE(subject.starts_with("korvel-")) << subject;
  EXPECT_TRUE(IsIdentifier(subject));
}

// Runs a table of bad requests and expects a problem document with the right status and code for
// each. The setup makes two agents, so that one can ask for the other with a valid token, and a
// set of tokens that are each wrong in one way.
TEST_F(CentralSimIdentityTest, ErrorsAreProblemDetails) {
  Json agent = RegisterAgent(*sim_, "probe");
  Json other = RegisterAgent(*sim_, "other");
  std::string subject = agent["subject"];
  std::string token = agent["token_string"];
  // All six minted tokens have the right subject and role and depart from a good one in a single
  // respect, so a 401 can only stem from that respect. The last one is good until it is revoked
  // below.
  Json expired = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"ttl_s", -10}});
  Json foreign = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"foreign_key", true}});
  Json unknown_kid = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"kid", "nope"}});
  Json no_iat = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"omit_iat", true}});
  Json future = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"nbf_offset_s", 600}});
  Json revoked = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}});
  PostTest(*sim_, "/revoke", {{"token", revoked["token"]}});

  // One request and the problem it must give. An empty body, bearer or content_type is passed on
  // as it is; the row without a token relies on an empty bearer.
  struct Case {
    std::string name, method, path, body, bearer, content_type;
    long status;
    std::string code;
  };
  // Paths in the table start at the server root and include /api, because the loop puts
  // sim_->Url() in front of them. That lets rows reach / and /messages, which lie outside the API.
  std::string self = "/api/auth/korvels/" + subject;
  // The codes follow how far a request gets. A missing or bad token gives 401, a good token
  // without the right to act gives 403, and an unknown thing asked for by a permitted caller gives
  // 404. The registration rows carry no token, since registering an agent needs none, and so reach
  // the body checks. Member names are case-sensitive: "Name" is refused as unknown. The exchange
  // row with an agent token fails with 403 because an ordinary token is no presentation token.
  std::vector<Case> cases = {
      {"unknown path", "GET", "/api/nothing", "", "", "", 404, "request.not_found"},
      {"outside api", "GET", "/", "", "", "", 404, "request.not_found"},
      {"wrong method", "POST", "/api/auth/jwks", "", "", "", 405, "request.method_not_allowed"},
      {"no token", "GET", self, "", "", "", 401, "auth.missing_token"},
      {"garbage token", "GET", self, "", "not.a.token", "", 401, "auth.invalid_token"},
      {"expired token", "GET", self, "", expired["token"], "", 401, "auth.invalid_token"},
      {"foreign signature", "GET", self, "", foreign["token"], "", 401, "auth.invalid_token"},
      {"unknown kid", "GET", self, "", unknown_kid["token"], "", 401, "auth.invalid_token"},
      {"no iat", "GET", self, "", no_iat["token"], "", 401, "auth.invalid_token"},
      {"not yet valid", "GET", self, "", future["token"], "", 401, "auth.invalid_token"},
      {"revoked token", "GET", self, "", revoked["token"], "", 401, "auth.token_revoked"},
      {"other agent", "GET", "/api/auth/korvels/" + other["subject"].get<std::string>(), "", token, "", 403,
       "auth.forbidden"},
      {"body on a get", "GET", self, "{}", token, "", 400, "request.invalid_body"},
      {"malformed json", "POST", "/api/auth/korvels", "{\"name\":", "", "", 400, "request.invalid_body"},
      {"json array", "POST", "/api/auth/korvels", "[]", "", "", 400, "request.invalid_body"},
      {"unknown member", "POST", "/api/auth/korvels", "{\"Name\":\"x\"}", "", "", 400, "request.invalid_body"},
      {"wrong member type", "POST", "/api/auth/korvels", "{\"name\":5}", "", "", 400, "request.invalid_body"},
      {"name with slash", "POST", "/api/auth/korvels", "{\"name\":\"a/b\"}", "", "", 400, "request.invalid_name"},
      {"name with blank", "POST", "/api/auth/korvels", "{\"name\":\"a b\"}", "", "", 400, "request.invalid_name"},
      {"text body", "POST", "/api/auth/korvels", "{\"name\":\"x\"}", "", "text/plain", 400, "request.invalid_body"},
      {"agent as admin", "POST", "/api/auth/apps", "{\"name\":\"x\"}", token, "", 403, "auth.forbidden"},
      {"agent posts job", "POST", "/api/jobs", "{}", token, "", 403, "auth.forbidden"},
      {"unknown job payload", "GET", "/api/jobs/none/payload", "", token, "", 404, "job.not_found"},
      {"admin unknown app", "GET", "/api/auth/apps/nobody", "", admin_, "", 404, "identity.not_found"},
      {"admin without email", "POST", "/api/auth/admins", "{\"name\":\"x\"}", admin_, "", 400, "request.invalid_email"},
      {"exchange without tokens", "POST", "/api/auth/apps/token",
       "{\"korvel_presentation_tokens\":[],\"controller\":\"c\"}", token, "", 400, "request.invalid_body"},
      {"exchange with agent token", "POST", "/api/auth/apps/token",
       Json{{"korvel_presentation_tokens", {token}}, {"controller", "c"}}.dump(), token, "", 403,
       "auth.invalid_presentation_token"},
      {"messages without upgrade", "GET", "/messages", "", "", "", 426, "request.upgrade_required"},
      {"bad escape", "GET", "/api/auth/korvels/%zz", "", token, "", 400, "request.invalid_path"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message, as the check below is the same line for all
    // rows.
    SCOPED_TRACE(c.name);
    HttpOptions options{.bearer = c.bearer, .content_type = c.content_type};
    EXPECT_TRUE(IsProblem(HttpCall(c.method, sim_->Url() + c.path, c.body, options), c.status, c.code));
  }
}

// Sends one request that is too big and one that is not HTTP, then an ordinary one to show that
// neither stopped the server.
TEST_F(CentralSimIdentityTest, OversizedAndMalformedRequestsGetErrorsAndServingGoesOn) {
  // 17 MiB, that is 17825792 bytes, must be over the body limit. If the limit of the double is
  // raised, this size has to grow with it.
  std::string huge(17 * 1024 * 1024, 'x');
  EXPECT_TRUE(IsProblem(HttpCall("POST", sim_->ApiUrl("/auth/korvels"), huge), 413, "request.too_large"));
  // Goes over a bare socket because the text has no valid request line. The reply comes back raw,
  // head and body in one string, so the checks below look at its start and search for the problem
  // type.
  auto garbage = RawExchange(sim_->Address(), "NOT HTTP AT ALL\r\n\r\n", 5000);
  ASSERT_TRUE(garbage);
  EXPECT_TRUE(garbage->starts_with("HTTP/1.1 400")) << *garbage;
  EXPECT_NE(garbage->find("urn:korvel:request.malformed"), std::string::npos);
  auto r = HttpCall("GET", sim_->ApiUrl("/auth/jwks"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Takes an admin and an app through register, get, refresh and remove. The app goes first in the
// removals; the new admin's refreshed token is kept for the last check.
TEST_F(CentralSimIdentityTest, AdminsAndAppsRegisterGetRefreshAndRemove) {
  HttpOptions as_admin{.bearer = admin_};
  auto admin = HttpCall("POST", sim_->ApiUrl("/auth/admins"),
                        Json{{"name", "ops"}, {"email", "ops@example.com"}}.dump(), as_admin);
  ASSERT_TRUE(admin && admin->status == 201) << (admin ? admin->body : "");
  Json a = admin->Json();
  EXPECT_EQ(a["roles"], Json::array({"admin"}));
  EXPECT_EQ(a["email"], "ops@example.com");
  EXPECT_EQ(JwtSegment(a["token_string"], 1)["eml"], "ops@example.com");
  std::string admin_path = "/auth/admins/" + a["subject"].get<std::string>();
  EXPECT_EQ(HttpCall("GET", sim_->ApiUrl(admin_path), "", as_admin)->status, 200);
  // The new admin refreshes with its own token, while the app further down is refreshed by another
  // identity, the admin of the fixture.
  auto refreshed = HttpCall("POST", sim_->ApiUrl(admin_path + "/refresh"), "", {.bearer = a["token_string"]});
  ASSERT_TRUE(refreshed && refreshed->status == 200);
  EXPECT_NE(refreshed->Json()["token_id"], a["token_id"]);

  Json app = RegisterApp(*sim_, admin_, "configurator");
  EXPECT_TRUE(app["subject"].get<std::string>().starts_with("configurator-"));
  EXPECT_EQ(app["roles"], Json::array({"app"}));
  std::string app_path = "/auth/apps/" + app["subject"].get<std::string>();
  EXPECT_EQ(HttpCall("GET", sim_->ApiUrl(app_path), "", as_admin)->Json()["subject"], app["subject"]);
  auto app_refreshed = HttpCall("POST", sim_->ApiUrl(app_path + "/refresh"), "", as_admin);
  ASSERT_TRUE(app_refreshed && app_refreshed->status == 200);
  // The role must stay that of the app and not become that of the admin who asked for the refresh.
  EXPECT_EQ(app_refreshed->Json()["roles"], Json::array({"app"}));
  EXPECT_EQ(HttpCall("DELETE", sim_->ApiUrl(app_path), "", as_admin)->status, 200);
  EXPECT_TRUE(IsProblem(HttpCall("GET", sim_->ApiUrl(app_path), "", as_admin), 404, "identity.not_found"));

  EXPECT_EQ(HttpCall("DELETE", sim_->ApiUrl(admin_path), "", as_admin)->status, 200);
  // The token used here came from the refresh and was never revoked itself, so the refusal shows
  // that removal hits the identity and with it its later tokens. The 401 also comes before any
  // look-up of app x, which would give 404.
  EXPECT_TRUE(
      IsProblem(HttpCall("GET", sim_->ApiUrl("/auth/apps/x"), "", {.bearer = refreshed->Json()["token_string"]}), 401,
                "auth.identity_removed"));
}

// An acting party trades an agent's presentation token for a controller token. The agent that is
// presented ends up in korvels, the party that acts in app, and the tests keep the two apart.
TEST_F(CentralSimIdentityTest, TokenExchangeGivesControllerIdentities) {
  Json agent = RegisterAgent(*sim_, "line-9");
  Json presentation = Presentation(*sim_, agent);
  Json app = RegisterApp(*sim_, admin_, "dispatch");
  struct Case {
    std::string name;
    std::string acting_token;
    std::string expected_app;
  };
  // In the second row the agent acts for itself, so its subject is expected both as the app and in
  // the list of korvels.
  std::vector<Case> cases = {{"acting app", app["token_string"], app["subject"]},
                             {"acting agent", agent["token_string"], agent["subject"]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json controller = ExchangeController(*sim_, c.acting_token, presentation["token_string"], "operator@example.com");
    EXPECT_EQ(controller["subject"], "operator@example.com");
    EXPECT_EQ(controller["roles"], Json::array({"controller"}));
    EXPECT_EQ(controller["app"], c.expected_app);
    EXPECT_EQ(controller["korvels"], Json::array({agent["subject"]}));
    // The signed claims must say the same as the answer around them: app under the same name,
    // korvels as kvl.
    Json claims = JwtSegment(controller["token_string"], 1);
    EXPECT_EQ(claims["app"], c.expected_app);
    EXPECT_EQ(claims["kvl"], Json::array({agent["subject"]}));
  }
  // The app and the presentation token are valid here, so only the slash in the controller name
  // can cause the error; the loop above shows that '@' and '.' are accepted.
  EXPECT_TRUE(IsProblem(
      HttpCall("POST", sim_->ApiUrl("/auth/apps/token"),
               Json{{"korvel_presentation_tokens", {presentation["token_string"]}}, {"controller", "a/b"}}.dump(),
               {.bearer = app["token_string"]}),
      400, "request.invalid_controller"));
  // With a valid body the refusal can only be due to the acting token: being admin does not
  // include the right to exchange.
  EXPECT_TRUE(IsProblem(
      HttpCall("POST", sim_->ApiUrl("/auth/apps/token"),
               Json{{"korvel_presentation_tokens", {presentation["token_string"]}}, {"controller", "c"}}.dump(),
               {.bearer = admin_}),
      403, "auth.forbidden"));
}

// Goes through the fault control: a status alone gives a problem document, a status with a body
// sends that body as it is, and null ends the fault.
TEST_F(CentralSimIdentityTest, KeySetFaultControl) {
  PostTest(*sim_, "/faults", {{"jwks", {{"status", 500}}}});
  EXPECT_TRUE(IsProblem(HttpCall("GET", sim_->ApiUrl("/auth/jwks")), 500, "test.injected_fault"));
  PostTest(*sim_, "/faults", {{"jwks", {{"status", 503}, {"body", "down"}}}});
  auto custom = HttpCall("GET", sim_->ApiUrl("/auth/jwks"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 503);
  EXPECT_EQ(custom->body, "down");
  // Without this the key set would go on answering 503 to whoever asks the same double next.
  PostTest(*sim_, "/faults", {{"jwks", nullptr}});
  EXPECT_EQ(HttpCall("GET", sim_->ApiUrl("/auth/jwks"))->status, 200);
  // A fault with status 200 is refused. The call bypasses PostTest, which records a failure for
  // any status outside 200 to 299.
  EXPECT_TRUE(
      IsProblem(HttpCall("POST", sim_->TestUrl("/faults"), R"({"jwks":{"status":200}})"), 400, "request.invalid_body"));
}

// One-time passwords need a double started with --otp.
class CentralSimOtpTest : public ::testing::Test {
 protected:
  // Each test gets a double of its own, so a pending challenge or an unused verification cannot
  // leak into the next. If the start fails, the fatal assertion keeps the test body from running
  // with a null sim_.
  void SetUp() override {
    auto sim = CentralSim::Start({.otp = "246810"});
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    admin_ = sim_->AdminToken().value_or("");
  }
  Result<HttpResult> Otp(const std::string& code) {
    return HttpCall("POST", sim_->ApiUrl("/auth/otp"), Json{{"otp", code}}.dump(), {.bearer = admin_});
  }
  // Returns the raw answer, since the tests expect refusals as well as success. Inside this
  // fixture the name hides the free RegisterApp, which would record a failure on a 403.
  Result<HttpResult> RegisterApp() {
    return HttpCall("POST", sim_->ApiUrl("/auth/apps"), Json{{"name", "configurator"}}.dump(), {.bearer = admin_});
  }
  std::unique_ptr<CentralSim> sim_;
  std::string admin_;
};

// The refused registration opens the challenge that the codes answer. The order matters: a code
// sent before any challenge is turned down even if it is right, as the next test shows.
TEST_F(CentralSimOtpTest, ChallengeWrongCodeRightCodeThenOneOperation) {
  EXPECT_TRUE(IsProblem(RegisterApp(), 403, "auth.otp_required"));
  EXPECT_TRUE(IsProblem(Otp("000000"), 403, "auth.otp_verify_failed"));
  // No new challenge is requested after the wrong code, so one failed attempt must leave the
  // challenge open.
  auto ok = Otp("246810");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  // The verification does not carry out the refused registration; the client has to send it again.
  auto app = RegisterApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 201);
  // The verification covered that one operation; the next asks again.
  EXPECT_TRUE(
      IsProblem(HttpCall("GET", sim_->ApiUrl("/auth/admins/x"), "", {.bearer = admin_}), 403, "auth.otp_required"));
  // Agents' own endpoints never ask.
  EXPECT_EQ(HttpCall("POST", sim_->ApiUrl("/auth/korvels"))->status, 201);
}

TEST_F(CentralSimOtpTest, OldChallengeExpires) {
  EXPECT_TRUE(IsProblem(Otp("246810"), 403, "auth.otp_challenge_expired"));  // no challenge yet
  // With a lifetime of 0 ms a challenge is too old by the time the code arrives, so the test needs
  // no sleep.
  PostTest(*sim_, "/otp", {{"challenge_ttl_ms", 0}});
  EXPECT_TRUE(IsProblem(RegisterApp(), 403, "auth.otp_required"));
  EXPECT_TRUE(IsProblem(Otp("246810"), 403, "auth.otp_challenge_expired"));
  PostTest(*sim_, "/otp", {{"challenge_ttl_ms", 300000}});
  // Asks for a fresh challenge under the longer lifetime of 300000 ms, five minutes, as the
  // earlier one has expired.
  EXPECT_TRUE(IsProblem(RegisterApp(), 403, "auth.otp_required"));
  EXPECT_EQ(Otp("246810")->status, 204);
  EXPECT_EQ(RegisterApp()->status, 201);
}

// Starts a double of its own because signing method and token lifetime are start options, and
// because it is stopped in the test.
TEST(CentralSimStartTest, PsSigningAndShortLifetimeAndCleanStop) {
  auto sim = CentralSim::Start({.token_ttl = "90s", .signing = "PS256"});
  ASSERT_TRUE(sim) << sim.error().Text();
  auto jwks = HttpCall("GET", (*sim)->ApiUrl("/auth/jwks"));
  ASSERT_TRUE(jwks);
  EXPECT_EQ(jwks->Json()["keys"][0]["alg"], "PS256");
  // The empty name makes the helper send no body at all.
  Json agent = RegisterAgent(**sim, "");
  Json claims = JwtSegment(agent["token_string"], 1);
  EXPECT_EQ(JwtSegment(agent["token_string"], 0)["alg"], "PS256");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 90);
  EXPECT_TRUE(VerifyWithJwks(agent["token_string"], jwks->Json()));
  // Directory and admin token are read while the double still runs; the directory later tells its
  // broker from others.
  std::string dir = (*sim)->StateDir().string();
  auto admin = (*sim)->AdminToken();
  ASSERT_TRUE(admin);
  EXPECT_EQ(JwtSegment(*admin, 1)["rol"], Json::array({"admin"}));
  EXPECT_TRUE((*sim)->Stop());
  // The private broker went with it.
  bool broker_alive = false;
  // Walks the Linux process list. Entries that are no process have no cmdline, and a process may
  // end during the walk; in both cases the open fails, text stays empty and nothing matches.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string text;
    if (FILE* f = std::fopen((entry.path() / "cmdline").c_str(), "rb")) {
      // Arguments in cmdline are separated by NUL bytes, so the text is appended by length; a C
      // string would end after the program name.
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    // Both strings must occur, so a mosquitto that belongs to another double or to the machine
    // does not count. This relies on the broker having the state directory in its arguments.
    if (text.find("mosquitto") != std::string::npos && text.find(dir) != std::string::npos) broker_alive = true;
  }
  EXPECT_FALSE(broker_alive);
}

}  // namespace
}  // namespace korvel::testing
