// A small HTTP proxy on a loopback port for tests of proxied connections:
// CONNECT tunnels (what TLS and WebSocket clients ask for) and plain
// requests in absolute form (what libcurl sends for http:// URLs), each
// relayed to a loopback target only. It can refuse every request with a
// status, or ask for one Proxy-Authorization value. Records what it was
// asked for. Every connection runs on a thread the proxy owns; the
// destructor stops and joins them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

struct ConnectProxyOptions {
  // Non-zero: every request is answered with this status and closed.
  int refuse_status = 0;
  // Non-zero: CONNECT requests are answered with this status and closed,
  // plain requests are still relayed (a proxy that forbids tunnels).
  int refuse_connect_status = 0;
  // Non-empty: requests without exactly this Proxy-Authorization value are
  // answered 407.
  std::string required_authorization{};
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // "CONNECT host:port" or "GET host:port" (the method and target
  // authority), in arrival order, refused ones included.
  std::vector<std::string> Requests() const;
  // Waits until at least n requests arrived; false at the timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Every Proxy-Authorization value received.
  std::vector<std::string> Authorizations() const;

 private:
  void Serve(std::stop_token stop);
  void Handle(int client, std::stop_token stop);

  ConnectProxyOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
  std::vector<std::jthread> connections_;
  std::jthread thread_;
};

}  // namespace korvel::testing
