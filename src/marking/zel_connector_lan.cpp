/*
 * Carries out one printer exchange over TCP: resolve and connect, write the request, then read the
 * answer as its mode demands. SendData owns the socket for the length of the call and lends its
 * descriptor to WriteAll and to the read function given to ReadResponse. Blocking happens in
 * WaitFor, apart from the name lookup, and works against fixed deadlines, so partial progress does
 * not restart the clock. Argument and connection problems go through log_once_ and are cleared by
 * the next success, while write and read failures are logged each time.
 */
#include "marking/zel_connector_lan.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "marking/marking_config.h"
#include "util/safe_fs.h"

namespace korvel::marking {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so a remainder of 0.3 ms polls for 1 ms instead of spinning with 0. A deadline that
// has passed gives 0, which makes poll check once without blocking. The cap keeps the value inside
// int.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for events on fd until deadline: true when they came, false on
// time-out.
Result<bool> WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, RemainingMs(deadline));
    if (n < 0) {
      // The next round computes the remaining time anew, so signals do not lengthen the wait.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    // poll also reports errors and hang-ups that were not asked for, so true means only that the
    // next socket call will not block; that call tells the outcome.
    return n > 0;
  }
}

// The port stays text because getaddrinfo takes it as a string.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon and strips brackets, since getaddrinfo wants the bare address:
// "[fe80::1]:9100" gives "fe80::1" and "9100". The host may come out empty, the port may not.
Result<HostPort> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return Failf("address {}: missing port", address);
  return HostPort{std::string(host), std::string(port)};
}

// Tries the resolved addresses in order and returns the first socket that connects, or else the
// last error recorded. A failed poll or a time-out ends the search at once.
Result<util::File> Connect(const std::string& address, std::chrono::nanoseconds timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Numeric addresses first: they never wait on a name server.
  hints.ai_flags = AI_NUMERICHOST;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &found);
  // A host name yields this code under AI_NUMERICHOST, so the slower name lookup runs only when
  // the text is not a numeric address.
  if (rc == EAI_NONAME) {
    hints.ai_flags = 0;
    rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  }
  if (rc != 0) return Failf("lookup {}: {}", address, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // One deadline serves all addresses and is counted from the end of the lookup.
  const auto deadline = Clock::now() + timeout;
  Error last("no address");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    util::File sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.IsOpen()) {
      last = Error::FromErrno(errno, "socket");
      continue;
    }
    if (::connect(sock.Fd(), ai->ai_addr, ai->ai_addrlen) == 0) return sock;
    // EINPROGRESS is the usual result on a non-blocking socket and means the attempt is still
    // running; other errors move on to the next address.
    if (errno != EINPROGRESS) {
      last = Error::FromErrno(errno, "dial tcp " + address);
      continue;
    }
    auto ready = WaitFor(sock.Fd(), POLLOUT, deadline);
    if (!ready) return Fail(ready.error());
    // Returns rather than continues, because the shared deadline leaves no time for further
    // addresses.
    if (!*ready) return Failf("dial tcp {}: i/o timeout", address);
    int err = 0;
    socklen_t len = sizeof(err);
    // Writability says only that the attempt has ended. SO_ERROR holds its result: 0 is connected,
    // while a refusal leads to the next address.
    if (::getsockopt(sock.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return sock;
    last = Error::FromErrno(err, "dial tcp " + address);
  }
  return Fail(last);
}

// Writes all of data before deadline; returns the bytes written and the
// error that stopped it, if any.
std::pair<std::size_t, std::optional<Error>> WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  std::size_t written = 0;
  while (written < data.size()) {
    // Sends first and polls only when the socket takes nothing. MSG_NOSIGNAL turns a broken
    // connection into an error return instead of a signal that could end the process.
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {written, Error::FromErrno(errno, "write")};
    auto ready = WaitFor(fd, POLLOUT, deadline);
    if (!ready) return {written, ready.error()};
    if (!*ready) return {written, Error("write: i/o timeout")};
  }
  // Empty data comes straight here with 0 bytes and no error. The count is what the kernel
  // accepted, not what the printer has received.
  return {written, std::nullopt};
}

}  // namespace

ZelConnectorLan::ZelConnectorLan(std::string hostname, std::chrono::nanoseconds conn_timeout,
                                 std::chrono::nanoseconds io_timeout)
    : hostname_(std::move(hostname)), conn_timeout_(conn_timeout), io_timeout_(io_timeout) {}

void ZelConnectorLan::Start(const logging::LoggerFactory& factory) {
  logger_ = factory.NewNamedLogger(MakeLoggerName("zel_connector_lan", hostname_));
}

SendDataResult ZelConnectorLan::SendData(const SendDataParams& params) {
  using logging::Level;
  if (auto valid = params.CheckResponseReadMode(); !valid) {
    log_once_.Log(logger_, Level::kError, "invalidSendDataParams", false, "invalid params for ResponseReadMode",
                  {logging::Err(valid.error())});
    return {"", kClassInvalidArgs};
  }
  log_once_.Log(logger_, Level::kInfo, "invalidSendDataParams", true, "params for ResponseReadMode are now valid");

  // An empty host name skips the lookup and takes the same once-only logging path as a failed
  // connection.
  Result<util::File> sock = hostname_.empty() ? Result<util::File>(Fail("invalid address or port for LAN connection"))
                                              : Connect(hostname_, conn_timeout_);
  if (!sock) {
    const Error err = hostname_.empty() ? sock.error() : Wrap(sock.error(), "failed to connect to lan device");
    log_once_.Log(logger_, Level::kWarn, "errorOpeningDevice", false, "Failed to open LAN connection.",
                  {logging::String("hostname", hostname_), logging::String("warning", err.Text())});
    return {"", kClassOpenFailed};
  }
  log_once_.Log(logger_, Level::kInfo, "errorOpeningDevice", true, "LAN connection opened again after error");

  const int fd = sock->Fd();
  // Writing and reading each get a full io_timeout_, so with 3 s the exchange can take about 6 s
  // after connecting.
  const auto [written, write_error] = WriteAll(fd, params.data, Clock::now() + io_timeout_);
  if (write_error) {
    logger_.Error("failed to write data to LAN device", logging::Err(*write_error),
                  logging::Int("written", static_cast<std::int64_t>(written)));
    return {"", kClassWriteFailed};
  }
  if (written < params.data.size()) {
    logger_.Error("failed to write all data to LAN device",
                  logging::Int("expected", static_cast<std::int64_t>(params.data.size())),
                  logging::Int("written", static_cast<std::int64_t>(written)));
    return {"", kClassWriteFailed};
  }

  // Borrows the descriptor, which stays valid because sock lives until SendData returns.
  const ReadFn read = [fd](std::span<char> buffer, Clock::time_point deadline) -> Result<ReadChunk> {
    for (;;) {
      auto ready = WaitFor(fd, POLLIN, deadline);
      if (!ready) return Fail(ready.error());
      if (!*ready) return ReadChunk{0, true, false};
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) return ReadChunk{static_cast<std::size_t>(n), false, false};
      // Zero bytes from a stream socket means that the peer has finished sending, which is
      // distinct from a time-out.
      if (n == 0) return ReadChunk{0, false, true};
      // Readiness can be spurious, so finding nothing to read leads back to the wait under the
      // same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Error::FromErrno(errno, "read"));
    }
  };
  auto answer = ReadResponse(logger_, "LAN", read, params.response_read_mode, params.exact_response_len, io_timeout_);
  if (!answer) {
    logger_.Error("failed to read data from LAN device", logging::Err(answer.error()));
    return {"", kClassReadFailed};
  }
  return {std::move(*answer), kClassNone};
}

}  // namespace korvel::marking
