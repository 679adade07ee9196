/*
 * Turns a token string into an identity, in a mode set by whether a key loader is present. Without
 * one, the token is only decoded. With one, each parse loads the keys, decodes the token, narrows
 * the keys by kid and tries them in order until one passes the signature and time checks; the
 * issued-at rules come last. The factories at the end choose the mode.
 */
#include "identity/jwt_identity_parser.h"

#include <chrono>

#include "core/quote.h"
#include "identity/jwt.h"
#include "identity/url_resolver.h"

namespace korvel::identity {
namespace {

// The standard checks of a candidate: no leeway; a token is dead from the
// second of "exp" on and alive from the second of "nbf" on.
Result<> CheckTimes(const JWTClaims& claims, TimePoint now) {
  // With "exp" at second 100 the token passes at 99 and fails at 100. An absent date sets no
  // limit.
  if (claims.expires_at && now >= *claims.expires_at) return Fail("token has invalid claims: token is expired");
  if (claims.not_before && now < *claims.not_before) return Fail("token has invalid claims: token is not valid yet");
  return Ok();
}

// Runs once, after a candidate has passed. Unlike the other two dates, "iat" must be present; a
// token issued exactly at now passes, one issued a second later fails.
Result<> VerifyClaims(const JWTClaims& claims, TimePoint now) {
  if (claims.expires_at && now > *claims.expires_at) return Fail("claims have expired");
  if (claims.not_before && now < *claims.not_before) return Fail("claims not yet valid");
  if (!claims.issued_at) return Fail("claims missing issued at time");
  if (now < *claims.issued_at) return Fail("claims are issued in the future");
  return Ok();
}

}  // namespace

JWTIdentityParser::JWTIdentityParser(JWTVerificationKeyLoader loader, Clock clock)
    : loader_(std::move(loader)), clock_(std::move(clock)) {}

Result<domain::Identity> JWTIdentityParser::Parse(std::string_view token) const {
  if (loader_) return ParseVerified(token);
  auto decoded = DecodeJWT(token);
  if (!decoded) return FailWrap(decoded.error(), "parse token (unverified)");
  return IdentityFromClaims(decoded->claims, token);
}

Result<domain::Identity> JWTIdentityParser::ParseVerified(std::string_view token) const {
  // Keys are loaded before the token is decoded, so a loader failure is reported even for a
  // malformed token.
  auto keys = loader_();
  if (!keys) return FailWrap(keys.error(), "error loading jwt verification keys");

  auto decoded = DecodeJWT(token);
  if (!decoded) return FailWrap(decoded.error(), "error parsing token header");

  std::vector<const JWTVerificationKey*> candidates;
  for (const JWTVerificationKey& key : *keys) {
    // A token without a kid makes every loaded key a candidate. The pointers refer into keys,
    // which must stay unchanged until the loop below is done.
    if (decoded->kid.empty() || key.kid == decoded->kid) candidates.push_back(&key);
  }
  if (candidates.empty()) {
    return Fail("no verification key candidate found for kid " + QuoteForMessage(decoded->kid));
  }

  // One reading of the clock serves both time checks, so they cannot disagree about now.
  TimePoint now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::optional<Error> last;
  bool verified = false;
  for (const JWTVerificationKey* key : candidates) {
    Result<> check = Ok();
    // The method is named by the token itself, so it is held against the allowed RSA names before
    // a key is used: "HS256" or "none" never reaches Verify.
    if (!IsAllowedRSASigningMethod(decoded->method)) {
      check =
          Fail("token is unverifiable: error while executing keyfunc: unexpected signing method: " + decoded->method);
    } else if (auto sig = key->public_key.Verify(decoded->method, decoded->signing_input, decoded->signature); !sig) {
      check = FailWrap(sig.error(), "token signature is invalid");
    } else {
      check = CheckTimes(decoded->claims, now);
    }
    if (check) {
      verified = true;
      break;
    }
    last = check.error();
  }
  // last is set here: there is at least one candidate, and each failing one stores its error over
  // the previous one.
  if (!verified) return FailWrap(*last, "error parsing token");

  if (auto valid = VerifyClaims(decoded->claims, now); !valid) return FailWrap(valid.error(), "invalid token");
  return IdentityFromClaims(decoded->claims, token);
}

std::unique_ptr<IdentityParser> NewIdentityParser() { return std::make_unique<JWTIdentityParser>(); }

Result<std::unique_ptr<IdentityParser>> NewIdentityParserWithoutAudience(JWTVerificationKeyLoader key_loader,
                                                                         Clock clock) {
  // Parse takes an empty loader as the sign to skip verification, so it must be refused here.
  if (!key_loader) return Fail("keyLoader must not be nil for verified parsing");
  return std::make_unique<JWTIdentityParser>(std::move(key_loader), std::move(clock));
}

Result<std::unique_ptr<IdentityParser>> NewLocalIdentityParser(std::shared_ptr<const config::KorvelAgentConfig> config,
                                                               std::shared_ptr<const net::HttpClient> http_client) {
  if (!config) return Fail("config must not be nil");
  if (!http_client) return Fail("http client is nil");
  URLResolver resolver(std::move(config));
  // Parse takes no context, so the fetch cannot be stopped from outside;
  // its own time-out bounds it.
  return NewIdentityParserWithoutAudience([resolver, http = std::move(http_client)]() {
    return FetchPublicKeysFromJWKS(Context(), *http, resolver.URL("/auth/jwks"));
  });
}

}  // namespace korvel::identity
