/*
 * Issues compact tokens signed with one of two RSA keys and checks incoming ones. Create makes the
 * keys, and the constructor renders them once as the key set text. Issue turns claims into JSON
 * and passes them to SignRaw with the key that active_ points at, which SetActiveKid can move.
 * Verify goes the other way: it splits and decodes the text, reads the claims, then checks
 * algorithm, key, signature and times, and reports the first failure as a TokenFault. A time of 0
 * means an absent claim on both paths.
 */
#include "central_sim/token.h"

#include <algorithm>
#include <cmath>

namespace korvel::central_sim {
namespace {

using Json = nlohmann::json;

// An empty array passes. On failure out may hold the items read so far, so callers drop the whole
// claim set.
bool ReadStringList(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool ReadDate(const Json& value, int64_t& out) {
  if (!value.is_number()) return false;
  double d = value.get<double>();
  // The range check comes before the cast because converting a double outside int64_t is
  // undefined. Fractions round down, so 1700000000.9 becomes 1700000000.
  if (!std::isfinite(d) || d < 0 || d > 1e13) return false;
  out = static_cast<int64_t>(std::floor(d));
  return true;
}

// Reads the members this Central issues; a member of the wrong type makes
// the token malformed.
Result<TokenClaims> ReadClaims(const Json& payload) {
  if (!payload.is_object()) return Fail("payload is not a JSON object");
  TokenClaims c;
  // An absent claim passes and leaves the field empty; only a present claim of another type fails.
  // Whether a claim is required is decided later, in Verify.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = payload.find(key);
    if (it == payload.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("sub", c.subject) || !text("app", c.app) || !text("eml", c.email) || !text("iss", c.issuer) ||
      !text("jti", c.token_id)) {
    return Fail("a text claim has the wrong type");
  }
  if (auto it = payload.find("rol"); it != payload.end() && !ReadStringList(*it, c.roles))
    return Fail("rol is not a list of texts");
  if (auto it = payload.find("kvl"); it != payload.end() && !ReadStringList(*it, c.korvels))
    return Fail("kvl is not a list of texts");
  // A single text becomes a list of one, so users of the claims see one shape for both forms.
  if (auto it = payload.find("aud"); it != payload.end()) {
    if (it->is_string()) {
      c.audience.push_back(it->get<std::string>());
    } else if (!ReadStringList(*it, c.audience)) {
      return Fail("aud is neither a text nor a list of texts");
    }
  }
  // Pairs each claim name with the field it fills. A missing date leaves the field at 0, which
  // Verify reads as absent.
  for (auto [key, out] :
       {std::pair{"iat", &c.issued_at}, std::pair{"nbf", &c.not_before}, std::pair{"exp", &c.expires_at}}) {
    auto it = payload.find(key);
    if (it != payload.end() && !ReadDate(*it, *out)) return Failf("{} is not a numeric date", key);
  }
  return c;
}

}  // namespace

bool TokenClaims::HasRole(std::string_view role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// The ordered JSON type keeps members in the order they are set here. Empty optional claims and
// zero times are left out, while sub, rol, iss, aud and jti are written even when empty; aud is
// written as a list even for one entry.
nlohmann::ordered_json TokenClaims::ToJwtPayload() const {
  nlohmann::ordered_json p;
  p["sub"] = subject;
  p["rol"] = roles;
  if (!app.empty()) p["app"] = app;
  if (!korvels.empty()) p["kvl"] = korvels;
  if (!email.empty()) p["eml"] = email;
  p["iss"] = issuer;
  p["aud"] = audience;
  if (issued_at != 0) p["iat"] = issued_at;
  if (not_before != 0) p["nbf"] = not_before;
  if (expires_at != 0) p["exp"] = expires_at;
  p["jti"] = token_id;
  return p;
}

std::string_view TokenFaultName(TokenFault fault) {
  switch (fault) {
    case TokenFault::kNone: return "none";
    case TokenFault::kMalformed: return "malformed";
    case TokenFault::kUnknownKey: return "unknown_key";
    case TokenFault::kBadAlgorithm: return "bad_algorithm";
    case TokenFault::kBadSignature: return "bad_signature";
    case TokenFault::kExpired: return "expired";
    case TokenFault::kNotYetValid: return "not_yet_valid";
    case TokenFault::kMissingIssuedAt: return "missing_issued_at";
    case TokenFault::kIssuedInFuture: return "issued_in_future";
  }
  // Reached only for a value outside the enum; a new fault needs its own case above.
  return "unknown";
}

// Needs at least one key, since the last index becomes the active one. The key set is rendered
// here once because the keys do not change afterwards.
TokenAuthority::TokenAuthority(std::string alg, std::vector<Key> keys) : alg_(std::move(alg)), keys_(std::move(keys)) {
  nlohmann::ordered_json doc;
  doc["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : keys_) {
    nlohmann::ordered_json jwk;
    jwk["kty"] = "RSA";
    jwk["use"] = "sig";
    jwk["alg"] = alg_;
    jwk["kid"] = k.kid;
    jwk["n"] = Base64UrlEncode(k.key.Modulus());
    jwk["e"] = Base64UrlEncode(k.key.Exponent());
    doc["keys"].push_back(std::move(jwk));
  }
  jwks_json_ = doc.dump();
  // The newer key signs; the older one stays published for tokens it signed.
  active_ = keys_.size() - 1;
}

// The algorithm is checked before any key is generated. Both keys exist from the start and
// central-key-2 signs first, so a key change is just a SetActiveKid call.
Result<std::unique_ptr<TokenAuthority>> TokenAuthority::Create(std::string alg, int key_bits) {
  if (!IsSupportedAlgorithm(alg)) return Failf("unsupported signing algorithm {}", alg);
  std::vector<Key> keys;
  for (const char* kid : {"central-key-1", "central-key-2"}) {
    auto key = RsaKey::Generate(key_bits);
    if (!key) return FailWrap(key.error(), "create signing key");
    keys.push_back(Key{kid, std::move(*key)});
  }
  return std::unique_ptr<TokenAuthority>(new TokenAuthority(std::move(alg), std::move(keys)));
}

bool TokenAuthority::SetActiveKid(std::string_view kid) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].kid == kid) {
      active_ = i;
      return true;
    }
  }
  return false;
}

Result<std::string> TokenAuthority::SignRaw(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload,
                                            const RsaKey& key, const std::string& alg) const {
  // The signature covers the two encoded segments with the dot between them. The header is not
  // compared with key or alg, so a caller can produce a token whose header disagrees with its
  // signature.
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(payload.dump());
  auto sig = key.Sign(alg, input);
  if (!sig) return std::unexpected(sig.error());
  return input + "." + Base64UrlEncode(*sig);
}

Result<std::string> TokenAuthority::Issue(const TokenClaims& claims) const {
  // The index is loaded once, so the kid in the header and the signing key belong together even if
  // SetActiveKid runs meanwhile.
  const Key& key = keys_[active_.load()];
  nlohmann::ordered_json header;
  header["alg"] = alg_;
  header["typ"] = "JWT";
  header["kid"] = key.kid;
  return SignRaw(header, claims.ToJwtPayload(), key.key, alg_);
}

VerifiedToken TokenAuthority::Verify(std::string_view token, int64_t now) const {
  VerifiedToken v;
  auto fail = [&](TokenFault fault, std::string reason) {
    v.fault = fault;
    v.reason = std::move(reason);
    return v;
  };
  // For "aa.bb.cc" first is 2 and second is 5, so the payload is two characters from position 3. A
  // missing or a third dot makes the token malformed.
  std::size_t first = token.find('.');
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos) {
    return fail(TokenFault::kMalformed, "token is not three dot-separated segments");
  }
  auto header_raw = Base64UrlDecode(token.substr(0, first));
  auto payload_raw = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!header_raw || !payload_raw || !signature) return fail(TokenFault::kMalformed, "token segment is not base64url");
  // With exceptions turned off, bad JSON gives a discarded value, which fails the object test
  // below.
  Json header = Json::parse(*header_raw, nullptr, false);
  Json payload = Json::parse(*payload_raw, nullptr, false);
  if (!header.is_object() || !payload.is_object())
    return fail(TokenFault::kMalformed, "token header or payload is not a JSON object");
  auto claims = ReadClaims(payload);
  if (!claims) return fail(TokenFault::kMalformed, claims.error().Text());
  // Stored before the signature is checked, so a failed result can still carry claims. Callers
  // must look at ok() before relying on them.
  v.claims = std::move(*claims);

  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return fail(TokenFault::kMalformed, "token header has no alg");
  // The token's alg is only compared with the configured one and never selects how the signature
  // is verified.
  if (alg->get<std::string>() != alg_) return fail(TokenFault::kBadAlgorithm, "token is not signed with " + alg_);
  auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) return fail(TokenFault::kUnknownKey, "token header has no kid");
  const Key* key = nullptr;
  // Searches both keys, not just the active one, so tokens issued before a key switch still
  // verify.
  for (const auto& k : keys_) {
    if (k.kid == kid->get<std::string>()) key = &k;
  }
  if (key == nullptr) return fail(TokenFault::kUnknownKey, "token kid names no key of this Central");
  // Verifies the text exactly as received, because JSON written out again could differ in bytes.
  if (!key->key.Verify(alg_, token.substr(0, second), *signature)) {
    return fail(TokenFault::kBadSignature, "token signature does not verify");
  }
  const TokenClaims& c = v.claims;
  // Tested first, or a token without exp would be reported as expired. There is no leeway: with
  // exp 1000 a token fails at now 1000, while nbf or iat 1000 passes at that second.
  if (c.expires_at == 0) return fail(TokenFault::kMalformed, "token has no exp");
  if (now >= c.expires_at) return fail(TokenFault::kExpired, "token has expired");
  if (c.not_before != 0 && now < c.not_before) return fail(TokenFault::kNotYetValid, "token is not valid yet");
  if (c.issued_at == 0) return fail(TokenFault::kMissingIssuedAt, "token has no iat");
  if (now < c.issued_at) return fail(TokenFault::kIssuedInFuture, "token is issued in the future");
  if (c.subject.empty() || c.token_id.empty()) return fail(TokenFault::kMalformed, "token has no sub or jti");
  return v;
}

}  // namespace korvel::central_sim
