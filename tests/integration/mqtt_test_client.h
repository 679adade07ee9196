// A blocking MQTT 5 client for integration tests, over paho.mqtt.c's async
// client (the library the agent uses) on ws:// or wss://. Every operation
// waits for its acknowledgement with a deadline and reports the broker's
// reason code. Received messages queue until WaitMessage takes them.
// Methods are called from the test thread; paho's callbacks run on its own
// threads and only touch the locked state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvel::testing {

struct MqttMessage {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retained = false;
};

struct MqttDisconnect {
  int reason_code = 0;  // from the server's DISCONNECT; -1 when the connection just ended
  std::string reason_string{};
};

struct MqttTls {
  std::string ca_file{};  // empty: the default trust (SSL_CERT_FILE, system store)
};

class MqttTestClient {
 public:
  using Ms = std::chrono::milliseconds;

  static Result<std::unique_ptr<MqttTestClient>> Create(const std::string& url, const std::string& client_id,
                                                        std::optional<MqttTls> tls = std::nullopt);
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // CONNECT with user name = password = token (or the password given):
  // 0 when accepted, else the CONNACK reason code; an error when nothing
  // was answered in time or the transport failed before any CONNACK.
  Result<int> Connect(const std::string& token, Ms timeout = Ms(10000));
  Result<int> Connect(const std::string& username, const std::string& password, Ms timeout = Ms(10000));
  // The SUBACK reason code (granted QoS, or a refusal code >= 0x80).
  Result<int> Subscribe(const std::string& filter, int qos = 1, Ms timeout = Ms(10000));
  // QoS 1: the PUBACK reason code; QoS 0: 0 once handed to the socket.
  Result<int> Publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false,
                      Ms timeout = Ms(10000));
  // QoS 1 publishes handed to paho one after the other without waiting for
  // their PUBACKs (paho keeps as many in flight as it is allowed), then every
  // PUBACK awaited; on_send(i) runs just before the i-th is handed over.
  // An error names the first publish that failed or was not acknowledged.
  Result<> PublishAll(const std::string& topic, const std::vector<std::string>& payloads,
                      const std::function<void(std::size_t)>& on_send, Ms timeout = Ms(60000));
  Result<> Disconnect(Ms timeout = Ms(10000));

  std::optional<MqttMessage> WaitMessage(Ms timeout = Ms(10000));
  // Waits until the server ends the connection.
  std::optional<MqttDisconnect> WaitDisconnected(Ms timeout = Ms(10000));
  bool IsConnected();

  struct Pending;

 private:
  MqttTestClient() = default;
  Pending* NewPending();
  Result<int> Await(Pending* pending, Ms timeout, const char* what);

  void* client_ = nullptr;  // MQTTAsync
  std::optional<MqttTls> tls_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MqttMessage> messages_;
  std::optional<MqttDisconnect> disconnected_;
  std::list<std::unique_ptr<Pending>> pendings_;

  friend struct Callbacks;
};

}  // namespace korvel::testing
