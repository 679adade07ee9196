/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads a request
 * header, records it, then refuses it or dials the target and copies bytes both ways. The request
 * lists are shared under mu_, and cv_ wakes those waiting for a request to arrive. Blocking waits
 * on sockets use short poll timeouts so that a stop request is noticed, which the destructor
 * relies on: it ends the accepting thread first and the connection threads after it.
 */
#include "test_support/connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "test_support/net.h"

namespace korvel::testing {

namespace {

// Tested only while the end of the header is still missing; one read may overshoot it by up to
// 4096 bytes.
constexpr std::size_t kHeaderLimit = 16 * 1024;

// Reads up to the end of the request header; what came after it stays in
// rest. Gives up when stop is requested or the peer goes away.
std::optional<std::string> ReadHeader(int fd, std::string& rest, const std::stop_token& stop) {
  std::string data;
  char buffer[4096];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0) return std::nullopt;
    // A poll timeout leaves revents at 0, which leads back to the stop check about every 50 ms.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
    // Searching all the data finds a blank line that was split over two reads. The 4 bytes of the
    // terminator stay with the header, so "...\r\n\r\nabc" leaves "abc" in rest.
    if (std::size_t end = data.find("\r\n\r\n"); end != std::string::npos) {
      rest = data.substr(end + 4);
      return data.substr(0, end + 4);
    }
    if (data.size() > kHeaderLimit) return std::nullopt;
  }
  return std::nullopt;
}

// Gives the first matching field, or an empty string both for a missing field and for an empty
// value. pos rests on the line break before each field, so the request line is skipped.
std::string HeaderValue(std::string_view header, std::string_view name) {
  std::size_t pos = header.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < header.size()) {
    std::size_t start = pos + 2;
    std::size_t end = header.find("\r\n", start);
    std::string_view line = header.substr(start, end - start);
    std::size_t colon = line.find(':');
    // The colon must directly follow the name; testing its position first also guarantees that the
    // line is long enough for the comparison.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

// Connects to a loopback host:port; -1 for anything else.
int Dial(const std::string& authority) {
  std::string host = authority;
  std::string port;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed.
  std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  host = authority.substr(0, colon);
  port = authority.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Compared before any lookup, so other names are never resolved.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // A name can resolve to several addresses, such as localhost to ::1 and 127.0.0.1. A failed
  // connect resets fd to -1, which keeps the loop going to the next one.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies both ways until either side closes or stop is requested.
void Relay(int a, int b, const std::stop_token& stop) {
  char buffer[16 * 1024];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      // p[1 - i] is the opposite side. The test of n comes first because a negative n must not be
      // turned into a length. End of file on one side ends both directions.
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back. If a step
  // fails, port_ remains 0 and no thread is started.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket is listening and port_ is set: clients may connect as soon as
  // the constructor returns.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

ConnectProxy::~ConnectProxy() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // The accepting thread is gone: nobody adds connections any more.
  for (auto& connection : connections_) connection.request_stop();
  // Destroying each jthread joins it. mu_ must not be held here, since a connection thread may
  // still need it to record its request. All were asked to stop beforehand, so they wind down side
  // by side.
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ConnectProxy::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

void ConnectProxy::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Each jthread passes its own stop token, so a connection ends only when its own thread is
    // asked to. Finished threads stay in the list until the proxy is destroyed.
    connections_.emplace_back([this, client](std::stop_token connection_stop) { Handle(client, connection_stop); });
  }
}

void ConnectProxy::Handle(int client, std::stop_token stop) {
  std::string rest;
  std::optional<std::string> header = ReadHeader(client, rest, stop);
  if (!header) {
    ::close(client);
    return;
  }
  std::string_view request_line = std::string_view(*header).substr(0, header->find("\r\n"));
  std::size_t space = request_line.find(' ');
  std::string method(request_line.substr(0, space));
  std::string_view target = space == std::string_view::npos ? std::string_view() : request_line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  std::string authority;
  std::string origin_path = "/";
  bool tunnel = method == "CONNECT";
  if (tunnel) {
    authority = std::string(target);
  } else if (target.starts_with("http://")) {
    std::string_view rest_of_url = target.substr(7);
    std::size_t slash = rest_of_url.find('/');
    authority = std::string(rest_of_url.substr(0, slash));
    if (slash != std::string_view::npos) origin_path = std::string(rest_of_url.substr(slash));
    if (authority.find(':') == std::string::npos) authority += ":80";
  }
  std::string authorization = HeaderValue(*header, "Proxy-Authorization");
  {
    // Recorded before any refusal, so tests can see refused requests too. Requests without
    // credentials add nothing to authorizations_, so the indexes of the two lists need not match.
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + authority);
    if (!authorization.empty()) authorizations_.push_back(authorization);
    cv_.notify_all();
  }
  // Closes client as well, so Handle must return right after calling it.
  auto answer = [&](int status, std::string_view reason) {
    SendAll(client, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
  };
  // The order decides which refusal wins: the general status, then the one for CONNECT, then the
  // 407 check.
  if (options_.refuse_status != 0) return answer(options_.refuse_status, "Refused");
  if (tunnel && options_.refuse_connect_status != 0) return answer(options_.refuse_connect_status, "Refused");
  if (!options_.required_authorization.empty() && authorization != options_.required_authorization) {
    return answer(407, "Proxy Authentication Required");
  }
  int upstream = authority.empty() ? -1 : Dial(authority);
  if (upstream < 0) return answer(502, "Bad Gateway");
  if (tunnel) {
    SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // One request per connection: the origin closes after answering.
    std::string forwarded = method + " " + origin_path + " HTTP/1.1\r\n";
    std::string_view fields = std::string_view(*header).substr(header->find("\r\n") + 2);
    std::size_t pos = 0;
    while (pos < fields.size()) {
      std::size_t end = fields.find("\r\n", pos);
      std::string_view line = fields.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      // Proxy-Authorization and its kind are meant for this proxy, not the origin. The client's
      // Connection field gives way to the "close" added below, which lets Relay end with the
      // answer.
      if (strncasecmp(line.data(), "Proxy-", 6) == 0 || strncasecmp(line.data(), "Connection:", 11) == 0) continue;
      forwarded.append(line).append("\r\n");
    }
    forwarded += "Connection: close\r\n\r\n";
    SendAll(upstream, forwarded);
  }
  // Bytes read along with the header, such as a request body or the start of a tunnel's traffic,
  // must go out before Relay copies later ones.
  if (!rest.empty()) SendAll(upstream, rest);
  Relay(client, upstream, stop);
  ::close(upstream);
  ::close(client);
}

}  // namespace korvel::testing
