/*
 * Splits a compact JWT into its segments, decodes them and turns the payload into typed claims,
 * from which an identity can be filled. DecodeJWT leads: header and payload pass through
 * DecodeObjectSegment, then ReadClaims sends each claim to the reader for its shape. The first
 * failure is returned as an error value, so no partly filled result reaches the caller. The
 * signature is decoded but not verified here, and the dates are read but not compared with the
 * clock; a caller that needs those checks makes them itself.
 */
#include "identity/jwt.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "domain/json_util.h"

namespace korvel::identity {
namespace {

using Json = nlohmann::json;

// The RSA methods, with PKCS #1 v1.5 (RS) or PSS (PS) padding; a narrower list than the known
// methods below, which merely decide whether a token can be decoded.
constexpr std::array<std::string_view, 6> kAllowedMethods{"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
constexpr std::array<std::string_view, 14> kKnownMethods{"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                                         "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// A time point counts nanoseconds in 64 bits: about 292 years either side
// of 1970. Dates beyond that cannot be held.
constexpr double kMaxNumericDate = 9.2e9;

std::unexpected<Error> Malformed(std::string_view what) { return Fail(fmt::format("token is malformed: {}", what)); }

std::unexpected<Error> BadClaim(std::string_view key, std::string_view expected, const Json& got) {
  return Malformed(fmt::format("could not JSON decode claim \"{}\": expected {}, got {}", key, expected,
                               domain::json_util::TypeName(got)));
}

// An absent claim and a JSON null both read as empty text, so callers cannot tell them apart from
// "".
Result<std::string> ReadText(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::string();
  if (!it->is_string()) return BadClaim(key, "string", *it);
  return it->get<std::string>();
}

// "rol" and "kvl": a list of texts; a null element reads as "".
Result<domain::TextList> ReadTextList(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return domain::TextList();
  if (!it->is_array()) return BadClaim(key, "array of strings", *it);
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const Json& element : *it) {
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.push_back(element.get<std::string>());
    } else {
      // The error describes the whole claim, not the element, so ["a", 1] is reported as an array.
      return BadClaim(key, "array of strings", *it);
    }
  }
  return domain::TextList(std::move(list));
}

// "aud": one text or a list of texts; an empty list is no audience.
Result<domain::TextList> ReadAudience(const Json& payload) {
  auto it = payload.find("aud");
  if (it == payload.end() || it->is_null()) return domain::TextList();
  // A single text becomes a list of one, so that readers of the audience handle one form.
  if (it->is_string()) return domain::TextList(std::vector<std::string>{it->get<std::string>()});
  if (!it->is_array()) return BadClaim("aud", "string or array of strings", *it);
  std::vector<std::string> list;
  for (const Json& element : *it) {
    // Unlike in ReadTextList, a null element is refused here.
    if (!element.is_string()) return BadClaim("aud", "string or array of strings", *it);
    list.push_back(element.get<std::string>());
  }
  if (list.empty()) return domain::TextList();
  return domain::TextList(std::move(list));
}

// The range check comes before the cast because converting a double that does not fit an integer
// is undefined. The limit of 9.2e9 seconds is 9.2e18 nanoseconds, just under the 64-bit maximum of
// about 9.22e18. Fractions round down: 1.9 becomes 1 and -1.5 becomes -2.
Result<domain::OptionalTime> SecondsToTime(double seconds, const char* key) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxNumericDate) {
    return Malformed(fmt::format("could not JSON decode claim \"{}\": numeric date out of range", key));
  }
  auto whole = static_cast<std::int64_t>(std::floor(seconds));
  return domain::OptionalTime(domain::TimePoint(std::chrono::seconds(whole)));
}

Result<domain::OptionalTime> NumberToTime(const Json& number, const char* key) {
  // In nlohmann::json is_number_integer is also true for unsigned values, hence the second test.
  // Parsed negative integers come this way; parsed non-negative ones are held as unsigned.
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    auto v = number.get<std::int64_t>();
    if (v > static_cast<std::int64_t>(kMaxNumericDate) || v < -static_cast<std::int64_t>(kMaxNumericDate)) {
      // Infinity is passed on purpose: it fails the finite check there, which yields the one range
      // error without repeating its text.
      return SecondsToTime(std::numeric_limits<double>::infinity(), key);
    }
    return domain::OptionalTime(domain::TimePoint(std::chrono::seconds(v)));
  }
  if (number.is_number_unsigned()) {
    auto v = number.get<std::uint64_t>();
    // Compared while still unsigned; a value above the signed maximum would turn negative in the
    // cast below and slip past an upper limit.
    if (v > static_cast<std::uint64_t>(kMaxNumericDate)) {
      return SecondsToTime(std::numeric_limits<double>::infinity(), key);
    }
    return domain::OptionalTime(domain::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(v))));
  }
  return SecondsToTime(number.get<double>(), key);
}

// A numeric date: seconds since 1970 as a JSON number, or a text holding
// one (JSON readers of numbers commonly accept that form too).
Result<domain::OptionalTime> ReadNumericDate(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return domain::OptionalTime();
  if (it->is_number()) return NumberToTime(*it, key);
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // With exceptions switched off, text that is not JSON gives a discarded value. So "1700000000"
    // is accepted, while "soon" falls through to the error at the end.
    Json number = Json::parse(text, nullptr, false);
    if (!number.is_discarded() && number.is_number()) return NumberToTime(number, key);
  }
  return BadClaim(key, "numeric date", *it);
}

// Claims are read in a fixed order, so with several bad ones the error names the first in that
// order: the lists, the audience, the texts, then the dates.
Result<JWTClaims> ReadClaims(const Json& payload) {
  JWTClaims c;
  auto roles = ReadTextList(payload, "rol");
  if (!roles) return std::unexpected(roles.error());
  c.roles = std::move(*roles);
  auto korvels = ReadTextList(payload, "kvl");
  if (!korvels) return std::unexpected(korvels.error());
  c.korvels = std::move(*korvels);
  auto audience = ReadAudience(payload);
  if (!audience) return std::unexpected(audience.error());
  c.audience = std::move(*audience);
  // Each pair joins a claim name to the address of its field. The first is spelled out as
  // std::pair so that the type of the braced list can be deduced.
  for (auto [key, field] :
       {std::pair{"app", &c.app}, {"eml", &c.email}, {"iss", &c.issuer}, {"sub", &c.subject}, {"jti", &c.token_id}}) {
    auto text = ReadText(payload, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"exp", &c.expires_at}, {"nbf", &c.not_before}, {"iat", &c.issued_at}}) {
    auto date = ReadNumericDate(payload, key);
    if (!date) return std::unexpected(date.error());
    *field = *date;
  }
  return c;
}

Result<Json> DecodeObjectSegment(std::string_view segment, std::string_view what) {
  auto bytes = DecodeBase64URL(segment);
  if (!bytes) return Malformed(fmt::format("could not base64 decode {}: {}", what, bytes.error().Text()));
  auto doc = domain::json_util::Parse(*bytes, bytes->size());
  if (!doc) return Malformed(fmt::format("could not JSON decode {}: {}", what, doc.error().Text()));
  // Valid JSON such as [] or 5 is refused here, so callers can look up members by name.
  if (!doc->is_object()) {
    return Malformed(fmt::format("could not JSON decode {}: expected a JSON object, got {}", what,
                                 domain::json_util::TypeName(*doc)));
  }
  return doc;
}

}  // namespace

// The match is exact and case-sensitive: "rs256" is not allowed.
bool IsAllowedRSASigningMethod(std::string_view method) {
  for (std::string_view m : kAllowedMethods) {
    if (m == method) return true;
  }
  return false;
}

bool IsKnownSigningMethod(std::string_view method) {
  for (std::string_view m : kKnownMethods) {
    if (m == method) return true;
  }
  return false;
}

Result<DecodedJWT> DecodeJWT(std::string_view token) {
  std::size_t first = token.find('.');
  // Without a first dot the search must stop here, since npos + 1 wraps to 0 and would start again
  // at the beginning.
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots pass. In "a.b.c" they are at 1 and 3 and no third follows; "a.b" lacks the
  // second, and "a.b.c.d" has one too many.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  std::string_view header_segment = token.substr(0, first);
  // For "a.b.c" this takes 3 - 1 - 1 = 1 character from index 2, "b".
  std::string_view payload_segment = token.substr(first + 1, second - first - 1);
  std::string_view signature_segment = token.substr(second + 1);

  auto header = DecodeObjectSegment(header_segment, "header");
  if (!header) return std::unexpected(header.error());
  auto payload = DecodeObjectSegment(payload_segment, "claims");
  if (!payload) return std::unexpected(payload.error());
  auto claims = ReadClaims(*payload);
  if (!claims) return std::unexpected(claims.error());

  DecodedJWT out;
  auto alg = header->find("alg");
  // Being known is enough at this point: "HS256" and "none" decode too, and
  // IsAllowedRSASigningMethod is the separate test that excludes them. The claims were read
  // earlier, so a bad claim is reported before an unknown method.
  if (alg == header->end() || !alg->is_string() || !IsKnownSigningMethod(alg->get_ref<const std::string&>())) {
    return Fail("token is unverifiable: signing method (alg) is unavailable");
  }
  out.method = alg->get<std::string>();
  // The key identifier is optional; one that is not a text is ignored instead of failing the
  // token.
  if (auto kid = header->find("kid"); kid != header->end() && kid->is_string()) out.kid = kid->get<std::string>();

  auto signature = DecodeBase64URL(signature_segment);
  if (!signature) return Malformed("could not base64 decode signature: " + signature.error().Text());
  out.signature = std::move(*signature);
  out.claims = std::move(*claims);
  // A JWT signature covers the encoded header and payload with the dot between them, so the
  // original text is kept, "a.b" for "a.b.c"; JSON written out again could differ in its bytes.
  out.signing_input = std::string(token.substr(0, second));
  return out;
}

// Copies the claims as they are, without checks, so the identity is worth as much as the checks
// made on the token before.
domain::Identity IdentityFromClaims(const JWTClaims& claims, std::string_view token) {
  domain::Identity id;
  id.subject = claims.subject;
  id.roles = claims.roles;
  id.email = claims.email;
  id.audience = claims.audience;
  id.issuer = claims.issuer;
  id.issued_at = claims.issued_at;
  id.not_before = claims.not_before;
  id.expires_at = claims.expires_at;
  id.app = claims.app;
  id.korvels = claims.korvels;
  id.token_id = claims.token_id;
  // The full token, signature included, stays with the identity, so that it can be stored and
  // parsed again later.
  id.token_string = std::string(token);
  return id;
}

}  // namespace korvel::identity
