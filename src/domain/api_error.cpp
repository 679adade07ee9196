/*
 * Maps APIError to and from JSON and applies its rules for instance and type. Writing leaves out
 * empty members and reading starts from a default APIError, so an omitted member and an empty one
 * mean the same. The text functions wrap the document functions.
 */
#include "domain/api_error.h"

#include "domain/json_util.h"
#include "domain/text.h"

namespace korvel::domain {

void APIError::SetErrorInstance(std::string_view new_instance) {
  if (TrimSpace(instance).empty()) instance = std::string(TrimSpace(new_instance));
}

std::string ErrorCodeFromType(std::string_view type) {
  std::string_view trimmed = TrimSpace(type);
  if (!trimmed.starts_with(kKorvelTypePrefix)) return "";
  // Trimmed again after the prefix, so "urn:korvel: payload.not_found" also gives
  // "payload.not_found".
  trimmed.remove_prefix(std::string_view(kKorvelTypePrefix).size());
  return std::string(TrimSpace(trimmed));
}

nlohmann::ordered_json ToJson(const APIError& error) {
  // The ordered type keeps insertion order, so members are written in the order of the lines
  // below.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!error.type.empty()) doc["type"] = error.type;
  if (!error.title.empty()) doc["title"] = error.title;
  if (error.status != 0) doc["status"] = error.status;
  if (!error.detail.empty()) doc["detail"] = error.detail;
  if (!error.instance.empty()) doc["instance"] = error.instance;
  return doc;
}

std::string MarshalAPIError(const APIError& error) { return json_util::Dump(ToJson(error)); }

Result<APIError> APIErrorFromJson(const nlohmann::json& doc) {
  APIError error;
  // A JSON null yields an empty APIError, not a failure.
  if (doc.is_null()) return error;
  if (auto r = json_util::ExpectObject(doc); !r) return std::unexpected(r.error());
  // All five reads run before the loop starts; the first failure in this order is the one
  // returned, and the partly filled error is dropped.
  for (auto r : {json_util::ReadString(doc, "type", error.type), json_util::ReadString(doc, "title", error.title),
                 json_util::ReadInt(doc, "status", error.status), json_util::ReadString(doc, "detail", error.detail),
                 json_util::ReadString(doc, "instance", error.instance)}) {
    if (!r) return std::unexpected(r.error());
  }
  return error;
}

Result<APIError> UnmarshalAPIError(std::string_view text) {
  auto doc = json_util::Parse(text, json_util::kMaxRecordBytes);
  if (!doc) return FailWrap(doc.error(), "decode problem details");
  auto error = APIErrorFromJson(*doc);
  if (!error) return FailWrap(error.error(), "decode problem details");
  return error;
}

}  // namespace korvel::domain
