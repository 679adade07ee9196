/*
 * Performs each HTTP request on a fresh libcurl handle and blocks until it ends. HttpCall builds
 * the header list, sets the options and runs the transfer, during which Collect appends every
 * received chunk to the result's body. A failed transfer becomes an error Result with method, URL
 * and curl's text. An HTTP error status such as 404 or 500 is still a successful Result, so
 * callers must check the status themselves.
 */
#include "integration/http_test_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvel::testing {
namespace {

// Must return the full byte count; libcurl aborts the transfer on a different number.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

nlohmann::json HttpResult::Json() const {
  // The false turns parse exceptions off; a discarded value is mapped to null.
  auto value = nlohmann::json::parse(body, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

Result<HttpResult> HttpCall(const std::string& method, const std::string& url, const std::string& body,
                            const HttpOptions& options) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl_easy_init failed");
  HttpResult result;
  curl_slist* headers = nullptr;
  std::string auth;
  if (!options.bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + options.bearer).c_str());
  if (!body.empty() && !options.no_content_type) {
    std::string type = options.content_type.empty() ? "application/json" : options.content_type;
    headers = curl_slist_append(headers, ("Content-Type: " + type).c_str());
  } else if (options.no_content_type || body.empty()) {
    // A name with nothing after the colon makes libcurl drop its own header. Otherwise an empty
    // POST would claim to be form data.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY libcurl would wait for a body that a HEAD answer never carries.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // An empty POST or PUT also comes here, so that it sends a length of 0. The body is not copied
  // and must outlive the transfer.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Failf("{} {}: {}", method, url, curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) result.content_type = type;
  return result;
}

}  // namespace korvel::testing
