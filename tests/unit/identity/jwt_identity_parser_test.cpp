// The JWT identity parser: reading-only and verifying modes, key candidate
// choice, signing methods, time claims, claim mapping and malformed tokens.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/jwt.h"
#include "identity/jwt_identity_parser.h"
#include "unit/identity/jwt_test_util.h"

namespace korvel::identity {
namespace {

using korvel::testing::B64;
using korvel::testing::Claims;
using korvel::testing::Header;
using korvel::testing::Sign;
using korvel::testing::SignRaw;
using korvel::testing::TestKey;
using korvel::testing::TwoKeyTest;
using korvel::testing::UnixNow;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;

// Most tests here need no network: a verifying parser gets its keys from a lambda and, where time
// matters, a fixed clock.
class JWTParserTest : public TwoKeyTest<JWTParserTest> {
 protected:
  // A third key that shares the kid "k1" with key1_.
  static void SetUpTestSuite() {
    // The static functions of this class hide those of the base, and gtest calls the ones found
    // here. Without this call key1_ and key2_ would stay null.
    TwoKeyTest::SetUpTestSuite();
    stranger_ = new TestKey(TestKey::Generate("k1"));
  }
  static void TearDownTestSuite() {
    TwoKeyTest::TearDownTestSuite();
    delete stranger_;
  }

  // Builds a verifying parser over a fixed key list. The lambda holds its own copy of keys, so the
  // list outlives this call and each load returns the same keys in the same order. That order
  // matters in tests where more than one key is a candidate.
  static std::unique_ptr<IdentityParser> Verifying(std::vector<JWTVerificationKey> keys, Clock clock = {}) {
    auto parser = NewIdentityParserWithoutAudience([keys] { return Result<std::vector<JWTVerificationKey>>(keys); },
                                                   std::move(clock));
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function must
    // return one.
    EXPECT_TRUE(parser);
    return std::move(*parser);
  }

  static std::unique_ptr<IdentityParser> BothKeys() {
    return Verifying({key1_->VerificationKey(), key2_->VerificationKey()});
  }

  // Its kid matches key1_ but its signatures do not, which separates choosing a key by kid from
  // verifying with it.
  static inline TestKey* stranger_ = nullptr;
};

// The comparison is exact: lower case, a trailing space and the bare prefix "RS1" are all refused.
TEST_F(JWTParserTest, AllowedSigningMethodsAreExactlyTheSixRSAMethods) {
  for (const char* m : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
    EXPECT_TRUE(IsAllowedRSASigningMethod(m)) << m;
  }
  for (const char* m : {"", "none", "HS256", "ES256", "EdDSA", "rs256", "RS256 ", "RS1"}) {
    EXPECT_FALSE(IsAllowedRSASigningMethod(m)) << m;
  }
}

// VerificationKey() labels the key "RS256" whatever the token uses, so the PS and the longer RS
// methods pass only because the key's own alg is not held against the token's.
TEST_F(JWTParserTest, VerifiesEveryAllowedMethodAndMapsTheClaims) {
  auto parser = BothKeys();
  for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
    SCOPED_TRACE(alg);
    Json claims = Claims("agent-1", "korvel");
    claims["eml"] = "ops@example.com";
    claims["app"] = "configurator";
    // The claims "rol", "eml", "kvl" and "jti" arrive in the identity as roles, email, korvels and
    // token_id.
    claims["kvl"] = Json::array({"agent-1", "agent-2"});
    std::string token = Sign(Header(alg, "k2"), claims, *key2_);
    auto id = parser->Parse(token);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->subject, "agent-1");
    EXPECT_EQ(id->roles, domain::Roles(std::vector<std::string>{"korvel"}));
    EXPECT_EQ(id->email, "ops@example.com");
    EXPECT_EQ(id->app, "configurator");
    EXPECT_EQ(id->korvels, domain::TextList(std::vector<std::string>{"agent-1", "agent-2"}));
    EXPECT_EQ(id->audience, domain::TextList(std::vector<std::string>{"korvel"}));
    EXPECT_EQ(id->issuer, "https://central.example");
    EXPECT_EQ(id->token_id, "token-id-1");
    ASSERT_TRUE(id->issued_at && id->expires_at && id->not_before);
    // The expected times are read back from claims, because Claims() takes them from the running
    // clock.
    EXPECT_EQ(id->issued_at->time_since_epoch(), seconds(claims["iat"].get<std::int64_t>()));
    EXPECT_EQ(id->expires_at->time_since_epoch(), seconds(claims["exp"].get<std::int64_t>()));
    EXPECT_EQ(id->token_string, token);
  }
}

// The verifier has to find the salt length from the signature itself. PS256 has a 32-byte digest,
// so with a 2048-bit key the maximum salt is 256 - 32 - 2 = 222 bytes.
TEST_F(JWTParserTest, PSSSignaturesWithAnySaltLengthVerify) {
  auto parser = BothKeys();
  for (int salt : {0, 20, -2 /* maximum */}) {
    SCOPED_TRACE(salt);
    EXPECT_TRUE(parser->Parse(Sign(Header("PS256", "k1"), Claims(), *key1_, salt)));
  }
}

// The signer is the second key, so the failure of key1_ must not end the search.
TEST_F(JWTParserTest, TokenWithoutKidIsTriedAgainstEveryKeyInOrder) {
  auto parser = BothKeys();
  auto id = parser->Parse(Sign(Header("RS256", ""), Claims(), *key2_));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->subject, "agent-1");
}

// A parser that took only the first key with a matching kid would stop at stranger_ and refuse a
// good token.
TEST_F(JWTParserTest, KeysSharingAKidAreBothTried) {
  // stranger_ carries kid "k1" too and comes first.
  auto parser = Verifying({stranger_->VerificationKey(), key1_->VerificationKey()});
  EXPECT_TRUE(parser->Parse(Sign(Header("RS256", "k1"), Claims(), *key1_)));
}

TEST_F(JWTParserTest, KidIsComparedExactly) {
  auto parser = BothKeys();
  auto id = parser->Parse(Sign(Header("RS256", "K1"), Claims(), *key1_));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "no verification key candidate found for kid \"K1\"");
}

// A numeric kid is treated as absent and not as the text "7", which would match no key. With no
// kid to go by, the search reaches key2_.
TEST_F(JWTParserTest, NonTextKidCountsAsNoKid) {
  auto parser = BothKeys();
  Json header = Header("RS256", "");
  header["kid"] = 7;
  EXPECT_TRUE(parser->Parse(Sign(header, Claims(), *key2_)));
}

// An empty key list is not an error when loading; it shows up as a missing candidate, with the
// absent kid printed as an empty text.
TEST_F(JWTParserTest, EmptyKeyListHasNoCandidate) {
  auto parser = Verifying({});
  auto id = parser->Parse(Sign(Header("RS256", ""), Claims(), *key1_));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "no verification key candidate found for kid \"\"");
}

// Each token breaks one rule, and the exact text shows which check refused it. Signature, exp and
// nbf errors carry the "error parsing token" prefix, while the iat checks report "invalid token"
// and a missing candidate stands alone.
TEST_F(JWTParserTest, VerifyingFailures) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // full text, or prefix when ending in "..."
  };
  Json expired = Claims();
  expired["exp"] = UnixNow(seconds(-1));
  Json early = Claims();
  early["nbf"] = UnixNow(seconds(60));
  Json no_iat = Claims();
  no_iat.erase("iat");
  Json future_iat = Claims();
  // UnixNow cuts to whole seconds, so two seconds leave a margin of more than one: made at 100.9,
  // the claim is 102 and still 1.1 s ahead. An offset of one second could already be reached when
  // the case runs.
  future_iat["iat"] = UnixNow(seconds(2));
  Json tampered_claims = Claims("admin-1", "admin");
  std::string good = Sign(Header("RS256", "k1"), Claims(), *key1_);
  // Keeps the header and signature of a good token and swaps the middle segment: "H.P.S" becomes
  // "H." + new payload + ".S". The signature still belongs to the old payload.
  std::string tampered =
      good.substr(0, good.find('.') + 1) + B64(tampered_claims.dump()) + good.substr(good.rfind('.'));
  // The HS256 token carries a real HMAC and the "none" token an empty signature, yet both are
  // refused by the name of their method. The unknown signer uses the kid of key1_, so it gets past
  // key choice and fails at the signature.
  std::vector<Case> cases = {
      {"hs256", Sign(Header("HS256", "k1"), Claims(), *key1_),
       "error parsing token: token is unverifiable: error while executing keyfunc: unexpected signing method: HS256"},
      {"none", Sign(Header("none", "k1"), Claims(), *key1_),
       "error parsing token: token is unverifiable: error while executing keyfunc: unexpected signing method: none"},
      {"es256", Sign(Header("ES256", "k1"), Claims(), *key1_),
       "error parsing token: token is unverifiable: error while executing keyfunc: unexpected signing method: ES256"},
      {"unknown signer", Sign(Header("RS256", "k1"), Claims(), *stranger_),
       "error parsing token: token signature is invalid: signature is invalid: verification error"},
      {"tampered payload", tampered,
       "error parsing token: token signature is invalid: signature is invalid: verification error"},
      {"unknown kid", Sign(Header("RS256", "central-key-9"), Claims(), *key1_),
       "no verification key candidate found for kid \"central-key-9\""},
      {"expired", Sign(Header("RS256", "k1"), expired, *key1_),
       "error parsing token: token has invalid claims: token is expired"},
      {"not yet valid", Sign(Header("RS256", "k1"), early, *key1_),
       "error parsing token: token has invalid claims: token is not valid yet"},
      {"no iat", Sign(Header("RS256", "k1"), no_iat, *key1_), "invalid token: claims missing issued at time"},
      {"iat ahead", Sign(Header("RS256", "k1"), future_iat, *key1_), "invalid token: claims are issued in the future"},
      {"malformed", "a.b", "error parsing token header: token is malformed: ..."},
  };
  auto parser = BothKeys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = parser->Parse(c.token);
    ASSERT_FALSE(id);
    // Drops the three dots and compares the rest as a prefix.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(id.error().Text(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(id.error().Text(), c.want);
    }
  }
  (void)now;
}

// Fixes the edges of the valid period: nbf and iat are inclusive, exp is exclusive, and no
// tolerance is added on either side.
TEST_F(JWTParserTest, TimeChecksHaveNoLeeway) {
  const std::int64_t t = 1'800'000'000;
  Json claims = Claims();
  claims["iat"] = t;
  claims["nbf"] = t;
  claims["exp"] = t + 100;
  std::string token = Sign(Header("RS256", "k1"), claims, *key1_);
  // Makes a clock that stands still at s seconds plus extra, so the result does not depend on how
  // long the test takes.
  auto at = [](std::int64_t s, std::chrono::nanoseconds extra = {}) {
    return [s, extra] { return TimePoint(seconds(s)) + extra; };
  };
  EXPECT_TRUE(Verifying({key1_->VerificationKey()}, at(t))->Parse(token));
  // One millisecond before exp the token still holds; at exactly t + 100, below, it has expired.
  EXPECT_TRUE(Verifying({key1_->VerificationKey()}, at(t + 99, std::chrono::milliseconds(999)))->Parse(token));
  auto at_exp = Verifying({key1_->VerificationKey()}, at(t + 100))->Parse(token);
  ASSERT_FALSE(at_exp);
  EXPECT_THAT(at_exp.error().Text(), HasSubstr("token is expired"));
  // The clock stands at t - 1 s + 999 ms, one millisecond before nbf. The iat claim lies ahead as
  // well, but the nbf error is the one reported.
  auto before = Verifying({key1_->VerificationKey()}, at(t - 1, std::chrono::milliseconds(999)))->Parse(token);
  ASSERT_FALSE(before);
  EXPECT_THAT(before.error().Text(), HasSubstr("token is not valid yet"));
}

// With nbf at t and exp far off, the iat check is the only one that can refuse the token at time
// t. Once the clock equals iat the same token passes.
TEST_F(JWTParserTest, IssuedAtOneSecondAheadIsRejectedUntilTheClockReachesIt) {
  const std::int64_t t = 1'800'000'000;
  Json claims = Claims();
  claims["iat"] = t + 1;
  claims["nbf"] = t;
  claims["exp"] = t + 100;
  std::string token = Sign(Header("RS256", "k1"), claims, *key1_);
  auto early = Verifying({key1_->VerificationKey()}, [&] { return TimePoint(seconds(t)); })->Parse(token);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "invalid token: claims are issued in the future");
  EXPECT_TRUE(Verifying({key1_->VerificationKey()}, [&] { return TimePoint(seconds(t + 1)); })->Parse(token));
}

TEST_F(JWTParserTest, KeyLoaderErrorsAreWrapped) {
  auto parser = NewIdentityParserWithoutAudience([] { return Result<std::vector<JWTVerificationKey>>(Fail("boom")); });
  ASSERT_TRUE(parser);
  auto id = (*parser)->Parse(Sign(Header("RS256", "k1"), Claims(), *key1_));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "error loading jwt verification keys: boom");
}

// Nothing is kept between parses, so a changed key list takes effect at the next token. One parse
// must not load twice either, since a load may be an HTTP request.
TEST_F(JWTParserTest, LoaderIsCalledOncePerParse) {
  int calls = 0;
  auto parser = NewIdentityParserWithoutAudience([&] {
    ++calls;
    return Result<std::vector<JWTVerificationKey>>(std::vector<JWTVerificationKey>{key1_->VerificationKey()});
  });
  ASSERT_TRUE(parser);
  std::string token = Sign(Header("RS256", "k1"), Claims(), *key1_);
  EXPECT_TRUE((*parser)->Parse(token));
  EXPECT_TRUE((*parser)->Parse(token));
  EXPECT_EQ(calls, 2);
}

// With both arguments null the config is reported, so it is checked before the HTTP client.
TEST_F(JWTParserTest, ConstructorsCheckTheirCollaborators) {
  auto verifying = NewIdentityParserWithoutAudience(nullptr);
  ASSERT_FALSE(verifying);
  EXPECT_EQ(verifying.error().Text(), "keyLoader must not be nil for verified parsing");
  auto local = NewLocalIdentityParser(nullptr, nullptr);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "config must not be nil");
}

// The reading-only parser looks at form and claims alone. The token is an hour past its exp, has
// no iat, names a kid no key has and in two rounds uses a method the verifying parser refuses.
TEST_F(JWTParserTest, ReadingOnlyParserAcceptsExpiredUnsignedAndIatLessTokens) {
  auto parser = NewIdentityParser();
  Json claims = Claims();
  claims["exp"] = UnixNow(seconds(-3600));
  claims.erase("iat");
  for (const char* alg : {"RS256", "HS256", "none"}) {
    SCOPED_TRACE(alg);
    std::string token = Sign(Header(alg, "zz"), claims, *stranger_);
    auto id = parser->Parse(token);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->token_string, token);
    EXPECT_EQ(id->subject, "agent-1");
    // A missing iat leaves the field unset instead of giving a default time.
    EXPECT_FALSE(id->issued_at);
  }
}

// Uses the reading-only parser so that odd dates such as 1700000100 are not refused as expired
// before their mapping can be checked.
TEST_F(JWTParserTest, ClaimForms) {
  auto parser = NewIdentityParser();
  struct Case {
    const char* name;
    // Members laid over the normal claims; a null value replaces the claim with JSON null and does
    // not remove it.
    Json extra;
    std::function<void(const domain::Identity&)> check;
  };
  // Empty and null differ by claim: an empty "aud" list counts as unset, an empty "rol" list stays
  // an empty list, and a null "rol" is unset. Dates are rounded down and not toward zero, so
  // 1700000000.9 becomes 1700000000 and -1.5 becomes -2. A date may also be a number written as
  // text.
  std::vector<Case> cases = {
      {"single audience",
       {{"aud", "x"}},
       [](const domain::Identity& id) { EXPECT_EQ(id.audience, domain::TextList(std::vector<std::string>{"x"})); }},
      {"empty audience list", {{"aud", Json::array()}}, [](const domain::Identity& id) { EXPECT_FALSE(id.audience); }},
      {"null roles", {{"rol", nullptr}}, [](const domain::Identity& id) { EXPECT_FALSE(id.roles); }},
      {"empty roles",
       {{"rol", Json::array()}},
       [](const domain::Identity& id) { EXPECT_EQ(id.roles, domain::Roles(std::vector<std::string>{})); }},
      {"fractional dates are truncated",
       {{"iat", 1700000000.9}, {"exp", 1700000100.5}},
       [](const domain::Identity& id) {
         EXPECT_EQ(id.issued_at->time_since_epoch(), seconds(1700000000));
         EXPECT_EQ(id.expires_at->time_since_epoch(), seconds(1700000100));
       }},
      {"negative fraction floors",
       {{"nbf", -1.5}},
       [](const domain::Identity& id) { EXPECT_EQ(id.not_before->time_since_epoch(), seconds(-2)); }},
      {"date in a text",
       {{"iat", "1700000000"}},
       [](const domain::Identity& id) { EXPECT_EQ(id.issued_at->time_since_epoch(), seconds(1700000000)); }},
      {"missing dates stay unset",
       {{"exp", nullptr}, {"nbf", nullptr}},
       [](const domain::Identity& id) {
         // Claims() sets both dates, so this also shows that null takes the place of the earlier
         // value and is no parse error.
         EXPECT_FALSE(id.expires_at);
         EXPECT_FALSE(id.not_before);
       }},
      {"unknown members are ignored",
       {{"zzz", Json::object({{"a", 1}})}},
       [](const domain::Identity& id) { EXPECT_EQ(id.subject, "agent-1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json claims = Claims();
    for (const auto& [k, v] : c.extra.items()) claims[k] = v;
    auto id = parser->Parse(Sign(Header("RS256", "k1"), claims, *key1_));
    ASSERT_TRUE(id) << id.error().Text();
    c.check(*id);
  }
}

// Both parsers must refuse the same tokens for the same inner reason and differ just in the
// prefix. The verifying one reports it as a header error even when the claims or signature are at
// fault.
TEST_F(JWTParserTest, MalformedTokensFailInBothModesWithTheirPrefixes) {
  std::string good = Sign(Header("RS256", "k1"), Claims(), *key1_);
  std::string header = good.substr(0, good.find('.'));
  // Starts with the first dot, so a new header segment can be put straight in front of it.
  std::string payload_and_sig = good.substr(good.find('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string payload = B64(Claims().dump());
  // Both helpers keep the old signature, which no longer fits. The decoding error must therefore
  // come before any signature check.
  auto with_header = [&](std::string_view h) { return B64(h) + payload_and_sig; };
  auto with_claims = [&](std::string_view c) { return header + "." + B64(c) + "." + sig; };
  // 200000 nested arrays could exhaust the stack of a parser that recurses per level; the expected
  // result is an ordinary decoding error.
  std::string deep(200000, '[');
  struct Case {
    const char* name;
    std::string token;
    const char* detail;  // part of the inner error
  };
  // In the "standard alphabet" case replace(0, 0, "+") removes nothing and inserts a plus in
  // front; base64url uses "-" in its place. The "iat too large" number does not fit in 64 bits,
  // and the range check must catch it before any conversion to a time.
  std::vector<Case> cases = {
      {"empty", "", "invalid number of segments"},
      {"two segments", "abc.def", "invalid number of segments"},
      {"four segments", good + ".x", "invalid number of segments"},
      {"header not base64url", "@@@" + payload_and_sig, "could not base64 decode header"},
      {"padded header", header + "=" + payload_and_sig, "could not base64 decode header"},
      {"standard alphabet", with_header("{\"alg\":\"RS256\",\"x\":\"\xfb\xff\"}").replace(0, 0, "+"),
       "could not base64 decode header"},
      {"header not JSON", with_header("{alg"), "could not JSON decode header"},
      {"header an array", with_header("[1,2]"), "expected a JSON object, got array"},
      {"header a string", with_header("\"RS256\""), "expected a JSON object, got string"},
      {"header deeply nested", with_header(deep), "could not JSON decode header"},
      {"claims not JSON", with_claims("not json"), "could not JSON decode claims"},
      {"claims null", with_claims("null"), "expected a JSON object, got null"},
      {"exp a word", with_claims(R"({"exp":"soon"})"), "claim \"exp\": expected numeric date"},
      {"exp out of range", with_claims(R"({"exp":1e300})"), "numeric date out of range"},
      {"iat too large", with_claims(R"({"iat":99999999999999999999})"), "numeric date out of range"},
      {"rol a text", with_claims(R"({"rol":"admin"})"), "claim \"rol\": expected array of strings"},
      {"kvl of numbers", with_claims(R"({"kvl":[1]})"), "claim \"kvl\""},
      {"aud a number", with_claims(R"({"aud":5})"), "claim \"aud\""},
      {"aud with null", with_claims(R"({"aud":["a",null]})"), "claim \"aud\""},
      {"sub a number", with_claims(R"({"sub":5})"), "claim \"sub\": expected string"},
      {"no alg", with_header(R"({"typ":"JWT"})"), "signing method (alg) is unavailable"},
      {"alg a number", with_header(R"({"alg":256})"), "signing method (alg) is unavailable"},
      {"alg unknown", with_header(R"({"alg":"XX256"})"), "signing method (alg) is unavailable"},
      {"signature not base64url", header + "." + payload + ".a=b", "could not base64 decode signature"},
  };
  auto reading = NewIdentityParser();
  auto verifying = BothKeys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reading->Parse(c.token);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("parse token (unverified): token is"));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.detail));
    auto v = verifying->Parse(c.token);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().Text(), StartsWith("error parsing token header: token is"));
    EXPECT_THAT(v.error().Text(), HasSubstr(c.detail));
  }
}

// 8 << 20 is 8388608 bytes. The first token has one claim of that size and must verify; the second
// is that many dots, or 8388609 empty segments, and must fail on the segment count.
TEST_F(JWTParserTest, HugeTokenIsReadWithoutTrouble) {
  Json claims = Claims();
  claims["app"] = std::string(8 << 20, 'a');
  std::string token = Sign(Header("RS256", "k1"), claims, *key1_);
  auto id = BothKeys()->Parse(token);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->app.size(), std::size_t{8} << 20);
  auto broken = NewIdentityParser()->Parse(std::string(8 << 20, '.'));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("invalid number of segments"));
}

// An empty modulus with exponent 0 can be built and loaded, and fails only when used to verify.
TEST_F(JWTParserTest, RawKeysThatOpenSSLRefusesFailVerificationNotTheLoad) {
  RsaPublicKey empty = RsaPublicKey::FromModulusExponent("", 0);
  auto v = empty.Verify("RS256", "a.b", "sig");
  EXPECT_FALSE(v);
  // The unusable key comes first and shares the kid, so its failure must count as a mismatch and
  // let the parser go on to key1_.
  auto parser = Verifying({JWTVerificationKey{"k1", "RS256", empty}, key1_->VerificationKey()});
  EXPECT_TRUE(parser->Parse(Sign(Header("RS256", "k1"), Claims(), *key1_)));
}

}  // namespace
}  // namespace korvel::identity
