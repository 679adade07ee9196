// Our reader of JSON Web Tokens in compact JWS form (RFC 7515/7519): three
// base64url segments without padding, a header and a payload that are JSON
// objects, the claims Korvel Central puts into its tokens, and the names
// of the signing methods. Only the RSA primitives come from OpenSSL
// (rsa_public_key.h). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "domain/identity.h"

namespace korvel::identity {

// True exactly for "RS256", "RS384", "RS512", "PS256", "PS384", "PS512".
bool IsAllowedRSASigningMethod(std::string_view method);

// The JWS method names a token header may carry at all: the HMAC, RSA,
// ECDSA and EdDSA methods and "none". Tokens naming anything else are
// malformed; known but not allowed methods are refused by the verifier.
bool IsKnownSigningMethod(std::string_view method);

// The payload of a token as the token carries it.
struct JWTClaims {
  domain::Roles roles;        // "rol"
  std::string app;            // "app"
  domain::TextList korvels;   // "kvl"
  std::string email;          // "eml"
  std::string issuer;         // "iss"
  std::string subject;        // "sub"
  domain::TextList audience;  // "aud": a single text becomes a list of one
  // Numeric dates, truncated to whole seconds.
  domain::OptionalTime expires_at;  // "exp"
  domain::OptionalTime not_before;  // "nbf"
  domain::OptionalTime issued_at;   // "iat"
  std::string token_id;             // "jti"

  friend bool operator==(const JWTClaims&, const JWTClaims&) = default;
};

// A token taken apart, nothing checked but its form.
struct DecodedJWT {
  std::string method;  // header "alg"
  std::string kid;     // header "kid" when it is a text, else ""
  JWTClaims claims;
  std::string signing_input;  // the first two segments with their "."
  std::string signature;      // the decoded third segment
};

// Takes the token apart. It must be three base64url segments; the header a
// JSON object whose "alg" is a text naming a known method; the payload a
// JSON object whose claims have the types of JWTClaims (null counts as
// absent; numeric dates may be numbers or texts holding a number; a date
// that a time point cannot hold is refused). Errors start with
// "token is malformed: " or "token is unverifiable: ".
Result<DecodedJWT> DecodeJWT(std::string_view token);

// The identity the claims describe, with token as its token string.
domain::Identity IdentityFromClaims(const JWTClaims& claims, std::string_view token);

}  // namespace korvel::identity
