// MessageClient: the port through which the message bus and the typed
// adapters reach the broker connection. The messaging client implements it
// over the MQTT client; tests use a fake. Implementations are thread-safe:
// every operation may be called from any thread, and subscription handlers
// and hooks are called without any lock of the client held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"

namespace korvel::messaging {

class MessageBus;
class MessageClient;

// Called for every incoming message whose topic matches the handler's
// filter, on the client's I/O thread: it must hand the message on and
// return at once. The views are valid only during the call.
using MessageHandler =
    std::function<void(std::string_view topic, std::string_view client_id, std::string_view payload)>;

// A connection hook. Connected hooks run each on a thread of their own that
// the client owns; stop is requested when the client disconnects, so a hook
// that waits must wait on it. Disconnecting hooks run one after another on
// the thread that disconnects, with a token that is never stopped.
using ClientHook = std::function<void(MessageClient& client, std::stop_token stop)>;

class MessageClient {
 public:
  virtual ~MessageClient() = default;

  // Loads the credentials and blocks until the first connection is up.
  virtual Result<> Connect() = 0;
  // Runs the disconnecting hooks while the connection is still up, then
  // closes it; every bus made by NewBus closes its queues.
  virtual void Disconnect() = 0;
  // The identity of the current token; nullopt when the client has none.
  virtual std::optional<domain::Identity> Identity() const = 0;
  virtual bool IsConnected() const = 0;
  // A new message bus over this client. The client must outlive the bus.
  virtual std::shared_ptr<MessageBus> NewBus() = 0;
  // Fails with kUnavailable "message client is not connected" before the
  // first Connect.
  virtual Result<> Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) = 0;
  // Absent hooks are ignored.
  virtual void RegisterOnConnected(ClientHook hook) = 0;
  virtual void RegisterOnDisconnecting(ClientHook hook) = 0;
  // Registers the handler for the filter (made again on every connection);
  // fails with kConflict "subscription %s already exists" for a registered
  // filter.
  virtual Result<> Subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) = 0;
  // Fails with kNotFound "subscription %s does not exist" for an unknown
  // filter, and with kUnavailable while the connection is down.
  virtual Result<> Unsubscribe(std::string_view filter) = 0;
  // Returns once the client is connected, or the context's error when it
  // ends first.
  virtual Result<> WaitUntilConnected(const Context& ctx) = 0;
};

}  // namespace korvel::messaging
