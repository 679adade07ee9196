#include "identity/central_request.h"

#include <fmt/format.h>

#include "domain/api_error.h"
#include "domain/text.h"

namespace korvel::identity {

Result<std::string> BearerAuthorizationValue(std::string_view token) {
  std::string_view trimmed = domain::TrimSpace(token);
  if (trimmed.empty()) return Fail("bearer token is missing");
  return "Bearer " + std::string(trimmed);
}

Result<> SetBearerAuthorization(HttpRequest* request, std::string_view token) {
  if (request == nullptr) return Fail("request must not be nil");
  auto value = BearerAuthorizationValue(token);
  if (!value) return std::unexpected(value.error());
  request->headers.Set("Authorization", *value);
  return Ok();
}

Error ResponseError(const HttpResponse& response, std::string_view operation) {
  Error plain(fmt::format("{} failed with status code {}", operation, response.Status()));
  if (response.body.empty()) return plain;
  auto problem = domain::UnmarshalAPIError(response.body);
  if (!problem) return plain;
  std::string code = domain::ErrorCodeFromType(problem->type);
  if (!code.empty()) {
    if (!domain::IsBlank(problem->detail)) return Error(fmt::format("{}: {}", code, problem->detail));
    return Error(code);
  }
  if (!domain::IsBlank(problem->detail)) {
    return Error(fmt::format("{} failed ({}): {}", operation, response.Status(), problem->detail));
  }
  if (!domain::IsBlank(problem->title)) {
    return Error(fmt::format("{} failed ({}): {}", operation, response.Status(), problem->title));
  }
  return plain;
}

}  // namespace korvel::identity
