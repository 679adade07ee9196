// Central's token authority: two RSA signing keys published as a key set,
// issuing of compact JWS tokens with the active key, and strict verification
// (signature, kid, algorithm, exp/nbf/iat). Revocation and registration are
// checked by the caller (Central), which knows the identities.
// Thread-safe: the keys are immutable; the active key index is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "central_sim/crypto.h"
#include "core/error.h"

namespace korvel::central_sim {

struct TokenClaims {
  std::string subject;                // sub
  std::vector<std::string> roles;     // rol
  std::string app;                    // app, empty when absent
  std::vector<std::string> korvels;   // kvl, empty when absent
  std::string email;                  // eml, empty when absent
  std::string issuer;                 // iss
  std::vector<std::string> audience;  // aud
  int64_t issued_at = 0;              // iat (seconds); 0 when absent
  int64_t not_before = 0;             // nbf
  int64_t expires_at = 0;             // exp
  std::string token_id;               // jti

  bool HasRole(std::string_view role) const;
  nlohmann::ordered_json ToJwtPayload() const;
};

enum class TokenFault {
  kNone,
  kMalformed,     // not a well-formed compact JWS with the expected members
  kUnknownKey,    // kid names no key of this Central
  kBadAlgorithm,  // alg is not the one this Central signs with
  kBadSignature,
  kExpired,
  kNotYetValid,
  kMissingIssuedAt,
  kIssuedInFuture,
};

struct VerifiedToken {
  TokenFault fault = TokenFault::kNone;
  std::string reason;  // lower-case text for logs and problem details
  TokenClaims claims;  // filled when the payload could be read
  bool ok() const { return fault == TokenFault::kNone; }
};

class TokenAuthority {
 public:
  struct Key {
    std::string kid;
    RsaKey key;
  };

  // alg: "RS256" or "PS256" (any RS/PS variant works). Generates two keys.
  static Result<std::unique_ptr<TokenAuthority>> Create(std::string alg, int key_bits = 2048);

  const std::string& Algorithm() const { return alg_; }
  // The key set document ({"keys":[...]}), built once.
  const std::string& JwksJson() const { return jwks_json_; }
  const std::vector<Key>& Keys() const { return keys_; }

  std::string ActiveKid() const { return keys_[active_.load()].kid; }
  // Makes the key with this kid sign from now on; false for an unknown kid.
  bool SetActiveKid(std::string_view kid);

  Result<std::string> Issue(const TokenClaims& claims) const;
  // For test controls: any header and payload, signed with the given key.
  Result<std::string> SignRaw(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                              const RsaKey& key, const std::string& alg) const;

  // Full verification against the current time (seconds since the epoch).
  VerifiedToken Verify(std::string_view token, int64_t now) const;

 private:
  TokenAuthority(std::string alg, std::vector<Key> keys);

  std::string alg_;
  std::vector<Key> keys_;
  std::string jwks_json_;
  std::atomic<std::size_t> active_{0};
};

std::string_view TokenFaultName(TokenFault fault);

}  // namespace korvel::central_sim
