// A WebSocket client that shows every frame: opcode, FIN bit and payload,
// over plain TCP with blocking reads under a deadline. It never answers
// PINGs (the server does not need it) and masks what it sends, as a client
// must. For the framing tests of the Central double; not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::testing {

struct WsFrame {
  int opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;
};

class WsFrameClient {
 public:
  // Connects to host:port and upgrades GET path with the "mqtt"
  // subprotocol; fails unless the answer is 101.
  static Result<std::unique_ptr<WsFrameClient>> Open(const std::string& address, const std::string& path);
  ~WsFrameClient();

  Result<> SendBinary(std::string_view payload);
  // The next frame. A reset connection fails with the OS error (ECONNRESET),
  // an orderly end of the stream with kUnavailable "connection closed", a
  // deadline with kDeadlineExceeded.
  Result<WsFrame> ReadFrame(std::chrono::milliseconds timeout);

 private:
  WsFrameClient() = default;
  Result<> ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace korvel::testing
