/*
 * Fetches a JSON Web Key Set over HTTP and turns its RSA entries into keys for verifying
 * signatures. The fetch checks transport, status and body in that order, then hands the decoded
 * set to VerificationKeysFromJWKS, which can also be used without a network.
 */
#include "identity/jwks.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/base64.h"
#include "domain/text.h"

namespace korvel::identity {

Result<std::vector<JWTVerificationKey>> FetchPublicKeysFromJWKS(const Context& ctx, const net::HttpClient& http,
                                                                std::string_view url) {
  if (domain::IsBlank(url)) return Fail("jwksURL must not be empty");
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.timeout = kJWKSFetchTimeout;
  auto response = http.Do(ctx, request);
  if (!response) return FailWrap(response.error(), fmt::format("get {}", url));
  // Stricter than a check for 200-299: a 204, for example, is an error too.
  if (response->status_code != 200) {
    return Failf(net::ConditionForStatus(response->status_code), "jwks endpoint returned {}", response->Status());
  }
  if (response->body_error) return FailWrap(*response->body_error, "read jwks response");
  auto set = domain::UnmarshalJWKS(response->body);
  if (!set) return FailWrap(set.error(), "unmarshal jwks");
  return VerificationKeysFromJWKS(*set, url);
}

Result<std::vector<JWTVerificationKey>> VerificationKeysFromJWKS(const domain::JWKS& set, std::string_view url) {
  std::vector<JWTVerificationKey> keys;
  for (const domain::JWK& jwk : set.keys) {
    // Other key types are skipped, not refused, so a mixed set still yields its RSA keys.
    if (jwk.kty != "RSA") continue;
    auto n = DecodeBase64URL(jwk.n);
    if (!n) return FailWrap(n.error(), "decode jwk modulus");
    auto e = DecodeBase64URL(jwk.e);
    if (!e) return FailWrap(e.error(), "decode jwk exponent");
    std::uint64_t exponent = 0;
    // Big-endian bytes: 01 00 01 gives 1, 256, then 65537. With 10 bytes the loop starts at index
    // 2. The unsigned char cast prevents sign extension of bytes from 0x80 up.
    std::size_t from = e->size() > 8 ? e->size() - 8 : 0;
    for (std::size_t i = from; i < e->size(); ++i) exponent = (exponent << 8) | static_cast<unsigned char>((*e)[i]);
    keys.push_back(JWTVerificationKey{jwk.kid, jwk.alg, RsaPublicKey::FromModulusExponent(*n, exponent)});
  }
  if (keys.empty()) return Failf("no RSA key found in jwks response from {}", url);
  return keys;
}

}  // namespace korvel::identity
