// The IdentityParser over our JWT reader, in two modes. Verifying: each
// Parse loads Central's keys through the key loader (no cache), checks the
// signature with the candidates chosen by "kid", the time claims and the
// issued-at rules. Reading only: the claims are read without any check.
// Immutable; Parse may run on any number of threads at once.
#pragma once

#include <functional>
#include <memory>

#include "config/app_config.h"
#include "core/error.h"
#include "core/time_text.h"
#include "identity/identity_parser.h"
#include "identity/jwks.h"
#include "net/http_client.h"

namespace korvel::identity {

using Clock = std::function<TimePoint()>;

class JWTIdentityParser final : public IdentityParser {
 public:
  // Reading only.
  JWTIdentityParser() = default;
  // Verifying with the keys of loader (which must be set), at clock's time
  // (system time when empty).
  JWTIdentityParser(JWTVerificationKeyLoader loader, Clock clock);

  // Verifying: "error loading jwt verification keys: ...", "error parsing
  // token header: ...", "no verification key candidate found for kid
  // \"<kid>\"", "error parsing token: ..." (the last candidate's failure,
  // "unexpected signing method: <alg>" among them), "invalid token: claims
  // have expired | claims not yet valid | claims missing issued at time |
  // claims are issued in the future".
  // Reading only: "parse token (unverified): ...".
  Result<domain::Identity> Parse(std::string_view token) const override;

  bool Verifying() const { return static_cast<bool>(loader_); }

 private:
  Result<domain::Identity> ParseVerified(std::string_view token) const;

  JWTVerificationKeyLoader loader_;
  Clock clock_;
};

// The reading-only parser.
std::unique_ptr<IdentityParser> NewIdentityParser();

// A verifying parser. A null loader fails with "keyLoader must not be nil
// for verified parsing". The clock is for tests.
Result<std::unique_ptr<IdentityParser>> NewIdentityParserWithoutAudience(JWTVerificationKeyLoader key_loader,
                                                                         Clock clock = {});

// A verifying parser whose loader fetches the key set of the configured
// Central: the URL is built at every Parse from the live configuration
// (central_protocol://central_address/api/auth/jwks) and fetched through
// http_client. Checks in order: "config must not be nil", "http client is
// nil".
Result<std::unique_ptr<IdentityParser>> NewLocalIdentityParser(std::shared_ptr<const config::KorvelAgentConfig> config,
                                                               std::shared_ptr<const net::HttpClient> http_client);

}  // namespace korvel::identity
