// The HTTP(S) port of the agent: requests and responses as plain records and
// HttpClient, the one operation every caller of Korvel Central (key set,
// identity endpoints, one-time passwords, payloads, job submission) receives
// at construction. CurlHttpClient (curl_http_client.h) implements it;
// tests substitute their own. Implementations are thread-safe: any number
// of threads may call Do() at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvel::net {

// Header fields in the order set; names compare case-insensitively.
class HttpHeaders {
 public:
  // Replaces every field of that name by one with this value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The first value of the field, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The largest response body read by default; a longer body is a body error,
// so a hostile server cannot make the agent allocate without bound.
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url;
  HttpHeaders headers;
  // nullopt: no body. A POST without body sends "Content-Length: 0" and no
  // Content-Type unless the headers name one.
  std::optional<std::string> body;
  // Limit for the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
};

struct HttpResponse {
  int status_code = 0;
  // The reason phrase of the status line as the server sent it, or the
  // standard phrase of the code when the server sent none (HTTP/2).
  std::string reason;
  HttpHeaders headers;
  std::string body;
  // Set when the exchange failed after the response head had arrived:
  // body then holds what was read.
  std::optional<Error> body_error;

  // The status line without the protocol: "404 Not Found"; "599" alone for
  // a code without a known phrase.
  std::string Status() const;
  bool IsSuccess() const { return status_code >= 200 && status_code <= 299; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and reads the whole response; redirects are followed
  // (at most 10, http and https only). A failure before the response head
  // arrived is an error whose text reads like
  // `Post "https://central/api/auth/korvels": <cause>`, with the condition
  // kCancelled when ctx was stopped (the exchange ends at once; the cause is
  // "context canceled"), kDeadlineExceeded when request.timeout ran out and
  // kUnavailable when the server could not be reached or dropped the
  // connection (refused, reset, name not resolved, TLS handshake cut off).
  // A status of the server is never an error here: see ConditionForStatus.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const = 0;
};

// The RFC 9110 reason phrase of a status code ("Not Found"), or "" when the
// code has none.
std::string_view ReasonPhrase(int status_code);

// What a failed status means to a caller that decides by condition: 400 and
// 422 invalid input, 401 unauthenticated, 403 forbidden, 404 not found, 409
// conflict, 429 and 5xx unavailable; kNone for any other status.
ErrorCondition ConditionForStatus(int status_code);

}  // namespace korvel::net
