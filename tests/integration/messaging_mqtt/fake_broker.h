// A scripted MQTT-over-WebSocket peer on a free loopback port, for what no
// well-behaved broker does: upgrades answered 200 or 401, a CONNACK that
// never comes, a Close never answered, silence after CONNACK, packets over
// the limit or malformed, and hostile WebSocket framing; with TLS (wss), a
// certificate of the test's choosing and a record of the server name each
// client asked for. One connection at a time; each runs the script on the
// broker's own thread, which the destructor unblocks (socket shut down) and
// joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "messaging/mqtt/client.h"

namespace korvel::testing {

// Values handed from the broker's thread to the test, awaited with a deadline.
template <typename T>
class Mailbox {
 public:
  void Put(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// What a client's handlers saw, for the test to await.
struct Observed {
  Mailbox<mqtt::Message> messages;
  Mailbox<Error> lost;
  Mailbox<mqtt::ServerDisconnect> disconnects;
};

class FakeSession;

// The server's side of wss: its certificate chain and key (PEM).
struct FakeTls {
  std::string cert_pem{};
  std::string key_pem{};
};

class FakeBroker {
 public:
  using Script = std::function<void(FakeSession&)>;
  // With tls, each connection first completes a TLS handshake; one that
  // fails ends the connection before the script. Connections are served one
  // after another, or with concurrent each on a thread of its own as soon
  // as it comes (plain connections only: the handshake record is shared).
  static std::unique_ptr<FakeBroker> Start(Script script, std::optional<FakeTls> tls = std::nullopt,
                                           bool concurrent = false);
  ~FakeBroker();

  std::string Url() const;                         // ws://127.0.0.1:PORT/messages, or wss:// with TLS
  std::string Url(const std::string& host) const;  // the same with another host name

  // TLS: for each handshake, whether it succeeded and the server name the
  // client sent (none when it sent no SNI).
  struct TlsHandshake {
    bool ok = false;
    std::optional<std::string> server_name{};
  };
  Mailbox<TlsHandshake>& TlsHandshakes();

  struct State;

 private:
  FakeBroker() = default;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// One accepted TCP connection. Reads block until data comes or the peer
// (or the broker's destructor) ends the connection; they then return false
// or nullopt.
class FakeSession {
 public:
  virtual ~FakeSession() = default;
  // Raw HTTP: reads the upgrade request and answers with this status.
  virtual void AnswerHttp(int status) = 0;
  // The WebSocket upgrade with subprotocol "mqtt".
  virtual bool Accept() = 0;
  // The next MQTT packet from the client (first byte + body), however the
  // client framed it.
  virtual std::optional<std::string> ReadPacket() = 0;
  // Reads raw bytes below WebSocket without answering anything (a Close
  // or a PINGREQ stays unanswered) until the client drops the connection.
  virtual void IgnoreUntilClosed() = 0;
  // Bytes as one binary message.
  virtual bool Send(const std::string& bytes) = 0;
  // Bytes as one message in fragments of `fragment` bytes (continuation
  // frames), with a PING frame after every fragment when `pings` is set.
  virtual bool SendFragmented(const std::string& bytes, std::size_t fragment, bool pings) = 0;
};

// Packet builders for scripts.
std::string ConnackPacket(int reason_code, const std::string& properties = {});
std::string PublishPacket(const std::string& topic, const std::string& payload, int qos = 0, int packet_id = 0);

}  // namespace korvel::testing
