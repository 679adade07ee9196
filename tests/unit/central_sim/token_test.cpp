/*
 * Checks strict base64 decoding and the issuing, verifying and key rotation of tokens. The token
 * tests share one TokenAuthority, made once for the suite, so the rotation test puts the active
 * key back at its end. Time is passed to Verify as a number, which lets the limits be tested to
 * the second without waiting.
 */
#include "central_sim/token.h"

#include <gtest/gtest.h>

namespace korvel::central_sim {
namespace {

TEST(Base64Test, StrictForms) {
  // The 16 bits FB FF split into 62, 63 and 60, where the last value has two zero bits added:
  // "-_8". "9" is 61, which sets one of those bits.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlDecode("-_8").value_or(""), "\xfb\xff");
  EXPECT_FALSE(Base64UrlDecode("-_8="));  // padding is not part of base64url here
  EXPECT_FALSE(Base64UrlDecode("-_9"));   // non-zero trailing bits
  EXPECT_EQ(Base64Decode("AAE=").value_or("x"), std::string("\x00\x01", 2));
  EXPECT_FALSE(Base64Decode("AAE"));  // missing padding
  EXPECT_FALSE(Base64Decode("A*E="));
}

class TokenAuthorityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = std::move(*TokenAuthority::Create("RS256", 1024)); }
  static void TearDownTestSuite() { authority_.reset(); }

  static TokenClaims Claims(int64_t now) {
    TokenClaims c;
    c.subject = "agent-1";
    c.roles = {"korvel"};
    c.issuer = "http://127.0.0.1:1";
    c.audience = {"korvel"};
    c.issued_at = now;
    c.not_before = now;
    c.expires_at = now + 60;
    c.token_id = "jti-1";
    return c;
  }
  static inline std::unique_ptr<TokenAuthority> authority_;
};

TEST_F(TokenAuthorityTest, VerificationFaults) {
  const int64_t now = 1'800'000'000;
  std::string good = *authority_->Issue(Claims(now));
  auto tampered = good;
  // Swapping A and B keeps the text valid base64url. The last character may hold unused bits, and
  // changing it could give kMalformed instead of a bad signature.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  TokenClaims no_iat = Claims(now);
  no_iat.issued_at = 0;
  // Made the same way, this authority has the same key ids but other keys, so its token fails on
  // the signature and not with kUnknownKey.
  auto other = TokenAuthority::Create("RS256", 1024);
  ASSERT_TRUE(other);
  auto ps = TokenAuthority::Create("PS256", 1024);
  ASSERT_TRUE(ps);
  struct Case {
    const char* name;
    std::string token;
    int64_t at;
    TokenFault fault;
  };
  // The claims run for 60 seconds and the end is exclusive: now + 59 passes, now + 60 is expired.
  std::vector<Case> cases = {
      {"valid", good, now, TokenFault::kNone},
      {"last valid second", good, now + 59, TokenFault::kNone},
      {"expired at exp", good, now + 60, TokenFault::kExpired},
      {"before nbf", good, now - 1, TokenFault::kNotYetValid},
      {"tampered signature", tampered, now, TokenFault::kBadSignature},
      {"no iat", *authority_->Issue(no_iat), now, TokenFault::kMissingIssuedAt},
      {"other central's key", *(*other)->Issue(Claims(now)), now, TokenFault::kBadSignature},
      {"other algorithm", *(*ps)->Issue(Claims(now)), now, TokenFault::kBadAlgorithm},
      {"two segments", "a.b", now, TokenFault::kMalformed},
      {"not base64url", "a.b.c=", now, TokenFault::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifiedToken v = authority_->Verify(c.token, c.at);
    EXPECT_EQ(v.fault, c.fault) << v.reason;
  }
  // Signed with a real key of this authority, so that the key id alone is at fault.
  nlohmann::ordered_json header{{"alg", "RS256"}, {"kid", "nope"}};
  auto unknown = authority_->SignRaw(header, Claims(now).ToJwtPayload(), authority_->Keys()[0].key, "RS256");
  EXPECT_EQ(authority_->Verify(*unknown, now).fault, TokenFault::kUnknownKey);
}

TEST_F(TokenAuthorityTest, KeySetAndRotation) {
  auto jwks = nlohmann::json::parse(authority_->JwksJson());
  ASSERT_EQ(jwks["keys"].size(), 2u);
  EXPECT_EQ(authority_->ActiveKid(), "central-key-2");
  ASSERT_TRUE(authority_->SetActiveKid("central-key-1"));
  const int64_t now = 1'800'000'000;
  std::string token = *authority_->Issue(Claims(now));
  EXPECT_TRUE(authority_->Verify(token, now).ok());
  EXPECT_FALSE(authority_->SetActiveKid("central-key-9"));
  ASSERT_TRUE(authority_->SetActiveKid("central-key-2"));
}

}  // namespace
}  // namespace korvel::central_sim
