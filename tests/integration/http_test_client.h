// A blocking HTTP(S) client for integration tests (libcurl, one easy
// handle per call). Thread-safe: calls share nothing.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::testing {

struct HttpOptions {
  std::string bearer{};          // sets "Authorization: Bearer <bearer>"
  std::string content_type{};    // default "application/json" when a body is sent
  bool no_content_type = false;  // send a body without Content-Type
  std::string ca_file{};         // trust anchor for https
  long timeout_ms = 30000;
  std::vector<std::string> headers{};  // raw "Name: value" lines
};

struct HttpResult {
  long status = 0;
  std::string content_type{};
  std::string body{};
  // The body as JSON (null when it is not JSON).
  nlohmann::json Json() const;
};

Result<HttpResult> HttpCall(const std::string& method, const std::string& url, const std::string& body = {},
                            const HttpOptions& options = {});

}  // namespace korvel::testing
