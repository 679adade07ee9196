#include "net/curl_http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/mutex.h"
#include "core/shared_library.h"

namespace korvel::net {
namespace {

constexpr const char* kLibcurlName = "libcurl.so.4";

// Every libcurl entry point the client uses; one line per binding.
#define KORVEL_CURL_SYMBOLS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_cleanup)         \
  X(curl_easy_reset)           \
  X(curl_easy_setopt)          \
  X(curl_easy_strerror)        \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_multi_init)           \
  X(curl_multi_cleanup)        \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_perform)        \
  X(curl_multi_poll)           \
  X(curl_multi_wakeup)         \
  X(curl_multi_info_read)      \
  X(curl_multi_strerror)

KORVEL_LIBRARY_API(CurlSymbols, KORVEL_CURL_SYMBOLS);

struct CurlApi : CurlSymbols {
  std::string error;  // why the library is unusable; empty when loaded
};

// Loads and initialises libcurl once per process; the library stays loaded.
const CurlApi& Curl() {
  static const CurlApi api = [] {
    CurlApi a;
    SharedLibrary library(kLibcurlName);
    a.BindAll(library);
    if (auto failure = library.Failure()) {
      a.error = failure->Message();
      return a;
    }
    if (CURLcode code = a.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      a.error = fmt::format("initialise {}: {}", kLibcurlName, a.curl_easy_strerror(code));
    }
    return a;
  }();
  return api;
}

// The longest single wait in curl_multi_poll: a safety net only. libcurl
// shortens the wait to its own next time-out, and a stop wakes it at once
// (so a broken wake-up shows as a stop that takes seconds).
constexpr int kPollMillis = 10000;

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

struct EasyDeleter {
  void operator()(CURL* handle) const { Curl().curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { Curl().curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { Curl().curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct Exchange {
  HttpResponse response;
  std::size_t max_bytes = 0;
  bool head_complete = false;  // the blank line after the last head arrived
  bool over_limit = false;
};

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
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = TrimAscii(rest);
    std::size_t space = rest.find(' ');
    std::string_view code = rest.substr(0, space);
    int status = 0;
    for (char c : code) {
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

// The length the head announces, if it is a plain decimal number.
std::optional<std::size_t> ContentLength(const HttpHeaders& headers) {
  const std::optional<std::string> value = headers.Get("Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::size_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string& body = ex->response.body;
  if (body.size() + n > ex->max_bytes) {
    ex->over_limit = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  if (body.empty()) {
    // Room for the whole body at once: grown by doubling, a large body
    // would hold nearly twice its size while the last copy is made, and
    // keep room for up to twice its size after. An announced length over
    // the limit is not believed; the limit refuses that body anyway.
    if (auto length = ContentLength(ex->response.headers); length && *length <= ex->max_bytes) body.reserve(*length);
  }
  body.append(data, n);
  return n;
}

// Failures that can happen while the body streams in, after the head.
bool IsBodyFailure(CURLcode code) {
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

// What a failed transfer means to a caller that decides by condition. The
// stop of the caller's context is reported as CURLE_ABORTED_BY_CALLBACK (no
// callback of ours aborts otherwise).
ErrorCondition TransferCondition(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return ErrorCondition::kCancelled;
    case CURLE_OPERATION_TIMEDOUT: return ErrorCondition::kDeadlineExceeded;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrorCondition::kUnavailable;
    default: return ErrorCondition::kNone;
  }
}

// Sets options on one easy handle; the first option libcurl refuses is kept
// and every later Set does nothing, so a run of options is checked once.
class Options {
 public:
  Options(const CurlApi& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  template <typename T>
  void Set(CURLoption option, const char* name, T value) {
    if (failed_ != CURLE_OK) return;
    if (CURLcode code = curl_.curl_easy_setopt(handle_, option, value); code != CURLE_OK) {
      failed_ = code;
      name_ = name;
    }
  }

  // "set CURLOPT_X: <libcurl's reason>" for the first refused option.
  std::optional<std::string> Failure() const {
    if (failed_ == CURLE_OK) return std::nullopt;
    return fmt::format("set {}: {}", name_, curl_.curl_easy_strerror(failed_));
  }

 private:
  const CurlApi& curl_;
  CURL* handle_;
  CURLcode failed_ = CURLE_OK;
  const char* name_ = "";
};

#define KORVEL_SET_OPTION(options, option, value) (options).Set(option, #option, value)

}  // namespace

// A multi handle with its one easy handle. The multi handle keeps the
// connection cache, so the pair goes back to the pool together.
struct Transfer {
  MultiHandle multi;
  EasyHandle easy;
};

class CurlHttpClient::Pool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  // A transfer ready for new options, or nullopt when libcurl cannot make
  // one.
  std::optional<Transfer> Take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Transfer transfer = std::move(idle_.back());
        idle_.pop_back();
        return transfer;
      }
    }
    Transfer transfer{MultiHandle(Curl().curl_multi_init()), EasyHandle(Curl().curl_easy_init())};
    if (!transfer.multi || !transfer.easy) return std::nullopt;
    return transfer;
  }

  // Takes back a transfer whose easy handle left its multi handle.
  void Give(Transfer transfer) {
    // Forgets the options, which point into the finished call's frame
    // (error buffer, headers, callbacks' data); keeps the connections.
    Curl().curl_easy_reset(transfer.easy.get());
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(transfer));
  }

 private:
  Mutex mu_;
  std::vector<Transfer> idle_ KORVEL_GUARDED_BY(mu_);
};

CurlHttpClient::CurlHttpClient() : pool_(std::make_unique<Pool>()) {}

CurlHttpClient::~CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  std::string op = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  auto fail = [&op](std::string_view cause, ErrorCondition condition) { return Failf(condition, "{}: {}", op, cause); };
  if (ctx.Stopped()) return fail("context canceled", ErrorCondition::kCancelled);
  const CurlApi& curl = Curl();
  if (!curl.error.empty()) return fail(curl.error, ErrorCondition::kNone);
  std::optional<Transfer> transfer = pool_->Take();
  if (!transfer) return fail("cannot create an HTTP handle", ErrorCondition::kNone);
  CURL* easy = transfer->easy.get();
  CURLM* multi = transfer->multi.get();

  Exchange ex;
  ex.max_bytes = request.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // libcurl would add a form Content-Type to every POST and an Expect
  // header to large ones; the agent sends only what it names.
  HeaderList headers;
  auto append = [&](const std::string& line) {
    curl_slist* longer = curl.curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) return false;
    (void)headers.release();  // now owned by longer, its new head
    headers.reset(longer);
    return true;
  };
  bool listed = true;
  for (const auto& [name, value] : request.headers.Fields()) {
    listed = listed && append(fmt::format("{}: {}", name, value));
  }
  if (!request.headers.Get("Content-Type")) listed = listed && append("Content-Type:");
  listed = listed && append("Expect:");
  if (!listed) return fail("cannot build the request headers", ErrorCondition::kNone);

  Options options(curl, easy);
  KORVEL_SET_OPTION(options, CURLOPT_ERRORBUFFER, errbuf);
  KORVEL_SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
  // A stop during name resolution must not wait for the resolver thread.
  KORVEL_SET_OPTION(options, CURLOPT_QUICK_EXIT, 1L);
  KORVEL_SET_OPTION(options, CURLOPT_URL, request.url.c_str());
  KORVEL_SET_OPTION(options, CURLOPT_PROTOCOLS_STR, "http,https");
  KORVEL_SET_OPTION(options, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  KORVEL_SET_OPTION(options, CURLOPT_FOLLOWLOCATION, 1L);
  KORVEL_SET_OPTION(options, CURLOPT_MAXREDIRS, 10L);
  // Subjects such as ".." are sent as they are, not resolved as dot segments.
  KORVEL_SET_OPTION(options, CURLOPT_PATH_AS_IS, 1L);
  KORVEL_SET_OPTION(options, CURLOPT_HTTPHEADER, headers.get());
  KORVEL_SET_OPTION(options, CURLOPT_HEADERFUNCTION, OnHeader);
  KORVEL_SET_OPTION(options, CURLOPT_HEADERDATA, &ex);
  KORVEL_SET_OPTION(options, CURLOPT_WRITEFUNCTION, OnBody);
  KORVEL_SET_OPTION(options, CURLOPT_WRITEDATA, &ex);
  if (const char* ca_file = EnvValue("SSL_CERT_FILE")) KORVEL_SET_OPTION(options, CURLOPT_CAINFO, ca_file);
  if (const char* ca_dir = EnvValue("SSL_CERT_DIR")) KORVEL_SET_OPTION(options, CURLOPT_CAPATH, ca_dir);
  if (request.timeout.count() > 0) {
    KORVEL_SET_OPTION(options, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.method == "GET") {
    KORVEL_SET_OPTION(options, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    KORVEL_SET_OPTION(options, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    // Not for POST: a custom method would survive a redirect that turns
    // the POST into a GET.
    KORVEL_SET_OPTION(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    static const char kNoBody[] = "";
    const char* data = request.body ? request.body->data() : kNoBody;
    std::size_t size = request.body ? request.body->size() : 0;
    KORVEL_SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    KORVEL_SET_OPTION(options, CURLOPT_POSTFIELDS, data);
    // POSTFIELDS switches libcurl to POST; the custom method wins again.
    if (request.method != "POST") KORVEL_SET_OPTION(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (auto refused = options.Failure()) return fail(*refused, ErrorCondition::kNone);

  if (CURLMcode added = curl.curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return fail(fmt::format("start transfer: {}", curl.curl_multi_strerror(added)), ErrorCondition::kNone);
  }
  CURLcode code = CURLE_OK;
  CURLMcode multi_failure = CURLM_OK;
  {
    // A stop wakes the poll below from whichever thread requests it.
    std::stop_callback wake(ctx.StopToken(), [&curl, multi] { curl.curl_multi_wakeup(multi); });
    while (true) {
      if (ctx.Stopped()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (multi_failure = curl.curl_multi_perform(multi, &running); multi_failure != CURLM_OK) break;
      if (running == 0) {
        int queued = 0;
        code = CURLE_GOT_NOTHING;  // replaced by the result of the one transfer
        while (CURLMsg* msg = curl.curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      if (multi_failure = curl.curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); multi_failure != CURLM_OK) {
        break;
      }
    }
  }
  // Also ends an unfinished exchange and closes its connection.
  CURLMcode removed = curl.curl_multi_remove_handle(multi, easy);
  if (multi_failure == CURLM_OK && removed == CURLM_OK) pool_->Give(std::move(*transfer));
  if (multi_failure != CURLM_OK) {
    return fail(fmt::format("transfer: {}", curl.curl_multi_strerror(multi_failure)), ErrorCondition::kNone);
  }

  if (code == CURLE_OK) return std::move(ex.response);

  std::string cause;
  if (ex.over_limit) {
    cause = fmt::format("response body exceeds {} bytes", request.max_response_bytes);
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    cause = "context canceled";
  } else {
    std::string_view detail = TrimAscii(errbuf);
    cause = detail.empty() ? std::string(curl.curl_easy_strerror(code)) : std::string(detail);
  }
  ErrorCondition condition = ex.over_limit ? ErrorCondition::kNone : TransferCondition(code);
  bool redirect_pending = ex.response.status_code >= 300 && ex.response.status_code <= 399 &&
                          ex.response.headers.Get("Location").has_value();
  if (ex.head_complete && ex.response.status_code >= 200 && !redirect_pending && IsBodyFailure(code)) {
    ex.response.body_error = Error(cause, condition);
    return std::move(ex.response);
  }
  return fail(cause, condition);
}

}  // namespace korvel::net
