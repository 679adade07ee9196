/*
 * Turns the request bodies into JSON and back. The ToJson overloads feed MarshalBody, and
 * ordered_json keeps members in the order they are inserted here. Each Unmarshal function hands
 * Decode a small reader for its own members, while Decode does the parsing, the null and object
 * checks and the error prefix for all of them.
 */
#include "domain/request_bodies.h"

#include "domain/json_util.h"

namespace korvel::domain {
namespace {

// Parses text and runs read over the object; "decode request body: " leads
// every error.
template <typename Body, typename Read>
Result<Body> Decode(std::string_view text, Read read) {
  Body body;
  auto doc = json_util::Parse(text, json_util::kMaxRecordBytes);
  Result<> r = doc ? Ok() : Result<>(std::unexpected(doc.error()));
  // JSON null skips both the object check and the reader, so the text null yields a body with
  // empty members, while [] or 5 fails in ExpectObject.
  if (r && !doc->is_null()) {
    r = json_util::ExpectObject(*doc);
    if (r) r = read(*doc, body);
  }
  if (!r) return FailWrap(r.error(), "decode request body");
  return body;
}

}  // namespace

nlohmann::ordered_json ToJson(const RegisterKorvelBody& body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!body.name.empty()) doc["name"] = body.name;
  return doc;
}

// A braced list made only of pairs led by a string becomes an object, so an empty name still gives
// {"name": ""}.
nlohmann::ordered_json ToJson(const RegisterAppBody& body) { return nlohmann::ordered_json{{"name", body.name}}; }

nlohmann::ordered_json ToJson(const RegisterAdminBody& body) {
  return nlohmann::ordered_json{{"name", body.name}, {"email", body.email}};
}

nlohmann::ordered_json ToJson(const ControllerTokenRequestBody& body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // An empty vector is written as [], so the member is present even without tokens.
  doc["korvel_presentation_tokens"] = body.korvel_presentation_tokens;
  doc["controller"] = body.controller;
  return doc;
}

Result<RegisterKorvelBody> UnmarshalRegisterKorvelBody(std::string_view text) {
  return Decode<RegisterKorvelBody>(text, [](const json_util::Json& doc, RegisterKorvelBody& body) {
    return json_util::ReadString(doc, "name", body.name);
  });
}

Result<RegisterAppBody> UnmarshalRegisterAppBody(std::string_view text) {
  return Decode<RegisterAppBody>(text, [](const json_util::Json& doc, RegisterAppBody& body) {
    return json_util::ReadString(doc, "name", body.name);
  });
}

Result<RegisterAdminBody> UnmarshalRegisterAdminBody(std::string_view text) {
  return Decode<RegisterAdminBody>(text, [](const json_util::Json& doc, RegisterAdminBody& body) -> Result<> {
    if (auto r = json_util::ReadString(doc, "name", body.name); !r) return r;
    return json_util::ReadString(doc, "email", body.email);
  });
}

Result<ControllerTokenRequestBody> UnmarshalControllerTokenRequestBody(std::string_view text) {
  return Decode<ControllerTokenRequestBody>(
      text, [](const json_util::Json& doc, ControllerTokenRequestBody& body) -> Result<> {
        // The first failing member ends the read; Decode then returns the error and drops the
        // half-filled body.
        if (auto r = json_util::ReadStringList(doc, "korvel_presentation_tokens", body.korvel_presentation_tokens);
            !r) {
          return r;
        }
        return json_util::ReadString(doc, "controller", body.controller);
      });
}

}  // namespace korvel::domain
