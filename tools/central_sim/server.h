// The one port of the Central double: HTTP(S) for /api and /test, and the
// WebSocket upgrade at /messages that relays MQTT to the private broker
// (relay.cpp). Owned by main; Start/Stop from the main thread, the
// sessions run on the io_context's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "central_sim/central.h"
#include "central_sim/crypto.h"
#include "core/error.h"

namespace boost::asio {
class io_context;
}

namespace korvel::central_sim {

struct ServerConfig {
  std::string host;
  uint16_t port = 0;
  std::optional<TlsMaterial> tls;
  std::size_t max_body = 16 * 1024 * 1024;
  uint16_t broker_port = 0;
  std::string relay_password;
  std::size_t max_mqtt_packet = 1024 * 1024;
};

class Server {
 public:
  // Binds the listening socket (so the port is known before Start).
  static Result<std::unique_ptr<Server>> Create(boost::asio::io_context& io, ServerConfig config);
  ~Server();

  uint16_t Port() const;
  void Start(Central& central);
  void Stop();

 private:
  class Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::central_sim
