// Problem details (RFC 9457) as Korvel Central answers failed calls, media
// type "application/problem+json". A plain value; safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::domain {

inline constexpr char kProblemContentType[] = "application/problem+json";
// The prefix of the system's own problem types.
inline constexpr char kKorvelTypePrefix[] = "urn:korvel:";

struct APIError {
  std::string type;         // problem type URI, e.g. "urn:korvel:payload.not_found"
  std::string title;        // short summary, e.g. "Not Found"
  std::int64_t status = 0;  // HTTP status code
  std::string detail;       // explanation of this occurrence
  std::string instance;     // this occurrence, e.g. the request URL

  // The text of the problem: the detail alone.
  const std::string& Error() const { return detail; }
  std::int64_t GetStatus() const { return status; }
  // Always "application/problem+json", whatever the body.
  static std::string_view ContentType() { return kProblemContentType; }
  // Sets instance (trimmed) unless the current one is non-blank.
  void SetErrorInstance(std::string_view new_instance);

  friend bool operator==(const APIError&, const APIError&) = default;
};

// The dotted code of a "urn:korvel:" problem type with surrounding white
// space removed, or "" for any other type.
std::string ErrorCodeFromType(std::string_view type);

// JSON form: every member left out when empty or zero.
nlohmann::ordered_json ToJson(const APIError& error);
std::string MarshalAPIError(const APIError& error);
Result<APIError> APIErrorFromJson(const nlohmann::json& doc);
Result<APIError> UnmarshalAPIError(std::string_view text);

}  // namespace korvel::domain
