// The process's one HTTP(S) client (libcurl underneath) for every call the
// agent makes to Korvel Central: key set, identity endpoints, one-time
// passwords, payloads, job submission. libcurl is initialised on the first
// request, so commands that never talk to Central never pay for it.
// Thread-safe: any number of threads may call Do() at once; idle
// connections are kept in a small pool of handles and reused.
//
// TLS trusts the system CA store; SSL_CERT_FILE (and SSL_CERT_DIR), when
// set and not empty, name another bundle (and directory) instead, as
// OpenSSL does, for private Centrals and tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvel::identity {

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
  // Aborts the exchange when stop is requested (checked about once a second
  // while waiting, and whenever data moves).
  std::stop_token stop;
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
  // The process's shared client; made on first use and never destroyed, so
  // that threads still running at exit may finish their calls.
  static HttpClient& Shared();

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response; redirects are followed
  // (at most 10, http and https only). A failure before the response head
  // arrived (connection, TLS, time-out, cancellation) is an error whose text
  // reads like `Post "https://central/api/auth/korvels": <cause>`.
  Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  struct Pool;
  Pool* pool_;
};

// The RFC 9110 reason phrase of a status code ("Not Found"), or "" when the
// code has none.
std::string_view ReasonPhrase(int status_code);

}  // namespace korvel::identity
