// The identity providers and the verifying parser against the Central
// double: an agent's whole life (register, get, refresh, presentation,
// remove), administrator and app operations with and without a one-time
// password challenge, the token exchange, key-set faults and bad tokens,
// and HTTPS trusted through SSL_CERT_FILE.
#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/admin_identity_provider.h"
#include "identity/app_identity_provider.h"
#include "identity/jwt_identity_parser.h"
#include "identity/korvel_identity_provider.h"
#include "integration/central_sim_test_util.h"
#include "logging/testing.h"
#include "net/curl_http_client.h"
#include "test_support/env.h"

namespace korvel::identity {
namespace {

using korvel::testing::CentralSim;
using korvel::testing::CentralSimOptions;
using korvel::testing::HttpCall;
using korvel::testing::Json;
using korvel::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hands out the same in-memory configuration from every accessor and saves nothing, so that the
// providers run without a configuration file.
class FixedConfigStore final : public config::LocalConfigStore {
 public:
  explicit FixedConfigStore(std::shared_ptr<config::LocalAppConfig> app) : app_(std::move(app)) {}
  Result<std::shared_ptr<config::LocalAppConfig>> Config() override { return app_; }
  std::filesystem::path ConfigDir() const override { return "/nonexistent"; }
  std::filesystem::path ConfigFilePath() const override { return "/nonexistent/korvel.yaml"; }
  Result<> EnsureSavePossible() override { return Ok(); }
  Result<std::shared_ptr<config::LocalAppConfig>> Init() override { return app_; }
  Result<std::shared_ptr<config::LocalAppConfig>> Load() override { return app_; }
  Result<> Save() override { return Ok(); }

 private:
  std::shared_ptr<config::LocalAppConfig> app_;
};

// Providers and parsers wired to one running double.
struct Wiring {
  // The double must already be running, because its scheme and address are copied into the
  // configuration that all providers and the verifying parser are built from.
  explicit Wiring(const CentralSim& sim) {
    auto app = std::make_shared<config::LocalAppConfig>();
    app->korvel.central_protocol = sim.Scheme();
    app->korvel.central_address = sim.Address();
    app->logger_factory = std::make_shared<logging::testing::CapturingLoggerFactory>();
    store = std::make_shared<FixedConfigStore>(app);
    verifying = std::move(*NewLocalIdentityParser(AgentSection(app), http));
    reading = NewIdentityParser();
    korvel = std::move(*NewLocalKorvelIdentityProvider(store, http));
    admin = std::move(*NewLocalAdminIdentityProvider(store, http));
    apps = std::move(*NewLocalAppIdentityProvider(store, reading, http));
  }

  // Turns a token into a context that acts as its owner. The reading parser does not verify, so no
  // key set is fetched here. A token that cannot be parsed fails the test and gives a context
  // without identity.
  Context As(const std::string& token) const {
    auto identity = reading->Parse(token);
    EXPECT_TRUE(identity) << identity.error().Text();
    return identity ? WithIdentity(Context(), &*identity) : Context();
  }

  // The default initializer runs before the constructor body, which passes this one client to the
  // verifying parser and to all three providers.
  std::shared_ptr<const net::HttpClient> http = std::make_shared<net::CurlHttpClient>();
  std::shared_ptr<config::LocalConfigStore> store;
  std::shared_ptr<const IdentityParser> verifying;
  std::shared_ptr<const IdentityParser> reading;
  std::unique_ptr<LocalKorvelIdentityProvider> korvel;
  std::unique_ptr<LocalAdminIdentityProvider> admin;
  std::unique_ptr<LocalAppIdentityProvider> apps;
};

// Unwraps both layers, the Result and the optional inside it. On an error or an empty optional the
// test is marked failed but goes on with a default identity, so later expectations may fail as a
// consequence.
domain::Identity Must(const IdentityResult& result) {
  EXPECT_TRUE(result) << (result ? "" : result.error().Text());
  EXPECT_TRUE(result && result->has_value());
  return result && *result ? **result : domain::Identity();
}

class IdentityProvidersIntegrationTest
    : public korvel::testing::SharedCentralSimTest<IdentityProvidersIntegrationTest> {
 protected:
  void SetUp() override {
    SharedCentralSimTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the next
    // line would dereference a null sim_.
    if (HasFatalFailure()) return;
    wiring_ = std::make_unique<Wiring>(*sim_);
  }

  std::unique_ptr<Wiring> wiring_;
};

TEST_F(IdentityProvidersIntegrationTest, AgentRegistersRefreshesPresentsAndIsRemoved) {
  Wiring& w = *wiring_;
  // The name has blanks on both sides; the subject is expected to start with the trimmed "line-1".
  domain::Identity agent = Must(w.korvel->RegisterWithName(Context(), "  line-1 "));
  EXPECT_TRUE(agent.IsKorvel());
  EXPECT_THAT(agent.subject, StartsWith("line-1"));
  auto verified = w.verifying->Parse(agent.token_string);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->subject, agent.subject);
  EXPECT_EQ(verified->issuer, sim_->Url());

  // This second agent also serves below as the foreign subject that the first one may not refresh.
  domain::Identity unnamed = Must(w.korvel->Register(Context()));
  EXPECT_NE(unnamed.subject, agent.subject);

  Context ctx = WithIdentity(Context(), &agent);
  EXPECT_EQ(Must(w.korvel->Get(ctx, agent.subject)).subject, agent.subject);
  EXPECT_TRUE(*w.korvel->Has(ctx, agent.subject));

  domain::Identity refreshed = Must(w.korvel->Refresh(ctx, agent.subject));
  EXPECT_EQ(refreshed.subject, agent.subject);
  // The subject stays and the token id changes, which shows that a new token was issued and not
  // the old one returned.
  EXPECT_NE(refreshed.token_id, agent.token_id);
  EXPECT_TRUE(w.verifying->Parse(refreshed.token_string));

  domain::Identity presentation = Must(w.korvel->Presentation(ctx, agent.subject));
  EXPECT_TRUE(presentation.IsPresentation());
  EXPECT_TRUE(w.verifying->Parse(presentation.token_string));

  // The context still carries the first agent, so the double knows the caller but refuses the
  // subject: 403 and not 401.
  auto foreign = w.korvel->Refresh(ctx, unnamed.subject);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "refresh failed with status code 403 Forbidden");

  EXPECT_EQ(Must(w.korvel->Remove(ctx, agent.subject)).subject, agent.subject);
  // The caller is the removed agent itself. Its token no longer counts, so the answer is 401 and
  // not a "not found".
  auto gone = w.korvel->Get(ctx, agent.subject);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "get failed with status code 401 Unauthorized");
}

TEST_F(IdentityProvidersIntegrationTest, VerifyingParserReportsKeySetFaultsAndBadTokens) {
  Wiring& w = *wiring_;
  std::string good = Must(w.korvel->Register(Context())).token_string;

  // The fault is set, used by one Parse and cleared before the result is asserted. An ASSERT
  // leaves the test at once, and a fault left in place would hit the other tests of the suite,
  // which share the double.
  ASSERT_TRUE(HttpCall("POST", sim_->TestUrl("/faults"), R"({"jwks":{"status":500}})"));
  auto fault = w.verifying->Parse(good);
  ASSERT_TRUE(HttpCall("POST", sim_->TestUrl("/faults"), R"({"jwks":null})"));
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().Text(),
            "error loading jwt verification keys: jwks endpoint returned 500 Internal Server Error");

  // The same with an HTML body: the error is expected to name the status only and not to repeat
  // the page.
  ASSERT_TRUE(HttpCall("POST", sim_->TestUrl("/faults"), R"({"jwks":{"status":503,"body":"<html>down</html>"}})"));
  auto html = w.verifying->Parse(good);
  ASSERT_TRUE(HttpCall("POST", sim_->TestUrl("/faults"), R"({"jwks":null})"));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Text(), "error loading jwt verification keys: jwks endpoint returned 503 Service Unavailable");

  struct Case {
    const char* name;
    Json mint;
    const char* want;
  };
  // Each token has one defect and its own error text. A ttl_s of -10 puts the expiry in the past.
  // The foreign key case fails at the signature, while the unknown kid fails earlier, when no key
  // is found to check with.
  std::vector<Case> cases = {
      {"expired",
       {{"subject", "agent-x"}, {"roles", {"korvel"}}, {"ttl_s", -10}},
       "error parsing token: token has invalid claims: token is expired"},
      {"foreign key",
       {{"subject", "agent-x"}, {"roles", {"korvel"}}, {"foreign_key", true}},
       "error parsing token: token signature is invalid: signature is invalid: verification error"},
      {"unknown kid",
       {{"subject", "agent-x"}, {"roles", {"korvel"}}, {"kid", "central-key-0000"}},
       "no verification key candidate found for kid \"central-key-0000\""},
      {"no iat",
       {{"subject", "agent-x"}, {"roles", {"korvel"}}, {"omit_iat", true}},
       "invalid token: claims missing issued at time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json minted = korvel::testing::MintToken(*sim_, c.mint);
    auto id = w.verifying->Parse(minted.value("token", ""));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.want);
    // The same token passes without verification, so the refusal above comes from the checks and
    // not from a malformed token.
    EXPECT_TRUE(w.reading->Parse(minted.value("token", ""))) << "the reading parser checks nothing";
  }
}

TEST_F(IdentityProvidersIntegrationTest, AdminRegistersGetsRefreshesAndRemovesAnotherAdmin) {
  Wiring& w = *wiring_;
  Context as_admin = w.As(admin_);
  domain::Identity ann = Must(w.admin->RegisterWithNameAndEmail(as_admin, "ann", "ann@example.com"));
  EXPECT_TRUE(ann.IsAdmin());
  EXPECT_EQ(ann.email, "ann@example.com");
  EXPECT_TRUE(w.verifying->Parse(ann.token_string));
  EXPECT_EQ(Must(w.admin->Get(as_admin, ann.subject)).subject, ann.subject);
  domain::Identity refreshed = Must(w.admin->Refresh(as_admin, ann.subject));
  EXPECT_EQ(refreshed.subject, ann.subject);
  EXPECT_EQ(Must(w.admin->Remove(as_admin, ann.subject)).subject, ann.subject);
  // Unlike a removed agent asking for itself, the caller here is still a valid administrator, so
  // the answer is about the missing subject.
  auto gone = w.admin->Get(as_admin, ann.subject);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "identity.not_found: no such admin");
  auto bad = w.admin->RegisterWithNameAndEmail(as_admin, "bob", "not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "request.invalid_email: a valid e-mail address is required");
}

TEST_F(IdentityProvidersIntegrationTest, AppLifecycleAndControllerTokenExchange) {
  Wiring& w = *wiring_;
  Context as_admin = w.As(admin_);
  domain::Identity app = Must(w.apps->RegisterWithName(as_admin, "configurator"));
  EXPECT_TRUE(app.IsApp());
  EXPECT_EQ(Must(w.apps->Get(as_admin, app.subject)).subject, app.subject);
  // The variable is overwritten, so that the exchange below runs with the refreshed token.
  app = Must(w.apps->Refresh(as_admin, app.subject));

  domain::Identity agent = Must(w.korvel->RegisterWithName(Context(), "line-2"));
  // The agent asks for its own presentation; the app only receives the resulting token.
  domain::Identity presentation = Must(w.korvel->Presentation(WithIdentity(Context(), &agent), agent.subject));
  Context as_app = WithIdentity(Context(), &app);
  domain::Identity controller =
      Must(w.apps->AccessToken(as_app, app.token_string, "ops@example.com", {presentation.token_string}));
  EXPECT_TRUE(controller.IsController());
  EXPECT_EQ(controller.korvels, domain::TextList(std::vector<std::string>{agent.subject}));
  EXPECT_TRUE(w.verifying->Parse(controller.token_string));

  // The same call with the agent's ordinary token in place of a presentation. The error numbers
  // the tokens from 1, so the first one in the list is "presentation token 1".
  auto refused = w.apps->AccessToken(as_app, app.token_string, "ops@example.com", {agent.token_string});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "auth.invalid_presentation_token: presentation token 1: token is not a presentation token");

  EXPECT_EQ(Must(w.apps->Remove(as_admin, app.subject)).subject, app.subject);
  // Removing the same app twice is an error, not a silent success.
  auto gone = w.apps->Remove(as_admin, app.subject);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "identity.not_found: no such app");
}

TEST(IdentityProvidersOTPTest, AdminAndAppOperationsAskForAOneTimePasswordFirst) {
  // Needs a double of its own, as the one shared by the suite runs with default options and asks
  // for no password.
  auto sim = CentralSim::Start({.otp = "246810"});
  ASSERT_TRUE(sim) << sim.error().Text();
  std::string admin_token = (*sim)->AdminToken().value_or("");
  Wiring w(**sim);
  Context as_admin = w.As(admin_token);
  // Sends the password with the administrator's token, which ties it to the identity that was
  // challenged. The ASSERT leaves only this lambda, not the test.
  auto verify = [&] {
    auto r = HttpCall("POST", (*sim)->ApiUrl("/auth/otp"), R"({"otp":"246810"})", {.bearer = admin_token});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  };
  // Each round makes the same call twice: first it is refused, then, after the password, it
  // succeeds. Round 1 is challenged again although round 0 was verified, so one accepted password
  // does not cover the next operation.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "admin register" : "app register");
    auto call = [&]() -> IdentityResult {
      return round == 0 ? w.admin->RegisterWithNameAndEmail(as_admin, "carl", "carl@example.com")
                        : w.apps->RegisterWithName(as_admin, "labeler");
    };
    auto challenged = call();
    ASSERT_FALSE(challenged);
    EXPECT_EQ(challenged.error().Text(), "auth.otp_required: a one-time password is required for this operation");
    verify();
    domain::Identity made = Must(call());
    EXPECT_FALSE(made.subject.empty());
  }
  // The agent's own operations never ask.
  domain::Identity agent = Must(w.korvel->Register(Context()));
  EXPECT_TRUE(w.korvel->Refresh(WithIdentity(Context(), &agent), agent.subject));
  EXPECT_TRUE((*sim)->Stop());
}

TEST(IdentityProvidersTLSTest, HttpsIsTrustedThroughSSLCertFile) {
  auto sim = CentralSim::Start({.tls = true});
  ASSERT_TRUE(sim) << sim.error().Text();
  Wiring w(**sim);
  {
    // The providers were built before this variable is set, and the same ones succeed below with
    // another value. The test passes only if the client reads the variable after its construction.
    ScopedEnv untrusted("SSL_CERT_FILE", "/dev/null");
    auto refused = w.korvel->Register(Context());
    ASSERT_FALSE(refused);
    // Only the start is compared; the text behind it is the TLS library's own.
    EXPECT_THAT(refused.error().Text(), StartsWith("Post \"" + (*sim)->ApiUrl("/auth/korvels") + "\": "));
  }
  // Stays set until the end of the test, because the verifying parser also fetches the key set
  // over HTTPS.
  ScopedEnv trusted("SSL_CERT_FILE", (*sim)->CaFile().string());
  domain::Identity agent = Must(w.korvel->RegisterWithName(Context(), "secure"));
  auto verified = w.verifying->Parse(agent.token_string);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_THAT(verified->issuer, StartsWith("https://"));
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace korvel::identity
