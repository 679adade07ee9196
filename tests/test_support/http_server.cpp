/*
 * Serves one request per connection on a single thread: Serve accepts, and HandleConnection reads
 * the whole request, records it, runs the handler and writes the answer before Serve closes the
 * socket. The handler and the recorded requests are shared with the test under mu_. The silent
 * server has no thread at all: it only listens, and leaves clients in the kernel's queue.
 */
#include "test_support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "test_support/net.h"

namespace korvel::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The form with both end iterators makes texts of different length unequal. The casts are needed
  // because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view StandardReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other status still gets a non-empty phrase, so 418 is sent as "418 Status".
    default: return "Status";
  }
}

}  // namespace

// found tells a missing header from one sent with an empty value, as both return "".
std::string TestRequest::Header(std::string_view name, bool* found) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) {
      if (found != nullptr) *found = true;
      return value;
    }
  }
  if (found != nullptr) *found = false;
  return "";
}

bool TestRequest::HasHeader(std::string_view name) const {
  bool found = false;
  Header(name, &found);
  return found;
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // A throwing constructor never reaches the destructor, so the socket is closed by hand before
  // the throw.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Comes last, because the thread uses listen_fd_, handler_ and mu_ at once.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

TestHttpServer::~TestHttpServer() {
  // The thread must be gone before listen_fd_ is closed, as Serve still polls it. A request in
  // progress is finished first, so a slow handler delays destruction.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

// Takes effect from the next request to be recorded; one already past that point runs its own copy
// of the old handler.
void TestHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string TestHttpServer::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string TestHttpServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void TestHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TestHttpServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 20);
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are handled one after another; further clients wait in the listen queue
    // meanwhile.
    HandleConnection(fd);
    ::close(fd);
  }
}

void TestHttpServer::HandleConnection(int fd) {
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  std::size_t content_length = 0;
  // Bounds the reading of the whole request, so a client that stalls cannot hold the only server
  // thread for much longer than 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(data.data(), head_end);
        std::size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
          pos += 2;
          std::size_t end = head.find("\r\n", pos);
          // head stops before the blank line, so its last field has no line break after it and
          // runs to the end.
          std::string_view line = head.substr(pos, end == std::string_view::npos ? head.npos : end - pos);
          std::size_t colon = line.find(':');
          if (colon != std::string_view::npos && EqualFold(Trim(line.substr(0, colon)), "Content-Length")) {
            content_length = std::stoul(std::string(Trim(line.substr(colon + 1))));
          }
        }
      }
    }
    // With head_end at 60 and a Content-Length of 5, the request is complete at 60 + 4 + 5 = 69
    // bytes. Without that field the length is 0 and the blank line completes it.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) break;
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A client that leaves early gets no answer and is not recorded.
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }

  TestRequest request;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = std::string(request_line.substr(0, sp1));
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 10 - 3 - 1 = 6 characters are taken
  // from position 4.
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end;
  while (pos != std::string_view::npos && pos < head.size()) {
    pos += 2;
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? head.npos : end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    pos = end;
  }
  // Bytes beyond the declared length are dropped.
  request.body = data.substr(head_end + 4, content_length);

  Handler handler;
  {
    // The handler is copied under the lock but called outside it, so it may itself call Requests
    // or SetHandler without a deadlock. The request is recorded first and is already counted when
    // the handler runs.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  TestResponse response = handler ? handler(request) : TestResponse{404, "", "text/plain", "no handler", ""};
  // Raw bytes go out with nothing added; the close in Serve then marks their end.
  if (!response.raw.empty()) {
    SendAll(fd, response.raw);
    return;
  }
  std::string reason = response.reason.empty() ? std::string(StandardReason(response.status)) : response.reason;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason);
  if (!response.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", response.content_type);
  // The length comes from the actual body, and "close" tells the client not to reuse a connection
  // that takes a single request.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  out += response.body;
  SendAll(fd, out);
}

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes handshakes for a listening socket by itself, so clients connect although
  // accept is never called.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() { ::close(listen_fd_); }

std::string SilentServer::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string SilentServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

bool SilentServer::WaitForConnection(std::chrono::milliseconds timeout) const {
  // A listening socket reads as ready while a connection waits in its queue.
  pollfd p{listen_fd_, POLLIN, 0};
  // Nothing takes the connection out of the queue, so asking again does not use it up.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace korvel::testing
