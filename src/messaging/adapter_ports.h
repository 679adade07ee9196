// Typed ports over the message bus: a subscriber hands out a queue of
// decoded records, a publisher sends records as messages. The job and
// device adapters implement them; the worker and the control command
// consume them. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"

namespace korvel::messaging {

template <typename T>
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Ends the bus subscription; the queue closes once drained.
  virtual void Close() = 0;
  // Subscribes the adapter's topic; the queue closes when the subscription
  // ends. Messages that do not decode are logged and dropped.
  virtual Result<std::shared_ptr<Channel<T>>> Subscribe() = 0;
  virtual Result<T> Unmarshal(std::string_view payload) const = 0;
};

template <typename T>
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Close() = 0;
  // The message body of a valid record.
  virtual Result<std::string> Marshal(const T& record) const = 0;
  virtual Result<> Publish(const T& record) = 0;
};

}  // namespace korvel::messaging
