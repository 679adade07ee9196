// One MQTT 5 connection over WebSocket (ws:// or wss://, subprotocol
// "mqtt"): CONNECT with clean start and no session, PUBLISH QoS 0 and 1
// both ways, SUBSCRIBE/UNSUBSCRIBE, keep-alive, DISCONNECT both ways.
//
// A Client is one connection: it connects once and, once lost or closed,
// stays closed; a reconnect makes a new Client, so nothing of one
// connection's state reaches the next. Reconnect policy, back-off and
// credentials belong to the caller.
//
// Threads: the client owns one I/O thread (started by Connect, joined by
// Disconnect or the destructor) that runs the network, the timers and every
// handler. All methods may be called from any thread; the blocking ones
// (Connect, Publish, Subscribe, Unsubscribe, Disconnect) must not be called
// from a handler, and a Client must not be destroyed from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "messaging/mqtt/codec.h"
#include "messaging/mqtt/logger.h"
#include "messaging/mqtt/proxy.h"

namespace korvel::mqtt {

struct Message {
  std::string topic{};
  std::string payload{};
  uint8_t qos = 0;
  bool retain = false;
};

// A DISCONNECT the server sent.
struct ServerDisconnect {
  uint8_t reason_code = 0;
  std::string reason_string{};
  bool has_properties = false;
};

// A CONNACK that refused the connection.
struct ConnectRefusal {
  uint8_t reason_code = 0;
  std::string reason_string{};
};

// Called on the I/O thread, one at a time. A handler that blocks holds up
// the connection (keep-alive included), so hand work to another thread.
struct ClientHandlers {
  // Every incoming PUBLISH in arrival order; a QoS 1 message is acknowledged
  // once this returns.
  std::function<void(const Message&)> on_message{};
  // The server's DISCONNECT, before on_connection_lost.
  std::function<void(const ServerDisconnect&)> on_server_disconnect{};
  // Once, when an established connection ends other than by Disconnect:
  // unavailable (reset, closed, server DISCONNECT, protocol violation),
  // deadline exceeded (keep-alive), unauthenticated (server DISCONNECT
  // 0x86/0x87).
  std::function<void(const Error&)> on_connection_lost{};
};

struct ClientOptions {
  // ws://host[:port]/path or wss://host[:port]/path.
  std::string url{};
  std::string client_id{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::chrono::seconds keep_alive{20};
  // Announced in CONNECT; a larger incoming packet ends the connection
  // with DISCONNECT 0x95 and is never buffered whole.
  uint32_t maximum_packet_size = 8 * 1024 * 1024;
  // Socket, TLS, upgrade and CONNACK together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // How long Disconnect waits for the server's side of the close.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // wss: a PEM file of trusted CAs in addition to the default trust (the
  // system store, or SSL_CERT_FILE / SSL_CERT_DIR when set).
  std::string ca_file{};
  // An HTTP proxy URL to tunnel through ("" for none); nullopt: chosen from
  // the environment as libcurl does (see proxy.h).
  std::optional<std::string> proxy{};
  std::shared_ptr<Logger> logger{};
  ClientHandlers handlers{};
};

class Client {
 public:
  // Checks the options (URL, client identifier); no I/O.
  static Result<std::unique_ptr<Client>> New(ClientOptions options);
  ~Client();  // Disconnect(), then the I/O thread is joined.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials, upgrades to WebSocket, sends CONNECT and waits for the CONNACK,
  // at most connect_timeout, or until ctx stops. Once per Client. Errors:
  // unavailable (DNS, refused, reset, TLS, upgrade refused, CONNACK refusals
  // other than below), unauthenticated (upgrade 401, CONNACK 0x86 or 0x87,
  // see Refusal()), forbidden (upgrade 403), deadline exceeded, cancelled,
  // conflict (called twice).
  Result<> Connect(const Context& ctx = {});
  // The refusing CONNACK of a failed Connect.
  std::optional<ConnectRefusal> Refusal() const;
  // The accepted CONNACK (receive maximum, maximum packet size, ...).
  std::optional<Connack> Accepted() const;
  bool IsConnected() const;
  const std::string& ClientId() const;

  // The reason code of the PUBACK (0x00 or 0x10) for QoS 1, 0x00 for QoS 0
  // once written. A PUBACK of 0x80 or more fails: forbidden (0x87),
  // invalid input (topic name invalid, packet too large, payload format
  // invalid), else unavailable. Also fails: invalid input (topic, QoS, size
  // over the server's maximum), unavailable (not connected or lost before the
  // acknowledgement), cancelled. QoS 1 publications beyond the server's
  // receive maximum wait their turn in order.
  using PublishDone = std::function<void(Result<uint8_t>)>;
  void PublishAsync(std::string topic, std::string payload, uint8_t qos, bool retain, PublishDone done);
  Result<uint8_t> Publish(std::string topic, std::string payload, uint8_t qos, bool retain, const Context& ctx = {});

  // One reason code per filter, in order (granted QoS, or 0x80 and above
  // for a refusal). Asked-for QoS above 1 is asked for as 1.
  using AckDone = std::function<void(Result<std::vector<uint8_t>>)>;
  void SubscribeAsync(std::vector<SubscribeRequest> requests, AckDone done);
  Result<std::vector<uint8_t>> Subscribe(std::vector<SubscribeRequest> requests, const Context& ctx = {});
  void UnsubscribeAsync(std::vector<std::string> filters, AckDone done);
  Result<std::vector<uint8_t>> Unsubscribe(std::vector<std::string> filters, const Context& ctx = {});

  // Sends DISCONNECT with this reason code (when connected), closes the
  // WebSocket, waits at most close_timeout for the server's close, then
  // drops the socket and joins the I/O thread. Pending operations fail with
  // cancelled. Idempotent; never hangs. Errors, reported once to the call
  // that closed: kDeadlineExceeded when the server's close did not come
  // within close_timeout, kUnavailable when the DISCONNECT could not be
  // written. Ok when there was no connection to close, and from a handler
  // (the close is then only started).
  Result<> Disconnect(uint8_t reason_code = reason::kNormalDisconnection, std::string reason_string = {});

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The condition a reason code of a refusing CONNACK or a server DISCONNECT
// stands for: unauthenticated for 0x86 and 0x87, else unavailable.
ErrorCondition ConditionOfRefusal(uint8_t reason_code);

}  // namespace korvel::mqtt
