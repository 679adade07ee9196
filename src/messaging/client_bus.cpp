#include "messaging/client_bus.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace korvel::messaging {

Result<std::shared_ptr<ClientBus>> ClientBus::New(MessageClient* client, logging::Logger logger) {
  if (client == nullptr) return Fail(ErrorCondition::kInvalidInput, "message client is nil");
  return std::make_shared<ClientBus>(client, std::move(logger));
}

ClientBus::ClientBus(MessageClient* client, logging::Logger logger) : client_(client), logger_(std::move(logger)) {}

ClientBus::~ClientBus() {
  std::map<std::string, std::unique_ptr<Subscription>, std::less<>> channels;
  {
    WriterMutexLock lock(mutex_);
    channels.swap(channels_);
  }
  for (auto& [filter, subscription] : channels) End(std::move(subscription));
}

std::optional<domain::Identity> ClientBus::Identity() const { return client_->Identity(); }

Result<> ClientBus::Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) {
  return client_->Publish(topic, std::move(payload), retain, qos);
}

Result<std::shared_ptr<MessageQueue>> ClientBus::Subscribe(std::string_view filter) {
  auto intermediate = std::make_shared<MessageQueue>(kIntermediateCapacity);
  auto consumer = std::make_shared<MessageQueue>();
  {
    WriterMutexLock lock(mutex_);
    if (channels_.contains(filter)) {
      return Fail(ErrorCondition::kConflict, fmt::format("a channel with filter {} already exists", filter));
    }
    auto subscription = std::make_unique<Subscription>();
    subscription->intermediate = intermediate;
    subscription->consumer = consumer;
    // The reader's queue is unbounded, so the relay never waits and the
    // intermediate queue stays short however slow the reader is.
    subscription->relay = std::jthread([intermediate, consumer] {
      while (auto message = intermediate->Receive()) consumer->Send(std::move(*message));
      consumer->Close();
    });
    channels_.emplace(std::string(filter), std::move(subscription));
  }
  // The handler holds the queue itself: once the subscription ends the
  // queue is closed and late deliveries are dropped, even after the bus is
  // gone.
  auto subscribed = client_->Subscribe(
      filter, 1, [intermediate](std::string_view topic, std::string_view /*client_id*/, std::string_view payload) {
        intermediate->Send(Message{std::string(topic), std::string(payload)});
      });
  if (!subscribed) {
    std::unique_ptr<Subscription> failed;
    {
      WriterMutexLock lock(mutex_);
      auto it = channels_.find(filter);
      if (it != channels_.end() && it->second->intermediate == intermediate) {
        failed = std::move(it->second);
        channels_.erase(it);
      }
    }
    if (failed) End(std::move(failed));
    return std::unexpected(subscribed.error());
  }
  return consumer;
}

void ClientBus::Unsubscribe(std::string_view filter) {
  {
    ReaderMutexLock lock(mutex_);
    if (!channels_.contains(filter)) return;
  }
  auto unsubscribed = client_->Unsubscribe(filter);
  if (!unsubscribed) {
    // While the connection is down the broker has nothing to forget; the
    // queue stays open, as for any other failure.
    if (unsubscribed.error().Is(ErrorCondition::kUnavailable)) return;
    logger_.Error("Failure unsubscribing from MessageBus", logging::Err(unsubscribed.error()),
                  logging::String("filter", std::string(filter)));
    return;
  }
  std::unique_ptr<Subscription> ended;
  {
    WriterMutexLock lock(mutex_);
    auto it = channels_.find(filter);
    if (it == channels_.end()) return;
    ended = std::move(it->second);
    channels_.erase(it);
  }
  End(std::move(ended));
}

void ClientBus::UnsubscribeAll() {
  for (const auto& filter : Filters()) Unsubscribe(filter);
}

std::vector<std::string> ClientBus::Filters() const {
  ReaderMutexLock lock(mutex_);
  std::vector<std::string> filters;
  filters.reserve(channels_.size());
  for (const auto& [filter, subscription] : channels_) filters.push_back(filter);
  return filters;
}

void ClientBus::End(std::unique_ptr<Subscription> subscription) {
  subscription->intermediate->Close();
  if (subscription->relay.joinable()) subscription->relay.join();
}

}  // namespace korvel::messaging
