// The public keys Korvel Central signs its tokens with, fetched from its
// JSON Web Key Set (GET <central API>/auth/jwks) over the HTTP client the
// caller gives. Nothing is cached: every call fetches. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "domain/jwk.h"
#include "identity/rsa_public_key.h"
#include "net/http_client.h"

namespace korvel::identity {

// One usable public key of the set.
struct JWTVerificationKey {
  std::string kid;  // the key identifier ("kid")
  std::string alg;  // the method the set names ("alg"); for information only
  RsaPublicKey public_key;
};

// Returns the keys to verify with, in order; called once per verifying parse.
using JWTVerificationKeyLoader = std::function<Result<std::vector<JWTVerificationKey>>()>;

// A key-set request that gets no complete answer in this time fails, so an
// unresponsive Central cannot hang a command.
inline constexpr std::chrono::seconds kJWKSFetchTimeout{10};

// GETs the key set at url through http (a stop of ctx ends the exchange)
// and returns its RSA keys in document order. Errors: "jwksURL must not be
// empty", "get <url>: <cause>" (with the transport's condition), "jwks
// endpoint returned <status line>" (with the status's condition), "read
// jwks response: <cause>", "unmarshal jwks: <cause>", then those of
// VerificationKeysFromJWKS.
Result<std::vector<JWTVerificationKey>> FetchPublicKeysFromJWKS(const Context& ctx, const net::HttpClient& http,
                                                                std::string_view url);

// The RSA keys ("kty" exactly "RSA"; "use" and "alg" not looked at) of a
// decoded set, modulus and exponent from base64url without padding (of the
// exponent the lowest 64 bits are kept). Errors: "decode jwk modulus:
// <cause>", "decode jwk exponent: <cause>" for the first bad key, "no RSA
// key found in jwks response from <url>".
Result<std::vector<JWTVerificationKey>> VerificationKeysFromJWKS(const domain::JWKS& set, std::string_view url);

}  // namespace korvel::identity
