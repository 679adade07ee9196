// The JSON bodies of the registration and access-token calls to Korvel
// Central. Plain values; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::domain {

// Registers an agent; without a name Central picks a random subject.
struct RegisterKorvelBody {
  std::string name;  // left out when empty
  friend bool operator==(const RegisterKorvelBody&, const RegisterKorvelBody&) = default;
};

// Registers an app, e.g. "configurator".
struct RegisterAppBody {
  std::string name;  // always written
  friend bool operator==(const RegisterAppBody&, const RegisterAppBody&) = default;
};

struct RegisterAdminBody {
  std::string name;
  std::string email;
  friend bool operator==(const RegisterAdminBody&, const RegisterAdminBody&) = default;
};

// Exchanges agents' presentation tokens for a controller's access token.
struct ControllerTokenRequestBody {
  std::vector<std::string> korvel_presentation_tokens;  // always written
  std::string controller;                               // unique for the app, e.g. an e-mail address
  friend bool operator==(const ControllerTokenRequestBody&, const ControllerTokenRequestBody&) = default;
};

nlohmann::ordered_json ToJson(const RegisterKorvelBody& body);
nlohmann::ordered_json ToJson(const RegisterAppBody& body);
nlohmann::ordered_json ToJson(const RegisterAdminBody& body);
nlohmann::ordered_json ToJson(const ControllerTokenRequestBody& body);

// Compact JSON text of a body.
template <typename Body>
std::string MarshalBody(const Body& body) {
  return ToJson(body).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Readers for the receiving side (Central's test double). Missing members
// stay empty; wrong member types and ill-formed JSON are errors.
Result<RegisterKorvelBody> UnmarshalRegisterKorvelBody(std::string_view text);
Result<RegisterAppBody> UnmarshalRegisterAppBody(std::string_view text);
Result<RegisterAdminBody> UnmarshalRegisterAdminBody(std::string_view text);
Result<ControllerTokenRequestBody> UnmarshalControllerTokenRequestBody(std::string_view text);

}  // namespace korvel::domain
