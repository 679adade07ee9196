// A tiny HTTP/1.1 server on a loopback port for tests of the HTTP client,
// the key-set fetch and the identity providers: one request per connection
// (the answer closes it), handled on the server's own thread by a handler
// the test sets. Records every request. Thread-safe. And a silent server,
// which takes connections and never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or "" with found
  // false.
  std::string Header(std::string_view name, bool* found = nullptr) const;
  bool HasHeader(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::string reason = "";  // empty: the standard phrase
  std::string content_type = "application/json";
  std::string body;
  // When set, these bytes are sent instead of a response built from the
  // fields above (status line, malformed or truncated answers).
  std::string raw;
};

class TestHttpServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  explicit TestHttpServer(Handler handler = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void SetHandler(Handler handler);
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  // "127.0.0.1:<port>"
  std::string Address() const;
  int Port() const { return port_; }

  std::vector<TestRequest> Requests() const;
  std::size_t RequestCount() const;
  void ClearRequests();

 private:
  void Serve(std::stop_token stop);
  void HandleConnection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<TestRequest> requests_;
  std::jthread thread_;
};

// A loopback port whose connections are taken (by the kernel, into the
// listen queue) and never answered: a Central that hangs.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  // "127.0.0.1:<port>"
  std::string Address() const;
  // True once a client has connected (and is waiting), false when none did
  // within timeout.
  bool WaitForConnection(std::chrono::milliseconds timeout) const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
};

// A handler that always answers with response.
inline TestHttpServer::Handler Always(TestResponse response) {
  return [response](const TestRequest&) { return response; };
}

}  // namespace korvel::testing
