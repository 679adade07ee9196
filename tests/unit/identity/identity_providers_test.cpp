// The three identity providers against a loopback server standing in for
// Central: endpoints, methods, headers and bodies, argument checks, error
// texts and conditions per provider, cancellation, debug logs, and
// construction checks.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/admin_identity_provider.h"
#include "identity/app_identity_provider.h"
#include "identity/jwt_identity_parser.h"
#include "identity/korvel_identity_provider.h"
#include "logging/testing.h"
#include "net/curl_http_client.h"
#include "test_support/http_server.h"
#include "unit/identity/jwt_test_util.h"

namespace korvel::identity {
namespace {

using korvel::testing::Always;
using korvel::testing::SilentServer;
using korvel::testing::TestHttpServer;
using korvel::testing::TestRequest;
using korvel::testing::TestResponse;
using logging::testing::CapturingLoggerFactory;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// A configuration store that hands out a fixed configuration or error.
class FakeConfigStore final : public config::LocalConfigStore {
 public:
  // error wins over app. With neither set, the call succeeds with a null pointer, which is how
  // ConstructionChecks gets a store without a configuration.
  Result<std::shared_ptr<config::LocalAppConfig>> Config() override {
    if (error) return Fail(*error);
    return app;
  }
  std::filesystem::path ConfigDir() const override { return "/nonexistent"; }
  std::filesystem::path ConfigFilePath() const override { return "/nonexistent/korvel.yaml"; }
  Result<> EnsureSavePossible() override { return Ok(); }
  // Init and Load ignore error; a failure can be set for Config alone.
  Result<std::shared_ptr<config::LocalAppConfig>> Init() override { return app; }
  Result<std::shared_ptr<config::LocalAppConfig>> Load() override { return app; }
  Result<> Save() override { return Ok(); }

  // Callers get a pointer to this same object, so a test that edits app->korvel after building a
  // provider changes what the provider reads next.
  std::shared_ptr<config::LocalAppConfig> app;
  std::optional<std::string> error;
};

// Used as an opaque bearer value: the tests compare it with the Authorization header and search
// the logs for it.
const char kToken[] = "header.payload.signature-of-the-acting-identity";
// {"alg":"none"}.{} : readable by the reading-only parser.
const char kUnsignedAppToken[] = "eyJhbGciOiJub25lIn0.e30.";

// Builds the JSON answer for an identity. Just the subject and the single role vary; tests
// recognise the answer by the fixed token_string new.token.value.
std::string IdentityBody(std::string_view subject, std::string_view role) {
  return Json{{"subject", subject},
              {"roles", Json::array({role})},
              {"audience", Json::array({"korvel"})},
              {"issuer", "https://central.example"},
              {"issued_at", "2026-01-02T03:04:05Z"},
              {"token_id", "jti-1"},
              {"token_string", "new.token.value"}}
      .dump();
}

// Joins a real curl client, a loopback server and a fake store whose configuration points at that
// server. Tests choose an answer with Answer, call a provider from Korvel, Admin or App, and then
// look at the result, the recorded requests or the captured log records.
class ProvidersTest : public ::testing::Test {
 protected:
  // The configuration and its logger factory must be in place before a provider is built, because
  // the provider factories refuse a store that lacks either.
  void SetUp() override {
    factory_ = std::make_shared<CapturingLoggerFactory>();
    store_ = std::make_shared<FakeConfigStore>();
    store_->app = std::make_shared<config::LocalAppConfig>();
    store_->app->korvel.central_protocol = "http";
    store_->app->korvel.central_address = server_.Address();
    store_->app->logger_factory = factory_;
    acting_.subject = "admin-1";
    acting_.token_string = kToken;
    // The context is given the address of acting_. That member is declared before ctx_, so it is
    // destroyed after it.
    ctx_ = WithIdentity(Context(), &acting_);
  }

  // Replaces the server's handler: whatever is requested gets this same response until the next
  // call of Answer.
  void Answer(int status, std::string body, std::string content_type = "application/json") {
    server_.SetHandler(Always(TestResponse{status, "", std::move(content_type), std::move(body), ""}));
  }

  // Builds a new provider on each call and dereferences the result unchecked, so store_ and http_
  // must pass the construction checks. Tests that expect construction to fail call the factory
  // directly.
  std::unique_ptr<LocalKorvelIdentityProvider> Korvel() {
    return std::move(*NewLocalKorvelIdentityProvider(store_, http_));
  }
  std::unique_ptr<LocalAdminIdentityProvider> Admin() {
    return std::move(*NewLocalAdminIdentityProvider(store_, http_));
  }
  // The app provider also needs a parser. It gets the one that reads tokens without verifying
  // them, so AccessToken accepts the unsigned app token and one signed by an unpublished key.
  std::unique_ptr<LocalAppIdentityProvider> App() {
    return std::move(
        *NewLocalAppIdentityProvider(store_, std::shared_ptr<const IdentityParser>(NewIdentityParser()), http_));
  }

  // Expects exactly one recorded request. The check is not fatal, so an empty request is returned
  // when there is none and the caller's comparisons fail instead of reading past the end. Tests
  // with several calls must clear the requests in between.
  TestRequest OnlyRequest() {
    auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? TestRequest{} : requests.front();
  }

  std::shared_ptr<const net::HttpClient> http_ = std::make_shared<net::CurlHttpClient>();
  // The server is a member, so it is constructed before SetUp copies its address into the
  // configuration.
  TestHttpServer server_;
  std::shared_ptr<CapturingLoggerFactory> factory_;
  std::shared_ptr<FakeConfigStore> store_;
  domain::Identity acting_;
  Context ctx_;
};

TEST_F(ProvidersTest, EveryOperationCallsItsEndpoint) {
  auto korvel = Korvel();
  auto admin = Admin();
  auto app = App();
  // The key is made on the spot and published nowhere. The token still passes because AccessToken
  // merely needs to read it here.
  std::string app_token = korvel::testing::SignRaw("RS256", R"({"alg":"RS256"})", R"({"sub":"app-1"})",
                                                   korvel::testing::TestKey::Generate("k", 1024));
  struct Case {
    const char* name;
    std::function<IdentityResult()> call;
    const char* method;
    const char* target;
    // Compared as an exact string, so the order of the JSON keys matters too.
    std::string body;
    bool auth;
    // An empty string means that the request must have no Content-Type header at all.
    const char* content_type;
  };
  // The table pins differences that are easy to lose. Korvel registration trims the name, so "
  // line-1 " is sent as line-1, while the admin and app providers send theirs with the blanks. A
  // subject is percent-encoded in the path: agent;1 becomes agent%3B1. Registration without a name
  // sends neither body nor content type, but GET and DELETE send application/json even with an
  // empty body.
  std::vector<Case> cases = {
      {"korvel register", [&] { return korvel->Register(Context()); }, "POST", "/api/auth/korvels", "", false, ""},
      {"korvel register with name", [&] { return korvel->RegisterWithName(Context(), "  line-1 "); }, "POST",
       "/api/auth/korvels", R"({"name":"line-1"})", false, "application/json"},
      {"korvel get", [&] { return korvel->Get(ctx_, "agent;1"); }, "GET", "/api/auth/korvels/agent%3B1", "", true,
       "application/json"},
      {"korvel refresh", [&] { return korvel->Refresh(ctx_, "agent-1"); }, "POST", "/api/auth/korvels/agent-1/refresh",
       "", true, "application/json"},
      {"korvel presentation", [&] { return korvel->Presentation(ctx_, "agent-1"); }, "GET",
       "/api/auth/korvels/agent-1/presentation", "", true, "application/json"},
      {"korvel remove", [&] { return korvel->Remove(ctx_, "agent-1"); }, "DELETE", "/api/auth/korvels/agent-1", "",
       true, "application/json"},
      {"admin register", [&] { return admin->RegisterWithNameAndEmail(ctx_, " Ann ", "ann@example.com"); }, "POST",
       "/api/auth/admins", R"({"name":" Ann ","email":"ann@example.com"})", true, "application/json"},
      {"admin get", [&] { return admin->Get(ctx_, "admin-2"); }, "GET", "/api/auth/admins/admin-2", "", true,
       "application/json"},
      {"admin refresh", [&] { return admin->Refresh(ctx_, "admin-2"); }, "POST", "/api/auth/admins/admin-2/refresh", "",
       true, "application/json"},
      {"admin remove", [&] { return admin->Remove(ctx_, "admin-2"); }, "DELETE", "/api/auth/admins/admin-2", "", true,
       "application/json"},
      {"app register", [&] { return app->RegisterWithName(ctx_, " configurator"); }, "POST", "/api/auth/apps",
       R"({"name":" configurator"})", true, "application/json"},
      {"app get", [&] { return app->Get(ctx_, "app-1"); }, "GET", "/api/auth/apps/app-1", "", true, "application/json"},
      {"app refresh", [&] { return app->Refresh(ctx_, "app-1"); }, "POST", "/api/auth/apps/app-1/refresh", "", true,
       "application/json"},
      {"app remove", [&] { return app->Remove(ctx_, "app-1"); }, "DELETE", "/api/auth/apps/app-1", "", true,
       "application/json"},
      {"token exchange",
       [&] {
         // The app token appears in neither the expected target nor the expected body, and the
         // bearer token is still that of the acting identity.
         return app->AccessToken(ctx_, app_token, "ops@example.com", {"p1", "p2"});
       },
       "POST", "/api/auth/apps/token", R"({"korvel_presentation_tokens":["p1","p2"],"controller":"ops@example.com"})",
       true, "application/json"},
  };
  // One answer serves all the cases, so they differ just in the request that the server records.
  Answer(200, IdentityBody("subject-x", "korvel"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, OnlyRequest would also count the requests of the earlier cases.
    server_.ClearRequests();
    auto identity = c.call();
    ASSERT_TRUE(identity) << identity.error().Text();
    // There are two layers to check: the call can succeed and still hold no identity, as with a
    // JSON null.
    ASSERT_TRUE(identity->has_value());
    EXPECT_EQ((*identity)->subject, "subject-x");
    EXPECT_EQ((*identity)->token_string, "new.token.value");
    TestRequest r = OnlyRequest();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    // The comparison above cannot tell a missing header from an empty one, so presence is checked
    // separately.
    EXPECT_EQ(r.HasHeader("Content-Type"), *c.content_type != '\0');
    if (c.auth) {
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    } else {
      EXPECT_FALSE(r.HasHeader("Authorization"));
    }
  }
}

// The four calls must log one record each, in call order, because the records are checked by index
// below.
TEST_F(ProvidersTest, SuccessLogsAtDebugWithoutTheToken) {
  Answer(200, IdentityBody("agent-1", "korvel"));
  ASSERT_TRUE(Korvel()->Refresh(ctx_, "agent-1"));
  ASSERT_TRUE(Korvel()->Presentation(ctx_, "agent-1"));
  ASSERT_TRUE(App()->Get(ctx_, "app-1"));
  ASSERT_TRUE(App()->RegisterWithName(ctx_, "configurator"));
  auto records = factory_->handler->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "Korvel identity successfully refreshed");
  EXPECT_EQ(records[0].level, logging::Level::kDebug);
  EXPECT_EQ(records[0].LoggerName(), "identity");
  EXPECT_NE(records[0].Find("identity"), nullptr);
  EXPECT_EQ(records[1].message, "Korvel presentation identity successfully requested");
  EXPECT_NE(records[1].Find("presentation"), nullptr);
  EXPECT_EQ(records[2].message, "App identity fetched");
  EXPECT_EQ(records[2].LoggerName(), "app_identity");
  // The server answers with subject agent-1 throughout, so app-1 here shows that the log names the
  // requested subject and not the one in the answer.
  EXPECT_EQ(records[2].Text("subject"), "app-1");
  EXPECT_EQ(records[3].message, "App successfully registered");
  EXPECT_EQ(records[3].Text("name"), "configurator");
  // Two tokens must stay out of the attributes: the one received in the answer and the one sent as
  // bearer. Attributes are rendered to text first, so a token nested in the logged identity would
  // be found as well.
  for (const auto& record : records) {
    for (const auto& attr : record.attrs) {
      EXPECT_THAT(attr.value.ToString(), ::testing::Not(HasSubstr("new.token.value")));
      EXPECT_THAT(attr.value.ToString(), ::testing::Not(HasSubstr(kToken)));
    }
  }
}

TEST_F(ProvidersTest, FailedStatusesPerProvider) {
  // The same body goes to the admin and the Korvel provider to show that they word it differently:
  // admin refresh reports the problem type without its urn:korvel: prefix, followed by the detail,
  // while Korvel refresh reports just the status.
  const std::string otp = R"({"type":"urn:korvel:auth.otp_required","title":"Forbidden","detail":"code please"})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<IdentityResult()> call;
    // A text that ends in "..." is a prefix; otherwise the whole error text must match.
    const char* want;
  };
  // The app provider picks its wording from the body. An empty 404 gives "failed with status code
  // 404 Not Found", a title alone gives "failed (404 Not Found): Not Found", and a detail is
  // preferred to the title. A 200 can fail too, when its body is empty or is not JSON.
  std::vector<Case> cases = {
      {"admin refresh, otp challenge", 403, otp, [&] { return Admin()->Refresh(ctx_, "admin-1"); },
       "auth.otp_required: code please"},
      {"korvel refresh, same answer", 403, otp, [&] { return Korvel()->Refresh(ctx_, "agent-1"); },
       "refresh failed with status code 403 Forbidden"},
      {"app remove, empty 404", 404, "", [&] { return App()->Remove(ctx_, "app-1"); },
       "remove app failed with status code 404 Not Found"},
      {"app remove, title only", 404, R"({"title":"Not Found"})", [&] { return App()->Remove(ctx_, "app-1"); },
       "remove app failed (404 Not Found): Not Found"},
      {"app get, detail", 403, R"({"title":"Forbidden","detail":"no"})", [&] { return App()->Get(ctx_, "a"); },
       "get app identity failed (403 Forbidden): no"},
      {"token exchange", 400, R"({"type":"urn:korvel:request.invalid_body"})",
       [&] { return App()->AccessToken(ctx_, kUnsignedAppToken, "ops", {}); }, "request.invalid_body"},
      {"korvel register, empty 200", 200, "", [&] { return Korvel()->Register(Context()); },
       "register response is empty"},
      {"korvel get, HTML 200", 200, "<html>welcome</html>", [&] { return Korvel()->Get(ctx_, "agent-1"); },
       "unmarshal get response: decode identity: ..."},
      {"admin get, HTML 500", 500, "<html>oops</html>", [&] { return Admin()->Get(ctx_, "admin-1"); },
       "get failed with status code 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is set before the call, and the lambdas build their provider when called, so a
    // case carries nothing over from the one before.
    Answer(c.status, c.body);
    auto identity = c.call();
    ASSERT_FALSE(identity);
    std::string want = c.want;
    if (want.ends_with("...")) {
      // Cuts off the three dots and compares the start, because the rest of the text is the
      // decoder's own wording.
      EXPECT_THAT(identity.error().Text(), StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(identity.error().Text(), want);
    }
  }
}

TEST_F(ProvidersTest, NullAnswerIsNoIdentityAndNoError) {
  // A JSON null with status 200 is a success without an identity: Get returns an empty optional
  // and Has turns that into false.
  Answer(200, "null");
  auto identity = Korvel()->Get(ctx_, "agent-1");
  ASSERT_TRUE(identity) << identity.error().Text();
  EXPECT_FALSE(identity->has_value());
  auto has = Korvel()->Has(ctx_, "agent-1");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  Answer(200, IdentityBody("agent-1", "korvel"));
  EXPECT_TRUE(*Korvel()->Has(ctx_, "agent-1"));
  // A 404 is different: Has fails with the wording of get instead of answering false, so a caller
  // must handle the error to learn that the identity is missing.
  Answer(404, "");
  auto missing = Admin()->Has(ctx_, "admin-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "get failed with status code 404 Not Found");
}

// These errors come from local checks. The request count at the end proves that none of the calls
// reached the server.
TEST_F(ProvidersTest, ChecksBeforeAnyRequest) {
  domain::Identity blank;
  blank.subject = "admin-1";
  // Blanks count as a missing token. The identity itself is present, so this case gets past the
  // "no identity in context" check and fails at the header.
  blank.token_string = "   ";
  Context blank_ctx = WithIdentity(Context(), &blank);
  Context none;
  struct Case {
    const char* name;
    std::function<IdentityResult()> call;
    const char* want;
  };
  // Several texts are easily mistaken for one another: Korvel says a name cannot be empty, the app
  // provider says blank. An empty subject leaves two spaces in "subject  contains". For the
  // exchange, the app token "t" is malformed as well, yet the controller and requester errors are
  // reported, so both are checked before the token is parsed.
  std::vector<Case> cases = {
      {"korvel get without identity", [&] { return Korvel()->Get(none, "agent-1"); }, "no identity in context"},
      {"admin refresh without identity", [&] { return Admin()->Refresh(none, "a"); }, "no identity in context"},
      {"admin register without identity", [&] { return Admin()->RegisterWithNameAndEmail(none, "n", "e"); },
       "no identity in context"},
      {"app remove without identity", [&] { return App()->Remove(none, "a"); }, "no identity in context"},
      // The identity is taken before the URL is built.
      {"korvel bad subject without identity", [&] { return Korvel()->Get(none, "a/b"); }, "no identity in context"},
      {"app bad subject without identity", [&] { return App()->Refresh(none, "a b"); }, "no identity in context"},
      {"blank token", [&] { return Korvel()->Refresh(blank_ctx, "agent-1"); },
       "set authorization header: bearer token is missing"},
      {"korvel blank name", [&] { return Korvel()->RegisterWithName(Context(), " \t "); }, "name cannot be empty"},
      {"app empty name", [&] { return App()->RegisterWithName(ctx_, ""); }, "name cannot be blank"},
      {"korvel bad subject", [&] { return Korvel()->Get(ctx_, "a/b"); },
       "build identity url: subject a/b contains invalid characters: identifier contains invalid characters /+#"},
      {"admin bad subject", [&] { return Admin()->Remove(ctx_, ""); },
       "build identity url: subject  contains invalid characters: empty name"},
      {"app bad subject", [&] { return App()->Refresh(ctx_, "a b"); },
       "build app identity url: subject a b contains invalid characters: identifier contains whitespace"},
      {"exchange without controller", [&] { return App()->AccessToken(ctx_, "t", "", {"p"}); }, "controller is blank"},
      {"exchange without requester", [&] { return App()->AccessToken(none, "t", "c", {"p"}); }, "requester is nil"},
      {"exchange with bad app token", [&] { return App()->AccessToken(ctx_, "not-a-token", "c", {"p"}); },
       "invalid app token: parse token (unverified): token is malformed: token contains an invalid number of "
       "segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = c.call();
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().Text(), c.want);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProvidersTest, URLParseFailuresAreWordedPerOperation) {
  // The space makes the host unparsable. Providers can still be built with it, because the address
  // is parsed when a call builds its URL.
  store_->app->korvel.central_address = "bad host";
  struct Case {
    const char* name;
    std::function<IdentityResult()> call;
    const char* want;
  };
  // The app provider names the operation in its text, while the Korvel and admin providers share
  // "build identity url". The expected texts stop after "parse " and leave the parser's own
  // message open.
  std::vector<Case> cases = {
      {"korvel register", [&] { return Korvel()->RegisterWithName(Context(), "x"); }, "build identity url: parse "},
      {"admin refresh", [&] { return Admin()->Refresh(ctx_, "a"); }, "build identity url: parse "},
      {"app register", [&] { return App()->RegisterWithName(ctx_, "x"); }, "build app register url: parse "},
      {"app get", [&] { return App()->Get(ctx_, "a"); }, "build app identity url: parse "},
      {"app refresh", [&] { return App()->Refresh(ctx_, "a"); }, "build app refresh url: parse "},
      {"app remove", [&] { return App()->Remove(ctx_, "a"); }, "build app remove url: parse "},
      {"token exchange", [&] { return App()->AccessToken(ctx_, kUnsignedAppToken, "c", {"p"}); },
       "build token exchange url: parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = c.call();
    ASSERT_FALSE(identity);
    EXPECT_THAT(identity.error().Text(), StartsWith(c.want));
  }
}

TEST_F(ProvidersTest, TransportFailureIsReturnedAsItIs) {
  {
    // Leaving the block stops this server, so its address is well formed but nothing listens there
    // when the refresh runs.
    TestHttpServer gone;
    store_->app->korvel.central_address = gone.Address();
  }
  auto identity = Korvel()->Refresh(ctx_, "agent-1");
  ASSERT_FALSE(identity);
  // The text starts with the method and URL, with no prefix from the provider. What follows the
  // colon depends on the transport and is left open.
  EXPECT_THAT(identity.error().Text(), StartsWith("Post \"http://" + store_->app->korvel.central_address +
                                                  "/api/auth/korvels/agent-1/refresh\": "));
}

// Callers decide by condition (retry, re-authenticate, give up): each
// failure keeps its condition through the wraps of the layers above.
TEST_F(ProvidersTest, FailuresKeepTheirConditionThroughTwoWraps) {
  std::string refused;
  {
    // Gives an address whose server has already stopped, for the case with status 0.
    TestHttpServer gone;
    refused = gone.Address();
  }
  const std::string otp = R"({"type":"urn:korvel:auth.otp_required","detail":"code please"})";
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    std::string body;
    ErrorCondition want;
  };
  // A refused connection and a 502 both map to kUnavailable, so callers can treat them alike. The
  // 403 stays kForbidden even when a problem body changes the error text.
  std::vector<Case> cases = {
      {"refused", 0, "", ErrorCondition::kUnavailable},
      {"401", 401, "", ErrorCondition::kUnauthenticated},
      {"403 with problem", 403, otp, ErrorCondition::kForbidden},
      {"404", 404, R"({"title":"Not Found"})", ErrorCondition::kNotFound},
      {"409", 409, "", ErrorCondition::kConflict},
      {"422", 422, "", ErrorCondition::kInvalidInput},
      {"502", 502, "<html/>", ErrorCondition::kUnavailable},
  };
  // Kept aside because the loop overwrites the configured address and must be able to return to
  // the live server.
  const std::string address = server_.Address();
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    // For status 0 the answer set above is never used, since the calls go to the stopped server.
    store_->app->korvel.central_address = c.status == 0 ? refused : address;
    std::vector<std::pair<const char*, IdentityResult>> answers;
    answers.emplace_back("korvel refresh", Korvel()->Refresh(ctx_, "agent-1"));
    answers.emplace_back("admin get", Admin()->Get(ctx_, "admin-1"));
    answers.emplace_back("app remove", App()->Remove(ctx_, "app-1"));
    for (auto& [operation, answer] : answers) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, operation));
      ASSERT_FALSE(answer);
      // Two wraps stand for two calling layers. They put "renew: refresh identity: " before the
      // text, and Is must still find the condition underneath.
      Error wrapped = Wrap(Wrap(answer.error(), "refresh identity"), "renew");
      EXPECT_EQ(wrapped.Text(), "renew: refresh identity: " + answer.error().Text());
      EXPECT_TRUE(wrapped.Is(c.want)) << ConditionName(wrapped.Condition()) << ": " << wrapped.Text();
    }
  }
}

TEST_F(ProvidersTest, AStopOfTheContextEndsTheCallAtOnce) {
  SilentServer silent;
  store_->app->korvel.central_address = silent.Address();
  auto korvel = Korvel();
  // Derived from ctx_, so the acting identity is still there; from a plain Context the call would
  // end at "no identity in context".
  auto cancellable = ctx_.WithCancel();
  std::promise<IdentityResult> answered;
  // The thread is declared after the promise and the provider that it uses, so its destructor
  // joins while both still exist.
  std::jthread caller([&] { answered.set_value(korvel->Refresh(cancellable.context, "agent-1")); });
  // Waits until the request has reached the server, so the cancel below hits a call in progress
  // and not one that has yet to start.
  ASSERT_TRUE(silent.WaitForConnection(std::chrono::seconds(10)));
  cancellable.cancel.Cancel();
  auto future = answered.get_future();
  // The bound turns a call that ignores the cancel into a failure here, before future.get() could
  // block.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  IdentityResult identity = future.get();
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().Is(ErrorCondition::kCancelled));
  // The text has the same form as another transport failure, so it is the kCancelled condition
  // that tells callers the stop was asked for.
  EXPECT_EQ(identity.error().Text(),
            "Post \"http://" + silent.Address() + "/api/auth/korvels/agent-1/refresh\": context canceled");
}

TEST_F(ProvidersTest, ConstructionChecks) {
  auto parser = std::shared_ptr<const IdentityParser>(NewIdentityParser());
  auto failing = std::make_shared<FakeConfigStore>();
  failing->error = "disk on fire";
  // No error and no app: Config succeeds with a null pointer.
  auto empty = std::make_shared<FakeConfigStore>();
  auto no_factory = std::make_shared<FakeConfigStore>();
  // A default configuration has no logger factory, the last thing the constructors check here.
  no_factory->app = std::make_shared<config::LocalAppConfig>();
  struct Case {
    const char* name;
    std::function<Result<>()> make;
    const char* want;
  };
  // The three factories return different provider types. This keeps the error and drops the
  // provider, so one table can hold them all.
  auto drop = [](auto r) -> Result<> {
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  // The cases also fix the order of the checks. Without a store and a parser, the store is named.
  // A missing parser or HTTP client is reported although the failing store is passed in, so the
  // arguments are checked before the configuration is read.
  std::vector<Case> cases = {
      {"korvel, no store", [&] { return drop(NewLocalKorvelIdentityProvider(nullptr, http_)); }, "config store is nil"},
      {"admin, no store", [&] { return drop(NewLocalAdminIdentityProvider(nullptr, http_)); }, "config store is nil"},
      {"app, no store", [&] { return drop(NewLocalAppIdentityProvider(nullptr, nullptr, http_)); },
       "config store is nil"},
      {"app, no parser", [&] { return drop(NewLocalAppIdentityProvider(failing, nullptr, http_)); },
       "identityParser is nil"},
      {"korvel, no http client", [&] { return drop(NewLocalKorvelIdentityProvider(failing, nullptr)); },
       "http client is nil"},
      {"admin, no http client", [&] { return drop(NewLocalAdminIdentityProvider(failing, nullptr)); },
       "http client is nil"},
      {"app, no http client", [&] { return drop(NewLocalAppIdentityProvider(failing, parser, nullptr)); },
       "http client is nil"},
      {"config fails", [&] { return drop(NewLocalKorvelIdentityProvider(failing, http_)); },
       "access app config: disk on fire"},
      {"no config", [&] { return drop(NewLocalAdminIdentityProvider(empty, http_)); },
       "local app config is not initialized"},
      {"no logger factory", [&] { return drop(NewLocalAppIdentityProvider(no_factory, parser, http_)); },
       "logger factory is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.make();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), c.want);
  }
}

TEST_F(ProvidersTest, ResolverFollowsTheStoredConfiguration) {
  // Built while the configuration still points at server_, so a provider that kept the address
  // from construction would call the wrong server.
  auto korvel = Korvel();
  TestHttpServer moved(Always(TestResponse{200, "", "application/json", IdentityBody("agent-1", "korvel"), ""}));
  store_->app->korvel.central_address = moved.Address();
  ASSERT_TRUE(korvel->Refresh(ctx_, "agent-1"));
  EXPECT_EQ(moved.RequestCount(), 1u);
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The resolver puts /api before the path, so /x becomes /api/x on the new address.
  EXPECT_EQ(korvel->Resolver().URL("/x"), "http://" + moved.Address() + "/api/x");
}

}  // namespace
}  // namespace korvel::identity
