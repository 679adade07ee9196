// Test helpers for tokens: RSA key pairs made with OpenSSL, their JWK
// form, and compact JWTs signed with any header and payload (RS*/PS* with
// the key, HS* with a fixed secret, "none" unsigned). For tests only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "identity/jwks.h"
#include "identity/rsa_public_key.h"

struct evp_pkey_st;

namespace korvel::testing {

class TestKey {
 public:
  // A new RSA key pair; 2048 bits takes a few tens of milliseconds.
  static TestKey Generate(std::string kid, int bits = 2048);

  const std::string& Kid() const { return kid_; }
  identity::RsaPublicKey PublicKey() const;
  identity::JWTVerificationKey VerificationKey() const;
  // {"kty":"RSA","use":"sig","alg":alg,"kid":kid,"n":...,"e":...}
  nlohmann::ordered_json Jwk(std::string_view alg = "RS256") const;
  std::string ModulusBytes() const;
  std::string ExponentBytes() const;
  evp_pkey_st* Native() const { return key_.get(); }

 private:
  std::string kid_;
  std::shared_ptr<evp_pkey_st> key_;
};

// A fixture with two RSA keys, kids "k1" and "k2", made once per suite
// (key generation is slow). Suite is the derived fixture, so that every
// suite has keys of its own.
template <typename Suite>
class TwoKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key1_ = new TestKey(TestKey::Generate("k1"));
    key2_ = new TestKey(TestKey::Generate("k2"));
  }
  static void TearDownTestSuite() {
    delete key1_;
    delete key2_;
  }

  static inline TestKey* key1_ = nullptr;
  static inline TestKey* key2_ = nullptr;
};

// base64url without padding
std::string B64(std::string_view bytes);

// Seconds since 1970 of now plus offset.
std::int64_t UnixNow(std::chrono::seconds offset = std::chrono::seconds(0));

// A header {"alg": alg, "typ": "JWT", "kid": kid} ("kid" left out when empty).
nlohmann::ordered_json Header(std::string_view alg, std::string_view kid);

// Claims as Central issues them: sub, rol, iss, aud, iat now-10 s,
// nbf now-10 s, exp now+1 h, jti.
nlohmann::ordered_json Claims(std::string_view subject = "agent-1", std::string_view role = "korvel");

// The compact token of header and payload, signed by the header's "alg":
// RS*/PS* with key (PSS with salt length pss_salt, -1 = digest length), HS*
// with HMAC over "secret", "none" with an empty signature.
std::string Sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload, const TestKey& key,
                 int pss_salt = -1);
// The same over raw segment texts (before base64url).
std::string SignRaw(std::string_view alg, std::string_view header_json, std::string_view payload_json,
                    const TestKey& key, int pss_salt = -1);

}  // namespace korvel::testing
