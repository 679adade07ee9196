// ClientBus: the message bus over a MessageClient. Each subscription has a
// bounded intermediate queue (filled by the client's I/O thread), a relay
// thread that moves messages on in arrival order, and the reader's queue,
// which takes any backlog so that a slow reader never holds up the I/O
// thread. The bus owns the relay threads and joins them; the client must
// outlive the bus. Thread-safe; the lock guards the filter map only and is
// never held while waiting on a queue or calling the client.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "logging/logger.h"
#include "messaging/message_bus.h"
#include "messaging/message_client.h"

namespace korvel::messaging {

class ClientBus final : public MessageBus {
 public:
  // Messages that may wait for the relay before a delivery waits.
  static constexpr std::size_t kIntermediateCapacity = 1000;

  // "message client is nil" for an absent client.
  static Result<std::shared_ptr<ClientBus>> New(MessageClient* client, logging::Logger logger);

  // Closes every queue (readers still get what was queued) and joins the
  // relays; the client is not contacted, its handlers then drop messages.
  ~ClientBus() override;

  std::optional<domain::Identity> Identity() const override;
  Result<> Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) override;
  Result<std::shared_ptr<MessageQueue>> Subscribe(std::string_view filter) override;
  void Unsubscribe(std::string_view filter) override;
  void UnsubscribeAll() override;

  // Filters the bus holds, in order.
  std::vector<std::string> Filters() const;

  ClientBus(MessageClient* client, logging::Logger logger);

 private:
  struct Subscription {
    std::shared_ptr<MessageQueue> intermediate;
    std::shared_ptr<MessageQueue> consumer;
    std::jthread relay;
  };

  // Closes the intermediate queue and waits for the relay, which closes the
  // reader's queue after handing it every message.
  static void End(std::unique_ptr<Subscription> subscription);

  MessageClient* client_;
  logging::Logger logger_;
  mutable SharedMutex mutex_;
  std::map<std::string, std::unique_ptr<Subscription>, std::less<>> channels_ KORVEL_GUARDED_BY(mutex_);
};

}  // namespace korvel::messaging
