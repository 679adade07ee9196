// The pieces every call to Korvel Central shares: the bearer
// authorization header and the translation of a failed response (problem
// details, RFC 9457) into an error with the condition of its status. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace korvel::identity {

// "Bearer " + the token without surrounding white space; a blank token
// fails with "bearer token is missing".
Result<std::string> BearerAuthorizationValue(std::string_view token);

// Sets (replaces) the "Authorization" header of request to that value. A
// null request fails with "request must not be nil".
Result<> SetBearerAuthorization(net::HttpRequest* request, std::string_view token);

// "<operation> failed with status code <status line>", with the condition
// of the status (net::ConditionForStatus): for callers that report a failed
// status by its status line alone.
Error StatusError(const net::HttpResponse& response, std::string_view operation);

// The error for a response whose status is not a success, for the
// operation word ("refresh", "remove app", "otp verify"):
// - a problem of type "urn:korvel:<code>": "<code>: <detail>" or "<code>";
// - else a detail or title: "<operation> failed (<status line>): <text>";
// - else (empty body, not JSON, nothing usable): StatusError.
// Whichever the text, the condition is the status's.
Error ResponseError(const net::HttpResponse& response, std::string_view operation);

}  // namespace korvel::identity
