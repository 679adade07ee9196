// The Central API basics: path escaping, the URL resolver, URL reading and
// origins, the bearer header, problem responses as errors (texts and
// conditions), and the acting identity in a context.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/central_request.h"
#include "identity/request_context.h"
#include "identity/url.h"
#include "identity/url_resolver.h"
#include "net/http_client.h"

namespace korvel::identity {
namespace {

using net::HttpRequest;
using net::HttpResponse;
using net::ReasonPhrase;

// Handed out as a shared pointer, so a test can keep it and alter the configuration while a
// resolver is using it.
std::shared_ptr<config::KorvelAgentConfig> Agent(std::string protocol, std::string address) {
  auto config = std::make_shared<config::KorvelAgentConfig>();
  config->central_protocol = std::move(protocol);
  config->central_address = std::move(address);
  return config;
}

TEST(PathEscapeTest, KeepsTheSegmentAlphabetAndEscapesEverythingElse) {
  // The input is a single path segment, so the slash is escaped along with the semicolon, comma
  // and question mark. Characters outside ASCII are escaped byte by byte: ä is C3 A4 in UTF-8 and
  // becomes %C3%A4. The percent sign is escaped too, a%b to a%25b, so text must not go through
  // here twice.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"agent-1", "agent-1"},
      {"a_b.c~d", "a_b.c~d"},
      {":@&=+$", ":@&=+$"},
      {"a/b", "a%2Fb"},
      {"a;b", "a%3Bb"},
      {"a,b", "a%2Cb"},
      {"a?b", "a%3Fb"},
      {"a b", "a%20b"},
      {"a%b", "a%25b"},
      {"#", "%23"},
      {"ä", "%C3%A4"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.out);
  }
}

TEST(URLResolverTest, BuildsFromTheLiveConfiguration) {
  auto config = Agent("https", "central.example:8443");
  URLResolver resolver(config);
  // The resolver puts /api between the address and the given path.
  EXPECT_EQ(resolver.URL("/auth/jwks"), "https://central.example:8443/api/auth/jwks");
  // The resolver is not rebuilt after this change. It has to read the protocol and address on each
  // call, or the second URL would still show the old ones.
  config->central_address = "other.example";
  config->central_protocol = "http";
  EXPECT_EQ(resolver.URL("/auth/jwks"), "http://other.example/api/auth/jwks");
}

TEST(URLResolverTest, FillsPlaceholdersWithOneEscapedSegment) {
  URLResolver resolver(Agent("https", "c"));
  EXPECT_EQ(*resolver.URLWithSubject("/auth/korvels/{subject}/refresh", "agent;1"),
            "https://c/api/auth/korvels/agent%3B1/refresh");
  // Only the first placeholder is filled, the second stays in the URL as plain text.
  EXPECT_EQ(*resolver.URLWithSubject("/x/{subject}/{subject}", "s"), "https://c/api/x/s/{subject}");
  EXPECT_EQ(*resolver.URLWithName("/apps/{name}", "a,b"), "https://c/api/apps/a%2Cb");
  // Colon and at sign belong to the characters that PathEscape keeps, so this id goes in
  // unchanged.
  EXPECT_EQ(*resolver.URLWithID("/jobs/{id}/payload", "42:x@y"), "https://c/api/jobs/42:x@y/payload");
  // A path without a placeholder is no error: the subject is simply not used.
  EXPECT_EQ(*resolver.URLWithSubject("/no/placeholder", "s"), "https://c/api/no/placeholder");
}

TEST(URLResolverTest, RefusesIdentifiersOutsideTheRule) {
  URLResolver resolver(Agent("https", "c"));
  struct Case {
    std::string got;
    const char* want;
  };
  // Turns a success into the word ok, so an identifier accepted by mistake shows up as a plain
  // mismatch and error() is not called on a value.
  auto text = [](const Result<std::string>& r) { return r ? std::string("ok") : r.error().Text(); };
  // The identifier is judged before it is escaped: a/b is refused although PathEscape could turn
  // it into a%2Fb. The message for the empty name has two blanks in a row, because the value is
  // printed between them.
  Case cases[] = {
      {text(resolver.URLWithSubject("/auth/korvels/{subject}", "a/b")),
       "subject a/b contains invalid characters: identifier contains invalid characters /+#"},
      {text(resolver.URLWithName("/x/{name}", "")), "name  contains invalid characters: empty name"},
      {text(resolver.URLWithID("/x/{id}", "a b")),
       "id a b contains invalid characters: identifier contains whitespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ParseURLTest, ReadsAndNormalizes) {
  // Only the scheme is lower-cased, the host keeps its capitals. The escape %3B must come out of
  // String() as it went in, since a decoded semicolon would be a different path.
  auto url = ParseURL("HTTPS://user@Central.Example:8443/api/x%3By?q=1#f");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "Central.Example:8443");
  EXPECT_EQ(url->userinfo, "user");
  EXPECT_EQ(url->String(), "https://user@Central.Example:8443/api/x%3By?q=1#f");
  // The brackets of an IPv6 address stay in the host, where they separate its own colons from the
  // one before the port.
  EXPECT_EQ(ParseURL("http://[::1]:80/a")->host, "[::1]:80");
}

TEST(ParseURLTest, Failures) {
  // An escape needs two hex digits, and the message quotes at most three characters from the
  // percent sign on: %zz out of a%zzb, but %2 where the text ends early. In the last entry no
  // scheme can be read, as a scheme must begin with a letter, so the colon falls into the first
  // path segment.
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"://central/api", "parse \"://central/api\": missing protocol scheme"},
      {"http://cen tral/api", "parse \"http://cen tral/api\": invalid character \" \" in host name"},
      {"http://central:port/api", "parse \"http://central:port/api\": invalid port \":port\" after host"},
      {"http://central/a%zzb", "parse \"http://central/a%zzb\": invalid URL escape \"%zz\""},
      {"http://central/a%2", "parse \"http://central/a%2\": invalid URL escape \"%2\""},
      {"http://central/\x01", "parse \"http://central/\x01\": net/url: invalid control character in URL"},
      {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto url = ParseURL(c.raw);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Text(), c.want);
  }
}

TEST(OriginTest, KeepsLowerCasedSchemeAndHostOnly) {
  // User info, path, query and fragment are dropped, the port stays. The host keeps its capitals,
  // so two spellings of one host give two different origins. There are two kinds of failure: text
  // that can be read but lacks a scheme or a host is an invalid origin, while text that cannot be
  // read passes on the message of the parser.
  struct Case {
    const char* raw;
    const char* want;  // origin, or the error text
    bool ok;
  } cases[] = {
      {"HTTPS://Central.Example.COM:8443/api/path?q=1#frag", "https://Central.Example.COM:8443", true},
      {"https://admin:pw@central.example/x", "https://central.example", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
      {"central:8080", "invalid origin: central:8080", false},
      {"central.example.com", "invalid origin: central.example.com", false},
      {"https://", "invalid origin: https://", false},
      {"https://bad host", "parse \"https://bad host\": invalid character \" \" in host name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto origin = SOrigin(c.raw);
    ASSERT_EQ(origin.has_value(), c.ok);
    EXPECT_EQ(origin ? *origin : origin.error().Text(), c.want);
  }
}

TEST(BearerTest, TrimsTheTokenAndRefusesBlankOnes) {
  EXPECT_EQ(*BearerAuthorizationValue("  tok.en.x \n"), "Bearer tok.en.x");
  // White space alone counts as no token, so it is refused instead of producing a header with
  // nothing after Bearer.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto v = BearerAuthorizationValue(blank);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "bearer token is missing");
  }
  HttpRequest request;
  // Sets an old value under a lower-case name. The new one must replace it, as header names ignore
  // case, and a single field must remain.
  request.headers.Set("authorization", "Basic old");
  ASSERT_TRUE(SetBearerAuthorization(&request, "abc"));
  EXPECT_EQ(request.headers.Get("Authorization"), "Bearer abc");
  EXPECT_EQ(request.headers.Fields().size(), 1u);
  auto none = SetBearerAuthorization(nullptr, "abc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "request must not be nil");
  auto missing = SetBearerAuthorization(&request, " ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "bearer token is missing");
}

TEST(ResponseErrorTest, TurnsProblemsIntoErrors) {
  // Fills in the reason phrase as well, because the expected texts show it next to the number, as
  // in 404 Not Found.
  auto response = [](int status, std::string body) {
    HttpResponse r;
    r.status_code = status;
    r.reason = std::string(ReasonPhrase(status));
    r.body = std::move(body);
    return r;
  };
  struct Case {
    const char* name;
    HttpResponse r;
    const char* want;
  };
  // A korvel code comes first, followed by the detail unless that is blank. Without a code, the
  // action and status are followed by the detail or, failing that, the title. If the body offers
  // none of these, or is not a JSON object, only the action and status remain. A detail is tested
  // for blanks but printed as received, so in the x.y entry two blanks follow the colon: the
  // separator and the detail's own.
  std::vector<Case> cases = {
      {"empty body", response(404, ""), "remove app failed with status code 404 Not Found"},
      {"HTML", response(502, "<html>bad gateway</html>"), "remove app failed with status code 502 Bad Gateway"},
      {"JSON but not an object", response(500, "[1]"), "remove app failed with status code 500 Internal Server Error"},
      {"null", response(500, "null"), "remove app failed with status code 500 Internal Server Error"},
      {"korvel code with detail",
       response(403, R"({"type":"urn:korvel:auth.otp_required","title":"Forbidden","detail":"enter the code"})"),
       "auth.otp_required: enter the code"},
      {"korvel code, blank detail", response(403, R"({"type":" urn:korvel: auth.otp_verify_failed ","detail":"  "})"),
       "auth.otp_verify_failed"},
      {"detail kept as received", response(403, R"({"type":"urn:korvel:x.y","detail":" two  words "})"),
       "x.y:  two  words "},
      {"other type, detail", response(409, R"({"type":"about:blank","title":"Conflict","detail":"taken"})"),
       "remove app failed (409 Conflict): taken"},
      {"title only", response(404, R"({"title":"Not Found"})"), "remove app failed (404 Not Found): Not Found"},
      {"nothing usable", response(400, R"({"status":400})"), "remove app failed with status code 400 Bad Request"},
      {"prefix without colon", response(400, R"({"type":"urn:korvel","detail":"d"})"),
       "remove app failed (400 Bad Request): d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponseError(c.r, "remove app").Text(), c.want);
  }
}

TEST(ResponseErrorTest, CarriesTheConditionOfTheStatusWhateverTheText) {
  // The condition depends on the status alone, which the loops show by pairing each of the ten
  // statuses with each of the six bodies. 400 and 422 share one condition, as do the three 5xx
  // statuses, and 418 has none.
  struct Case {
    int status;
    ErrorCondition want;
  } cases[] = {
      {400, ErrorCondition::kInvalidInput}, {401, ErrorCondition::kUnauthenticated},
      {403, ErrorCondition::kForbidden},    {404, ErrorCondition::kNotFound},
      {409, ErrorCondition::kConflict},     {422, ErrorCondition::kInvalidInput},
      {500, ErrorCondition::kUnavailable},  {502, ErrorCondition::kUnavailable},
      {503, ErrorCondition::kUnavailable},  {418, ErrorCondition::kNone},
  };
  // Each body leads to another form of the text: two without usable JSON, a code with and without
  // detail, a detail alone and a title alone.
  const char* bodies[] = {"",
                          "<html/>",
                          R"({"type":"urn:korvel:auth.otp_required","detail":"d"})",
                          R"({"type":"urn:korvel:x.y"})",
                          R"({"detail":"d"})",
                          R"({"title":"t"})"};
  for (const Case& c : cases) {
    for (const char* body : bodies) {
      SCOPED_TRACE(fmt::format("{} {}", c.status, body));
      HttpResponse r;
      r.status_code = c.status;
      r.reason = std::string(ReasonPhrase(c.status));
      r.body = body;
      EXPECT_EQ(ResponseError(r, "get").Condition(), c.want);
    }
    // No reason is set here, and the expected text takes the status from r.Status() itself. This
    // checks the sentence around the status and not how the status is written.
    HttpResponse r;
    r.status_code = c.status;
    Error plain = StatusError(r, "refresh");
    EXPECT_EQ(plain.Condition(), c.want);
    EXPECT_EQ(plain.Text(), fmt::format("refresh failed with status code {}", r.Status()));
  }
}

TEST(RequestContextTest, CarriesTheActingIdentity) {
  Context base;
  EXPECT_EQ(FromContext(base), nullptr);
  // A stored null must read back like a context without an identity.
  EXPECT_EQ(FromContext(WithIdentity(base, static_cast<const domain::Identity*>(nullptr))), nullptr);
  domain::Identity admin;
  admin.subject = "admin-1";
  Context with = WithIdentity(base, &admin);
  // Changed after the context was made. It must still answer admin-1, so it has to hold a copy and
  // not the caller's pointer.
  admin.subject = "changed later";
  // Fatal, because the next line dereferences the result.
  ASSERT_NE(FromContext(with), nullptr);
  EXPECT_EQ(FromContext(with)->subject, "admin-1");
  EXPECT_EQ(FromContext(base), nullptr) << "the parent is unchanged";
  domain::Identity other;
  other.subject = "agent-1";
  // With identities at two levels, the one added last is found first.
  EXPECT_EQ(FromContext(WithIdentity(with, &other))->subject, "agent-1");
  // A value of the plain Identity type is not the acting identity.
  EXPECT_EQ(FromContext(base.WithValue(other)), nullptr);
  // Cancellation is kept.
  auto cancellable = base.WithCancel();
  // Derived before the cancel below, so the stop has to travel from the parent to a context that
  // already exists.
  Context carried = WithIdentity(cancellable.context, &other);
  cancellable.cancel.Cancel();
  EXPECT_TRUE(carried.Stopped());
}

}  // namespace
}  // namespace korvel::identity
