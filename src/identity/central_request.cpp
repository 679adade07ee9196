/*
 * Builds the authorization header that goes out with a request and the error that comes back from
 * a failed one. ResponseError works down from the most specific text in the problem details to the
 * bare status line of StatusError.
 */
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

Result<> SetBearerAuthorization(net::HttpRequest* request, std::string_view token) {
  if (request == nullptr) return Fail("request must not be nil");
  auto value = BearerAuthorizationValue(token);
  // A blank token returns here, before the headers are touched, so a value set earlier stays as it
  // was.
  if (!value) return std::unexpected(value.error());
  request->headers.Set("Authorization", *value);
  return Ok();
}

Error StatusError(const net::HttpResponse& response, std::string_view operation) {
  return Error(fmt::format("{} failed with status code {}", operation, response.Status()),
               net::ConditionForStatus(response.status_code));
}

Error ResponseError(const net::HttpResponse& response, std::string_view operation) {
  ErrorCondition condition = net::ConditionForStatus(response.status_code);
  if (response.body.empty()) return StatusError(response, operation);
  auto problem = domain::UnmarshalAPIError(response.body);
  if (!problem) return StatusError(response, operation);
  // A code takes precedence and drops the operation word: type "urn:korvel:denied" with detail "no
  // access" gives "denied: no access", and a blank detail leaves "denied".
  std::string code = domain::ErrorCodeFromType(problem->type);
  if (!code.empty()) {
    if (!domain::IsBlank(problem->detail)) return Error(fmt::format("{}: {}", code, problem->detail), condition);
    return Error(code, condition);
  }
  // Without a code the detail is tried before the title; one made of white space counts as absent.
  if (!domain::IsBlank(problem->detail)) {
    return Error(fmt::format("{} failed ({}): {}", operation, response.Status(), problem->detail), condition);
  }
  if (!domain::IsBlank(problem->title)) {
    return Error(fmt::format("{} failed ({}): {}", operation, response.Status(), problem->title), condition);
  }
  return StatusError(response, operation);
}

}  // namespace korvel::identity
