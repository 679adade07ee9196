// A MessageClient for tests: records publications and subscriptions in
// memory, delivers messages to the handlers whose filter matches (as the
// client's I/O thread would), and fails operations on request.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "messaging/message_client.h"

namespace korvel::messaging::testing {

class FakeMessageClient final : public MessageClient {
 public:
  struct Publication {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::uint8_t qos = 0;
  };

  explicit FakeMessageClient(std::optional<domain::Identity> identity = std::nullopt, logging::Logger bus_logger = {});

  Result<> Connect() override;
  void Disconnect() override;
  std::optional<domain::Identity> Identity() const override;
  bool IsConnected() const override;
  std::shared_ptr<MessageBus> NewBus() override;
  Result<> Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) override;
  void RegisterOnConnected(ClientHook hook) override;
  void RegisterOnDisconnecting(ClientHook hook) override;
  Result<> Subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) override;
  Result<> Unsubscribe(std::string_view filter) override;
  Result<> WaitUntilConnected(const Context& ctx) override;

  void SetIdentity(std::optional<domain::Identity> identity);
  // The error the next calls of each operation return; nullopt: succeed.
  void FailSubscribe(std::optional<Error> error);
  void FailUnsubscribe(std::optional<Error> error);
  void FailPublish(std::optional<Error> error);

  // Hands the message to every handler whose filter matches the topic;
  // returns how many handlers took it.
  std::size_t Deliver(std::string_view topic, std::string_view payload);
  // Hands the message to the handler of this filter whatever the topic.
  bool DeliverTo(std::string_view filter, std::string_view topic, std::string_view payload);

  std::vector<Publication> Publications() const;
  std::map<std::string, std::uint8_t> Subscriptions() const;
  std::vector<std::string> Unsubscribed() const;
  std::vector<ClientHook> ConnectedHooks() const;
  std::vector<ClientHook> DisconnectingHooks() const;

 private:
  struct Entry {
    std::uint8_t qos = 0;
    std::shared_ptr<MessageHandler> handler;
  };

  logging::Logger bus_logger_;
  mutable std::mutex mutex_;
  std::optional<domain::Identity> identity_;
  bool connected_ = false;
  std::optional<Error> subscribe_error_;
  std::optional<Error> unsubscribe_error_;
  std::optional<Error> publish_error_;
  std::map<std::string, Entry, std::less<>> subscriptions_;
  std::vector<std::string> unsubscribed_;
  std::vector<Publication> publications_;
  std::vector<ClientHook> connected_hooks_;
  std::vector<ClientHook> disconnecting_hooks_;
};

}  // namespace korvel::messaging::testing
