/*
 * Stands in for a broker connection: it keeps subscriptions and publications in maps and lists,
 * and a test plays the server by calling the deliver methods. A stored error makes the matching
 * operation fail before it changes anything, and it stays in force until replaced by nullopt. One
 * mutex guards the mutable state; it is not recursive, so message handlers are called after it has
 * been released.
 */
#include "unit/messaging/fake_message_client.h"

#include <fmt/format.h>

#include "messaging/client_bus.h"
#include "messaging/topics.h"

namespace korvel::messaging::testing {

FakeMessageClient::FakeMessageClient(std::optional<domain::Identity> identity, logging::Logger bus_logger)
    : bus_logger_(std::move(bus_logger)), identity_(std::move(identity)) {}

// Flips the flag and does not run the registered hooks. A test that wants them to run fetches them
// and calls them itself.
Result<> FakeMessageClient::Connect() {
  std::lock_guard lock(mutex_);
  connected_ = true;
  return Ok();
}

void FakeMessageClient::Disconnect() {
  std::lock_guard lock(mutex_);
  connected_ = false;
}

std::optional<domain::Identity> FakeMessageClient::Identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

bool FakeMessageClient::IsConnected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// The bus gets a plain pointer to this client, so the client must outlive its use by the bus. No
// lock is needed, as the logger is set in the constructor and not changed afterwards. Yields null
// if the bus can't be made.
std::shared_ptr<MessageBus> FakeMessageClient::NewBus() {
  auto bus = ClientBus::New(this, bus_logger_);
  return bus ? *bus : nullptr;
}

// Doesn't look at the connected flag: a test simulates a lost connection through `FailPublish`.
Result<> FakeMessageClient::Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) {
  std::lock_guard lock(mutex_);
  if (publish_error_) return Fail(*publish_error_);
  publications_.push_back(Publication{std::string(topic), std::move(payload), retain, qos});
  return Ok();
}

void FakeMessageClient::RegisterOnConnected(ClientHook hook) {
  // Empty hooks are left out, so whoever fetches the list can call its entries without checking
  // them.
  if (!hook) return;
  std::lock_guard lock(mutex_);
  connected_hooks_.push_back(std::move(hook));
}

void FakeMessageClient::RegisterOnDisconnecting(ClientHook hook) {
  if (!hook) return;
  std::lock_guard lock(mutex_);
  disconnecting_hooks_.push_back(std::move(hook));
}

Result<> FakeMessageClient::Subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
  std::lock_guard lock(mutex_);
  if (subscribe_error_) return Fail(*subscribe_error_);
  // One handler per filter: a second subscribe is refused and the first handler stays in place.
  if (subscriptions_.contains(filter)) {
    return Fail(ErrorCondition::kConflict, fmt::format("subscription {} already exists", filter));
  }
  // The handler is shared so that a delivery under way can keep it alive after the entry is
  // erased.
  subscriptions_.emplace(std::string(filter), Entry{qos, std::make_shared<MessageHandler>(std::move(handler))});
  return Ok();
}

Result<> FakeMessageClient::Unsubscribe(std::string_view filter) {
  std::lock_guard lock(mutex_);
  if (unsubscribe_error_) return Fail(*unsubscribe_error_);
  auto it = subscriptions_.find(filter);
  if (it == subscriptions_.end()) {
    return Fail(ErrorCondition::kNotFound, fmt::format("subscription {} does not exist", filter));
  }
  subscriptions_.erase(it);
  // Reached on success only, so the list shows completed unsubscribes in order, not attempts.
  unsubscribed_.emplace_back(filter);
  return Ok();
}

// Answers at once instead of waiting. Being connected wins over a stopped context. `IsConnected`
// takes the lock itself, so it must not be held here.
Result<> FakeMessageClient::WaitUntilConnected(const Context& ctx) {
  if (IsConnected()) return Ok();
  if (ctx.Stopped()) return Fail(ErrorCondition::kCancelled, "context canceled");
  return Fail(ErrorCondition::kUnavailable, "not connected");
}

void FakeMessageClient::SetIdentity(std::optional<domain::Identity> identity) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
}

void FakeMessageClient::FailSubscribe(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  subscribe_error_ = std::move(error);
}

void FakeMessageClient::FailUnsubscribe(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  unsubscribe_error_ = std::move(error);
}

void FakeMessageClient::FailPublish(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  publish_error_ = std::move(error);
}

// Gathers the matching handlers under the lock and calls them without it, on the caller's thread.
// A handler may thus call back into this client without a deadlock, and a handler may still run
// after another thread has unsubscribed it. Overlapping filters count separately: with "job/kvl/+"
// and "job/kvl/a1" subscribed, a message to "job/kvl/a1" returns 2.
std::size_t FakeMessageClient::Deliver(std::string_view topic, std::string_view payload) {
  std::vector<std::shared_ptr<MessageHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [filter, entry] : subscriptions_) {
      if (TopicMatchesFilter(filter, topic)) handlers.push_back(entry.handler);
    }
  }
  for (const auto& handler : handlers) (*handler)(topic, "fake-client", payload);
  return handlers.size();
}

// Lets a test feed a handler a topic its filter would not let through. Returns false, calling
// nothing, if the filter isn't subscribed.
bool FakeMessageClient::DeliverTo(std::string_view filter, std::string_view topic, std::string_view payload) {
  std::shared_ptr<MessageHandler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(filter);
    if (it == subscriptions_.end()) return false;
    handler = it->second.handler;
  }
  (*handler)(topic, "fake-client", payload);
  return true;
}

// Like the other getters, returns a copy made under the lock, so a test can walk it while other
// threads go on publishing.
std::vector<FakeMessageClient::Publication> FakeMessageClient::Publications() const {
  std::lock_guard lock(mutex_);
  return publications_;
}

std::map<std::string, std::uint8_t> FakeMessageClient::Subscriptions() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::uint8_t> out;
  for (const auto& [filter, entry] : subscriptions_) out.emplace(filter, entry.qos);
  return out;
}

std::vector<std::string> FakeMessageClient::Unsubscribed() const {
  std::lock_guard lock(mutex_);
  return unsubscribed_;
}

std::vector<ClientHook> FakeMessageClient::ConnectedHooks() const {
  std::lock_guard lock(mutex_);
  return connected_hooks_;
}

std::vector<ClientHook> FakeMessageClient::DisconnectingHooks() const {
  std::lock_guard lock(mutex_);
  return disconnecting_hooks_;
}

}  // namespace korvel::messaging::testing
