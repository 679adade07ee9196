// Fetching Central's key set over HTTP from a loopback server, the keys it
// yields, and the verifying parsers that load keys this way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/jwks.h"
#include "identity/jwt_identity_parser.h"
#include "net/curl_http_client.h"
#include "test_support/http_server.h"
#include "unit/identity/jwt_test_util.h"

namespace korvel::identity {
namespace {

using korvel::testing::Always;
using korvel::testing::B64;
using korvel::testing::Claims;
using korvel::testing::Header;
using korvel::testing::Sign;
using korvel::testing::TestHttpServer;
using korvel::testing::TestKey;
using korvel::testing::TestResponse;
using korvel::testing::TwoKeyTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// gtest builds a new fixture object for each test, so each test has its own loopback server and
// client, while the two RSA keys are shared by the whole suite.
class JWKSTest : public TwoKeyTest<JWKSTest> {
 protected:
  static Json Set(std::initializer_list<Json> keys) {
    Json list = Json::array();
    for (const Json& key : keys) list.push_back(key);
    Json set = Json::object();
    set["keys"] = list;
    return set;
  }
  // A 200 answer with doc as its body. The last field of TestResponse stays empty here; the cases
  // in Failures that fill it give a whole raw HTTP response there instead.
  static TestResponse JsonAnswer(const Json& doc) { return TestResponse{200, "", "application/json", doc.dump(), ""}; }
  std::string Url() const { return server_.Url() + "/api/auth/jwks"; }
  Result<std::vector<JWTVerificationKey>> Fetch(std::string_view url) const {
    return FetchPublicKeysFromJWKS(Context(), *http_, url);
  }
  // Gives the protocol and address separately, without the key set's path, because the parser
  // under test has to build the URL itself.
  std::shared_ptr<config::KorvelAgentConfig> ConfigFor(const TestHttpServer& server) const {
    auto config = std::make_shared<config::KorvelAgentConfig>();
    config->central_protocol = "http";
    config->central_address = server.Address();
    return config;
  }

  std::shared_ptr<const net::HttpClient> http_ = std::make_shared<net::CurlHttpClient>();
  TestHttpServer server_;
};

// Shows that the key type alone decides what is kept. The EC entry is dropped without its empty n
// and e causing an error, and key2_ is returned although its "use" is "enc" and its alg is no
// signing method.
TEST_F(JWKSTest, RSAKeysComeBackInDocumentOrderOthersAreSkipped) {
  Json ec{{"kty", "EC"}, {"use", "sig"}, {"alg", "ES256"}, {"kid", "ec"}, {"n", ""}, {"e", ""}};
  Json rsa_enc = key2_->Jwk("RSA-OAEP");
  rsa_enc["use"] = "enc";
  server_.SetHandler(Always(JsonAnswer(Set({ec, key1_->Jwk("RS256"), rsa_enc}))));
  auto keys = Fetch(Url());
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].kid, "k1");
  EXPECT_EQ((*keys)[0].alg, "RS256");
  EXPECT_EQ((*keys)[1].kid, "k2");
  EXPECT_EQ((*keys)[1].alg, "RSA-OAEP");
  EXPECT_EQ((*keys)[0].public_key.Bits(), 2048);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/auth/jwks");
  // The key set is asked for without credentials, in one plain GET.
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
}

// The nine bytes stand for 2^64 + 65537. Keeping the lowest 64 bits gives 65537 again, the
// exponent EVP_RSA_gen uses, so a token signed with key1_ must still verify.
TEST_F(JWKSTest, ExponentKeepsItsLowest64Bits) {
  Json jwk = key1_->Jwk();
  // 0x01 followed by eight bytes whose value is 65537.
  jwk["e"] = B64(std::string("\x01\x00\x00\x00\x00\x00\x01\x00\x01", 9));
  server_.SetHandler(Always(JsonAnswer(Set({jwk}))));
  // The loader runs the real HTTP fetch, so the signature check covers the whole path from the JWK
  // text to the rebuilt public key.
  auto parser = NewIdentityParserWithoutAudience([this] { return Fetch(Url()); });
  ASSERT_TRUE(parser);
  EXPECT_TRUE((*parser)->Parse(Sign(Header("RS256", "k1"), Claims(), *key1_)));
}

// Each case puts a new answer on the same server and fetches again; the error text must start with
// the expected prefix.
TEST_F(JWKSTest, Failures) {
  Json padded = key1_->Jwk();
  // JWK numbers are base64url without padding, so one added "=" makes the modulus illegal.
  padded["n"] = padded["n"].get<std::string>() + "=";
  Json bad_e = key1_->Jwk();
  // "@" belongs to no base64 alphabet.
  bad_e["e"] = "AQ@B";
  Json ec{{"kty", "EC"}, {"kid", "ec"}};
  Json lower_rsa = key1_->Jwk();
  lower_rsa["kty"] = "rsa";
  struct Case {
    const char* name;
    TestResponse answer;
    std::string want;  // prefix
  };
  // One broken RSA key fails the whole fetch: in the first case the good key2_ comes before the
  // padded one and is not returned. A 201 is refused even with a valid key set in its body. The
  // answers with status 0 are raw responses; the last one announces 1000 body bytes but delivers
  // 9, so the failure comes while reading the body and not from the JSON parser.
  std::vector<Case> cases = {
      {"padded modulus", JsonAnswer(Set({key2_->Jwk(), padded})), "decode jwk modulus: illegal base64 data"},
      {"bad exponent", JsonAnswer(Set({bad_e})), "decode jwk exponent: illegal base64 data"},
      {"only EC", JsonAnswer(Set({ec})), "no RSA key found in jwks response from " + Url()},
      {"kty compared exactly", JsonAnswer(Set({lower_rsa})), "no RSA key found in jwks response from " + Url()},
      {"no keys", JsonAnswer(Json::object()), "no RSA key found in jwks response from " + Url()},
      {"status 500", TestResponse{500, "", "application/problem+json", "{}", ""},
       "jwks endpoint returned 500 Internal Server Error"},
      {"status 404", TestResponse{404, "", "text/plain", "", ""}, "jwks endpoint returned 404 Not Found"},
      {"status 201", TestResponse{201, "", "application/json", Set({key1_->Jwk()}).dump(), ""},
       "jwks endpoint returned 201 Created"},
      {"server's reason phrase", TestResponse{502, "Upstream Gone", "text/plain", "", ""},
       "jwks endpoint returned 502 Upstream Gone"},
      {"no reason phrase", TestResponse{0, "", "", "", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n"},
       "jwks endpoint returned 503 Service Unavailable"},
      {"HTML", TestResponse{200, "", "text/html", "<html><body>Welcome</body></html>", ""}, "unmarshal jwks: "},
      {"keys not a list", JsonAnswer(Json{{"keys", "k1"}}), "unmarshal jwks: "},
      {"truncated body", TestResponse{0, "", "", "", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"keys\":["},
       "read jwks response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler(Always(c.answer));
    auto keys = Fetch(Url());
    ASSERT_FALSE(keys);
    EXPECT_THAT(keys.error().Text(), StartsWith(c.want));
  }
}

// Covers the two failures that come before there is an HTTP answer: a URL that is empty or only
// white space, and a server that refuses the connection.
TEST_F(JWKSTest, BlankURLAndUnreachableServer) {
  for (const char* url : {"", "   ", "\t\n"}) {
    auto keys = Fetch(url);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().Text(), "jwksURL must not be empty");
  }
  std::string dead;
  {
    // Leaving the block destroys this server, so dead holds a well-formed URL with nothing
    // listening behind it.
    TestHttpServer gone;
    dead = gone.Url() + "/api/auth/jwks";
  }
  auto keys = Fetch(dead);
  ASSERT_FALSE(keys);
  // The URL appears twice, once from the fetch and once from the client's own message. The text
  // after it depends on the transport, so only the prefix is compared.
  EXPECT_THAT(keys.error().Text(), StartsWith("get " + dead + ": Get \"" + dead + "\": "));
}

// The parser shares the config object with the test, so changing central_address after
// construction must show in the next parse.
TEST_F(JWKSTest, LocalParserBuildsTheKeySetURLFromTheLiveConfiguration) {
  TestHttpServer other;
  server_.SetHandler(Always(JsonAnswer(Set({key1_->Jwk()}))));
  other.SetHandler(Always(JsonAnswer(Set({key2_->Jwk()}))));
  auto config = std::make_shared<config::KorvelAgentConfig>();
  config->central_protocol = "http";
  config->central_address = server_.Address();
  auto parser = NewLocalIdentityParser(config, http_);
  ASSERT_TRUE(parser);
  std::string token = Sign(Header("RS256", "k1"), Claims(), *key1_);
  EXPECT_TRUE((*parser)->Parse(token));
  EXPECT_TRUE((*parser)->Parse(token));
  EXPECT_EQ(server_.RequestCount(), 2u) << "one key-set request per parse, nothing cached";

  config->central_address = other.Address();
  // The second server offers just key2_, so the token's kid "k1" finds no candidate. A parser
  // holding on to the old address or the old keys would still accept the token.
  auto moved = (*parser)->Parse(token);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "no verification key candidate found for kid \"k1\"");
  EXPECT_EQ(other.RequestCount(), 1u);
}

// The fetch error must reach the caller whole, with the parser's prefix in front of it.
TEST_F(JWKSTest, KeySetAnswering500FailsTheVerifyingParse) {
  server_.SetHandler(Always(TestResponse{500, "", "application/problem+json", "", ""}));
  auto config = std::make_shared<config::KorvelAgentConfig>();
  config->central_protocol = "http";
  config->central_address = server_.Address();
  auto parser = NewLocalIdentityParser(config, http_);
  ASSERT_TRUE(parser);
  auto id = (*parser)->Parse(Sign(Header("RS256", "k1"), Claims(), *key1_));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "error loading jwt verification keys: jwks endpoint returned 500 Internal Server Error");
}

// Wrapping the error adds text but must keep its condition, so that callers can still tell a
// missing key set from an unreachable one.
TEST_F(JWKSTest, FailuresKeepTheirConditionThroughTheParser) {
  std::string dead;
  {
    TestHttpServer gone;
    dead = gone.Address();
  }
  struct Case {
    const char* name;
    TestResponse answer;  // unused when refused
    bool refused;
    ErrorCondition want;
  } cases[] = {
      {"refused", {}, true, ErrorCondition::kUnavailable},
      {"404", TestResponse{404, "", "text/plain", "", ""}, false, ErrorCondition::kNotFound},
      {"503", TestResponse{503, "", "text/plain", "", ""}, false, ErrorCondition::kUnavailable},
      {"401", TestResponse{401, "", "text/plain", "", ""}, false, ErrorCondition::kUnauthenticated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler(Always(c.answer));
    auto config = ConfigFor(server_);
    // The handler set above is never asked in this case, because the parser is pointed at the
    // closed server.
    if (c.refused) config->central_address = dead;
    auto parser = NewLocalIdentityParser(config, http_);
    ASSERT_TRUE(parser);
    auto id = (*parser)->Parse(Sign(Header("RS256", "k1"), Claims(), *key1_));
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().Text(), StartsWith("error loading jwt verification keys: "));
    EXPECT_EQ(id.error().Condition(), c.want) << id.error().Text();
  }
}

// The missing client is reported when the parser is built, not at the first parse.
TEST_F(JWKSTest, LocalParserNeedsAnHttpClient) {
  auto parser = NewLocalIdentityParser(ConfigFor(server_), nullptr);
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().Text(), "http client is nil");
}

}  // namespace
}  // namespace korvel::identity
