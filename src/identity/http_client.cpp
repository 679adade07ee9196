/*
 * Carries out one HTTP exchange per Do() call on a borrowed libcurl easy handle and turns the
 * outcome into a response or an error. While the transfer runs, libcurl calls OnHeader, OnBody and
 * OnProgress, which share one Exchange on Do()'s stack; what they recorded decides whether a
 * failure is a plain error or a response with body_error. The idle handles in Pool, guarded by its
 * mutex, are shared by concurrent calls. Do() must check Curl().error before it takes a handle.
 */
#include "identity/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/shared_library.h"

namespace korvel::identity {
namespace {

// libcurl, loaded on first use: linked directly, its chain of libraries
// (Kerberos, LDAP, SSH, GnuTLS ...) costs every start of the agent about
// 16 ms, also for the commands that never talk to Central.
constexpr const char* kLibcurlName = "libcurl.so.4";

// Typed from curl's own header, so calls through the pointers are still checked by the compiler.
// Use them only when error is empty: after a failed load some may be null.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why the library is unusable; empty when loaded
};

// Loads and initialises libcurl once per process; the library stays loaded.
const CurlApi& Curl() {
  // The initialiser runs once, and threads that arrive meanwhile wait for it. A failure is kept
  // too: later requests fail with the same text, without another attempt to load.
  static const CurlApi api = [] {
    CurlApi a;
    SharedLibrary library(kLibcurlName);
    library.Bind("curl_global_init", a.global_init);
    library.Bind("curl_easy_init", a.easy_init);
    library.Bind("curl_easy_cleanup", a.easy_cleanup);
    library.Bind("curl_easy_reset", a.easy_reset);
    library.Bind("curl_easy_setopt", a.easy_setopt);
    library.Bind("curl_easy_perform", a.easy_perform);
    library.Bind("curl_easy_strerror", a.easy_strerror);
    library.Bind("curl_slist_append", a.slist_append);
    library.Bind("curl_slist_free_all", a.slist_free_all);
    if (auto failure = library.Failure()) {
      a.error = failure->Message();
      return a;
    }
    if (CURLcode code = a.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      a.error = fmt::format("initialise {}: {}", kLibcurlName, a.easy_strerror(code));
    }
    return a;
  }();
  return api;
}

// std::equal with four iterators is false when the lengths differ. The casts matter because
// std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Get", "Post", "Delete": the method as the error texts of Go's client
// show it, which operators know from the original agent's messages.
std::string MethodWord(std::string_view method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    word += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return word;
}

// A value of the environment, or nullptr when unset or empty.
const char* EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct Exchange {
  HttpResponse response;
  std::size_t max_bytes = 0;
  bool head_complete = false;  // the blank line after the last head arrived
  bool over_limit = false;
  const std::stop_token* stop = nullptr;
};

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included. Each path must return n, as another value makes libcurl abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head (redirect, 100 Continue or the final answer) starts over.
    ex->response.headers = HttpHeaders();
    ex->response.reason.clear();
    ex->response.status_code = 0;
    ex->head_complete = false;
    // Without a space find() gives npos, and std::min turns that into the line's length, so the
    // rest is empty and substr does not throw. "HTTP/1.1 404 Not Found" leaves "404 Not Found";
    // "HTTP/2 404" leaves "404", and the phrase then comes from ReasonPhrase.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = TrimAscii(rest);
    std::size_t space = rest.find(' ');
    std::string_view code = rest.substr(0, space);
    int status = 0;
    for (char c : code) {
      // The bound is tested before the next digit is added, so status cannot overflow: for "20000"
      // it is 2000 when the fifth digit comes, and the result is 0, as for a code with a
      // non-digit.
      if (c < '0' || c > '9' || status > 999) {
        status = 0;
        break;
      }
      status = status * 10 + (c - '0');
    }
    ex->response.status_code = status;
    if (space != std::string_view::npos) ex->response.reason = std::string(TrimAscii(rest.substr(space + 1)));
    if (ex->response.reason.empty()) ex->response.reason = std::string(ReasonPhrase(status));
    return n;
  }
  std::string_view trimmed = TrimAscii(line);
  if (trimmed.empty()) {
    ex->head_complete = true;
    return n;
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.Add(TrimAscii(trimmed.substr(0, colon)), TrimAscii(trimmed.substr(colon + 1)));
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  // A body of exactly max_bytes still passes. With a limit of 10 and 8 bytes held, a chunk of 3 is
  // refused whole and body keeps its 8 bytes. over_limit lets Do() tell this apart from other
  // write errors.
  if (ex->response.body.size() + n > ex->max_bytes) {
    ex->over_limit = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  ex->response.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->stop != nullptr && ex->stop->stop_requested() ? 1 : 0;
}

// Failures that can happen while the body streams in, after the head.
bool IsBodyFailure(CURLcode code) {
  // Several of these codes, a time-out for one, can also occur before a head has arrived, so the
  // code alone proves nothing; Do() combines it with head_complete and the status.
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED: return true;
    default: return false;
  }
}

}  // namespace

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFold(field.first, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpResponse::Status() const {
  if (reason.empty()) return std::to_string(status_code);
  return fmt::format("{} {}", status_code, reason);
}

// Idle easy handles kept for reuse, since a handle carries its open connections with it. An easy
// handle must not be used by two threads at once, so Take() removes it from the list until Give()
// brings it back.
struct HttpClient::Pool {
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<CURL*> idle;

  // Returns the handle given back last, or a new one, which is null when libcurl cannot create it.
  // The reset also drops pointers into the earlier Do() call, whose locals are gone.
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        Curl().easy_reset(handle);  // keeps the handle's open connections
        return handle;
      }
    }
    return Curl().easy_init();
  }

  // With 8 handles idle, a ninth is cleaned up, which closes its connections. That happens after
  // the lock is released, so other requests need not wait.
  void Give(CURL* handle) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(handle);
        return;
      }
    }
    Curl().easy_cleanup(handle);
  }
};

HttpClient& HttpClient::Shared() {
  static HttpClient* shared = new HttpClient();
  return *shared;
}

HttpClient::HttpClient() : pool_(new Pool()) {}

// Takes no lock, so no Do() may still be running on this client. With no idle handles, Curl() is
// not called and libcurl is not loaded.
HttpClient::~HttpClient() {
  for (CURL* handle : pool_->idle) Curl().easy_cleanup(handle);
  delete pool_;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  std::string op = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  const CurlApi& curl = Curl();
  if (!curl.error.empty()) return Failf("{}: {}", op, curl.error);
  CURL* handle = pool_->Take();
  if (handle == nullptr) return Failf("{}: cannot create an HTTP handle", op);

  Exchange ex;
  ex.max_bytes = request.max_response_bytes;
  ex.stop = &request.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers.Fields()) {
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    list = curl.slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  // libcurl would add a form Content-Type to every POST and an Expect
  // header to large ones; the agent sends only what it names.
  if (!has_content_type) list = curl.slist_append(list, "Content-Type:");
  list = curl.slist_append(list, "Expect:");
  // libcurl keeps the pointer to the list without copying it, so the list must live until the
  // transfer is done; the guard frees it when Do() returns, on each path.
  std::unique_ptr<curl_slist, decltype(curl.slist_free_all)> list_guard(list, curl.slist_free_all);

  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Subjects such as ".." are sent as they are, not resolved as dot segments.
  curl.easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  if (const char* ca_file = EnvValue("SSL_CERT_FILE")) curl.easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  if (const char* ca_dir = EnvValue("SSL_CERT_DIR")) curl.easy_setopt(handle, CURLOPT_CAPATH, ca_dir);
  if (request.timeout.count() > 0) {
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.stop.stop_possible()) {
    curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
  }

  if (request.method == "GET") {
    curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl.easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    // Not for POST: a custom method would survive a redirect that turns
    // the POST into a GET.
    curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    // For a POST without a body the pointer must not be null, or libcurl would fetch the body from
    // its read callback.
    static const char kNoBody[] = "";
    const char* data = request.body ? request.body->data() : kNoBody;
    std::size_t size = request.body ? request.body->size() : 0;
    // With the size given, libcurl does not measure the body with strlen, so null bytes in it are
    // sent too. The data is not copied but read straight from request during easy_perform.
    curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl.easy_setopt(handle, CURLOPT_POSTFIELDS, data);
    // POSTFIELDS switches libcurl to POST; the custom method wins again.
    if (request.method != "POST") curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // A stop requested beforehand counts as an abort without touching the network, and shares the
  // error path of a stop during the transfer.
  CURLcode code = request.stop.stop_requested() ? CURLE_ABORTED_BY_CALLBACK : curl.easy_perform(handle);
  // From here on another thread may take the handle, so the outcome is read from the locals ex,
  // errbuf and code.
  pool_->Give(handle);

  // Error statuses such as 404 also come this way: for libcurl a complete exchange is a success
  // whatever its status.
  if (code == CURLE_OK) return std::move(ex.response);

  std::string cause;
  if (ex.over_limit) {
    cause = fmt::format("response body exceeds {} bytes", request.max_response_bytes);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    cause = "context canceled";
  } else {
    std::string_view detail = TrimAscii(errbuf);
    cause = detail.empty() ? std::string(curl.easy_strerror(code)) : std::string(detail);
  }
  // A 3xx with a Location is a stop on the way, not the answer. If a 302 arrives and the
  // connection to its target times out, ex still holds the 302's complete head; without this test
  // the caller would get that 302 as the response.
  bool redirect_pending = ex.response.status_code >= 300 && ex.response.status_code <= 399 &&
                          ex.response.headers.Get("Location").has_value();
  // A 200 that promised 10 bytes and broke off after 5 ends in CURLE_PARTIAL_FILE and is returned
  // with those 5 and body_error set. The lower bound of 200 shuts out interim heads such as 100
  // Continue.
  if (ex.head_complete && ex.response.status_code >= 200 && !redirect_pending && IsBodyFailure(code)) {
    ex.response.body_error = Error(cause);
    return std::move(ex.response);
  }
  return Failf("{}: {}", op, cause);
}

std::string_view ReasonPhrase(int status_code) {
  // The views point at string literals and so never dangle. An unlisted code such as 599 gives "",
  // which OnHeader stores as the reason, and Status() then prints the number alone.
  switch (status_code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace korvel::identity
