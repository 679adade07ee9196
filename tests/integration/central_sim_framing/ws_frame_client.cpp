/*
 * A small blocking WebSocket client that exposes individual frames, so a test can check how the
 * server cut its data. Open connects and performs the HTTP upgrade, SendBinary writes one masked
 * frame, and ReadFrame parses one frame from the front of buffer_. Open and ReadFrame both fill
 * that buffer through ReadMore, so bytes received ahead of need are kept for the next call.
 * Fragments are not joined and pings are not answered; both are left to the caller.
 */
#include "integration/central_sim_framing/ws_frame_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace korvel::testing {

WsFrameClient::~WsFrameClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<WsFrameClient>> WsFrameClient::Open(const std::string& address, const std::string& path) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(ErrorCondition::kInvalidInput, "address needs host:port");
  unsigned port = 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return Fail(ErrorCondition::kInvalidInput, "not an IPv4 address: " + address);
  }
  // The object exists before the socket does, so a failing return below closes the descriptor
  // through the destructor.
  std::unique_ptr<WsFrameClient> client(new WsFrameClient());
  client->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->fd_ < 0) return Fail(Error::FromErrno(errno, "socket"));
  if (::connect(client->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(Error::FromErrno(errno, "connect " + address));
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="
                        "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; otherwise SIGPIPE could
  // end the test process.
  if (::send(client->fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Fail(Error::FromErrno(errno, "send upgrade"));
  }
  // One deadline covers the whole response head, however many reads it takes to arrive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client->buffer_.find("\r\n\r\n") == std::string::npos) {
    if (auto more = client->ReadMore(deadline); !more) return std::unexpected(more.error());
  }
  auto end = client->buffer_.find("\r\n\r\n");
  std::string head = client->buffer_.substr(0, end);
  // Removes just the head and its blank line. The server's first frames may have come in the same
  // read, and they must stay for ReadFrame.
  client->buffer_.erase(0, end + 4);
  if (!head.starts_with("HTTP/1.1 101")) return Fail(ErrorCondition::kUnavailable, "upgrade refused: " + head);
  return client;
}

Result<> WsFrameClient::SendBinary(std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x82);
  // The top bit of the second byte marks the payload as masked, and the low seven bits hold the
  // length or select a longer field. A size of 5 gives 0x85; 300 gives 0xFE 0x01 0x2C; 70000 gives
  // 0xFF and eight bytes, high byte first.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // Frames from a client must be masked. XOR with the repeating four bytes is its own inverse, so
  // the server recovers the payload with the key sent just before it.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  std::size_t sent = 0;
  // send may accept part of the frame, so the loop continues from the first unsent byte.
  while (sent < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return Fail(Error::FromErrno(errno, "send frame"));
    sent += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Success means at least one byte was appended, so callers can loop on it. A reset surfaces as the
// errno of recv, while an orderly close becomes kUnavailable; the cut test relies on seeing the
// reset.
Result<> WsFrameClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail(ErrorCondition::kDeadlineExceeded, "no data before the deadline");
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready == 0) return Fail(ErrorCondition::kDeadlineExceeded, "no data before the deadline");
  if (ready < 0) return Fail(Error::FromErrno(errno, "poll"));
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n < 0) return Fail(Error::FromErrno(errno, "recv"));
  if (n == 0) return Fail(ErrorCondition::kUnavailable, "connection closed");
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return Ok();
}

// The header is parsed afresh after each read, and nothing is removed until the frame is complete.
// A timeout thus leaves a partial frame in place for the next call.
Result<WsFrame> WsFrameClient::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (buffer_.size() >= 2) {
      auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
      std::size_t header = 2;
      std::uint64_t length = byte(1) & 0x7F;
      bool ready = true;
      // The bytes 0x82 0x7E 0x01 0x2C give header 4 and length 300, so 304 bytes are needed. Until
      // the extended field has arrived, ready is false and the marker value 126 or 127 is not
      // taken for a length.
      if (length == 126) {
        header = 4;
        ready = buffer_.size() >= header;
        if (ready) length = (std::uint64_t{byte(2)} << 8) | byte(3);
      } else if (length == 127) {
        header = 10;
        ready = buffer_.size() >= header;
        if (ready) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        }
      }
      if ((byte(1) & 0x80) != 0) return Fail(ErrorCondition::kInvalidInput, "server frame is masked");
      if (ready && buffer_.size() >= header + length) {
        WsFrame frame;
        frame.fin = (byte(0) & 0x80) != 0;
        frame.opcode = byte(0) & 0x0F;
        frame.payload = buffer_.substr(header, length);
        // Later frames from the same read stay buffered, and the next call can return one without
        // touching the socket.
        buffer_.erase(0, header + length);
        return frame;
      }
    }
    if (auto more = ReadMore(deadline); !more) return std::unexpected(more.error());
  }
}

}  // namespace korvel::testing
