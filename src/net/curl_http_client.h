// The HttpClient over libcurl. libcurl is loaded (dlopen) and initialised on
// the first request of the process, so commands that never talk to Central
// never pay for it. Each exchange runs on a multi handle and waits in
// curl_multi_poll, which a stop of the caller's context wakes at once.
// Finished handles (with their open connections) are kept in a small pool
// and reused. Thread-safe: any number of threads may call Do() at once; the
// owner destroys the client after the last call has returned.
//
// TLS trusts the system CA store; SSL_CERT_FILE (and SSL_CERT_DIR), when
// set and not empty, name another bundle (and directory) instead, as
// OpenSSL does, for private Centrals and tests.
#pragma once

#include <memory>

#include "net/http_client.h"

namespace korvel::net {

class CurlHttpClient final : public HttpClient {
 public:
  // Cheap: nothing is loaded before the first Do().
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const override;

 private:
  class Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace korvel::net
