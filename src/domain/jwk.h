// The JSON Web Key Set that Korvel Central publishes for verifying the
// tokens it issues (RFC 7517). Plain values; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::domain {

// One public key; every member is always written.
struct JWK {
  std::string kty;  // key type, "RSA" for the signing keys
  std::string use;  // e.g. "sig"
  std::string alg;  // e.g. "RS256"
  std::string kid;  // matched against the "kid" header of a JWT
  std::string n;    // RSA modulus, base64url without padding
  std::string e;    // RSA public exponent, base64url without padding

  friend bool operator==(const JWK&, const JWK&) = default;
};

struct JWKS {
  std::vector<JWK> keys;

  friend bool operator==(const JWKS&, const JWKS&) = default;
};

nlohmann::ordered_json ToJson(const JWK& key);
nlohmann::ordered_json ToJson(const JWKS& set);
std::string MarshalJWKS(const JWKS& set);
// A missing or null "keys" member is an empty set; members of a key that are
// missing stay empty (the key's users decide what they need).
Result<JWKS> JWKSFromJson(const nlohmann::json& doc);
Result<JWKS> UnmarshalJWKS(std::string_view text);

}  // namespace korvel::domain
