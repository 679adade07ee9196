/*
 * Converts key sets to and from JSON. Writing builds an object with a "keys" array and dumps it;
 * reading parses size-limited text and walks that array entry by entry. One bad entry fails the
 * whole set, and the error names its position.
 */
#include "domain/jwk.h"

#include "domain/json_util.h"

namespace korvel::domain {

nlohmann::ordered_json ToJson(const JWK& key) {
  // Each inner pair becomes a member, and ordered_json keeps them in this order.
  return nlohmann::ordered_json{{"kty", key.kty}, {"use", key.use}, {"alg", key.alg},
                                {"kid", key.kid}, {"n", key.n},     {"e", key.e}};
}

nlohmann::ordered_json ToJson(const JWKS& set) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const JWK& key : set.keys) keys.push_back(ToJson(key));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["keys"] = std::move(keys);
  return doc;
}

std::string MarshalJWKS(const JWKS& set) { return json_util::Dump(ToJson(set)); }

Result<JWKS> JWKSFromJson(const nlohmann::json& doc) {
  JWKS set;
  if (doc.is_null()) return set;
  if (auto r = json_util::ExpectObject(doc); !r) return std::unexpected(r.error());
  auto it = doc.find("keys");
  if (it == doc.end() || it->is_null()) return set;
  if (!it->is_array()) return Failf("member \"keys\": expected array, got {}", json_util::TypeName(*it));
  const auto& entries = it->get_ref<const nlohmann::json::array_t&>();
  set.keys.reserve(entries.size());
  std::size_t i = 0;
  for (const auto& entry : entries) {
    JWK key;
    // A null entry still adds an empty key, so the set has as many keys as the array has entries.
    if (!entry.is_null()) {
      Result<> r = json_util::ExpectObject(entry);
      for (auto [name, field] : {std::pair{"kty", &key.kty},
                                 {"use", &key.use},
                                 {"alg", &key.alg},
                                 {"kid", &key.kid},
                                 {"n", &key.n},
                                 {"e", &key.e}}) {
        // Once r holds an error, the remaining reads are skipped. This also covers an entry that
        // is not an object.
        if (r) r = json_util::ReadString(entry, name, *field);
      }
      // Positions count from 0, so a fault in the second entry reads "key 1: ...".
      if (!r) return FailWrap(r.error(), fmt::format("key {}", i));
    }
    set.keys.push_back(std::move(key));
    ++i;
  }
  return set;
}

Result<JWKS> UnmarshalJWKS(std::string_view text) {
  auto doc = json_util::Parse(text, json_util::kMaxRecordBytes);
  if (!doc) return FailWrap(doc.error(), "decode key set");
  auto set = JWKSFromJson(*doc);
  if (!set) return FailWrap(set.error(), "decode key set");
  return set;
}

}  // namespace korvel::domain
