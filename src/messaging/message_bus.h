// MessageBus: turns the client's callback subscriptions into one ordered
// queue of messages per topic filter, and passes publications through.
// The typed adapters consume it; ClientBus implements it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "domain/identity.h"

namespace korvel::messaging {

// One incoming message: the topic it arrived on and its payload bytes.
struct Message {
  std::string topic;
  std::string payload;

  friend bool operator==(const Message&, const Message&) = default;
};

// The queue a reader consumes; it is closed when the subscription ends,
// after every message received before that.
using MessageQueue = Channel<Message>;

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  // The client's current identity.
  virtual std::optional<domain::Identity> Identity() const = 0;
  // Passed unchanged to the client.
  virtual Result<> Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) = 0;
  // Subscribes the filter at QoS 1. Fails with kConflict "a channel with
  // filter %s already exists" while the bus holds the filter.
  virtual Result<std::shared_ptr<MessageQueue>> Subscribe(std::string_view filter) = 0;
  // Ends the filter's subscription: its queue closes once drained. Errors
  // are logged, not returned; a filter the bus does not hold is ignored.
  virtual void Unsubscribe(std::string_view filter) = 0;
  virtual void UnsubscribeAll() = 0;
};

}  // namespace korvel::messaging
