// The WebSocket-to-broker relay of one MQTT connection. It reads every
// packet the client sends: the CONNECT is checked by Central (refusals are
// answered with a CONNACK here, accepted ones are passed to mosquitto under
// the relay account), SUBSCRIBE and PUBLISH are checked against the
// identity's own topics, refusals are answered with SUBACK/PUBACK/PUBREC
// reason codes or a DISCONNECT. Each session runs on its own strand.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "central_sim/central.h"

namespace korvel::central_sim {

struct RelayConfig {
  Central* central = nullptr;
  uint16_t broker_port = 0;
  std::string relay_password;
  std::size_t max_packet = 1024 * 1024;
};

using HttpRequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

void StartRelay(boost::beast::tcp_stream stream, HttpRequestMessage request, const RelayConfig& config);
void StartRelay(boost::beast::ssl_stream<boost::beast::tcp_stream> stream, HttpRequestMessage request,
                const RelayConfig& config);

}  // namespace korvel::central_sim
