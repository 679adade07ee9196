// MessagingClient: the agent's connection to Central's MQTT 5 broker over
// WebSocket, implementing the MessageClient port over our mqtt::Client. It
// authenticates with a JWT from a CredentialsProvider, keeps a registry of
// its subscriptions and makes them again on every connection, reconnects
// with a jittered exponential back-off, and renews a refreshable token a
// minute before it expires or when the broker rejects it.
//
// Threads: the client owns a connection-manager thread per connection
// manager (each attempt makes a new mqtt::Client with its own I/O thread),
// a refresher thread (started on first need) and one thread per connected
// hook; all are stopped and joined by Disconnect or the destructor. Every
// method may be called from any thread except a subscription handler (the
// I/O thread), where the blocking ones fail with kConflict.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "logging/logger_factory.h"
#include "messaging/credentials_provider.h"
#include "messaging/message_client.h"

namespace korvel::messaging {

// The credentials of the agent itself: a fixed client identifier and
// token, never refreshed. Immutable; safe from any thread.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  StaticCredentialsProvider(std::string client_id, std::string jwt);

  bool CanRefresh() const override { return false; }
  // A copy of the two fields; kInvalidInput "clientID must not be blank" or
  // "jwt must not be blank" when one is empty after trimming white space.
  Result<std::optional<ConnectionCredentials>> Credentials(const Context& ctx) override;
  void Invalidate() override {}

 private:
  std::string client_id_;
  std::string jwt_;
};

// A uniformly random whole number in [0, n]. Must be safe to call from any
// thread.
using RandomSource = std::function<std::uint64_t(std::uint64_t n)>;

// The wait before reconnect attempt `attempt` (counted from 1): 1 s doubled
// per attempt up to 2^10 s, capped by max_delay (1 s when max_delay is not
// positive), with up to 20 % jitter either side that never exceeds the cap.
// With max_delay 5 min: attempt 1 waits 0.8-1.2 s, attempt 9 204.8-300 s.
std::chrono::nanoseconds ReconnectBackoff(int attempt, std::chrono::nanoseconds max_delay, const RandomSource& random);

// Settings the commands leave at their defaults; tests and benchmarks
// change them.
struct MessagingClientOptions {
  // Jitter of the back-off; empty: a generator seeded from the system.
  RandomSource random{};
  std::chrono::seconds keep_alive{20};
  // One attempt: socket, TLS, upgrade and CONNACK together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // How long a DISCONNECT waits for the server's close before the
  // connection is dropped and "Failure disconnecting from broker" logged.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // wss: a PEM file of CAs trusted besides the system store.
  std::string ca_file{};
};

class MessagingClient final : public MessageClient {
 public:
  // Checks in order: "credentials provider is nil", "brokerURL must not be
  // blank", "broker URL is not valid: ...", "logger factory is nil" (all
  // kInvalidInput). Then asks the provider for credentials: "could not
  // obtain initial credentials: ...", "could not parse identity from jwt:
  // ...". No I/O besides the provider's.
  static Result<std::unique_ptr<MessagingClient>> New(std::shared_ptr<CredentialsProvider> provider,
                                                      std::string_view broker_url,
                                                      std::chrono::nanoseconds reconnect_interval,
                                                      std::shared_ptr<const logging::LoggerFactory> logging,
                                                      MessagingClientOptions options = {});

  // Stops everything Disconnect stops, without running the hooks.
  ~MessagingClient() override;
  MessagingClient(const MessagingClient&) = delete;
  MessagingClient& operator=(const MessagingClient&) = delete;

  // Loads the credentials and blocks, without a time limit, until the first
  // connection is up; refused or failed attempts are logged and retried
  // with the back-off. Ends early with kCancelled when Disconnect is called
  // from another thread. Errors: "could not load MQTT credentials: ...",
  // "could not connect to <url>: ...".
  Result<> Connect() override;
  // As Connect, and also ends (kCancelled) when ctx stops; the reconnecting
  // manager is then stopped, as by Disconnect (the client is not reused).
  Result<> Connect(const Context& ctx);
  // Runs the disconnecting hooks in order on this thread while the
  // connection is up, stops the connected hooks' tokens, closes every bus
  // made by NewBus (readers get what was queued), sends DISCONNECT and
  // joins every thread. Without a connection the hooks are skipped but a
  // reconnecting manager is stopped all the same, so that the process can
  // end. Effective once; the client is not reused afterwards.
  void Disconnect() override;
  std::optional<domain::Identity> Identity() const override;
  bool IsConnected() const override;
  std::shared_ptr<MessageBus> NewBus() override;
  // kUnavailable "message client is not connected" before Connect, and
  // "connection with the MQTT server is currently down" while reconnecting.
  Result<> Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) override;
  void RegisterOnConnected(ClientHook hook) override;
  void RegisterOnDisconnecting(ClientHook hook) override;
  Result<> Subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) override;
  Result<> Unsubscribe(std::string_view filter) override;
  Result<> WaitUntilConnected(const Context& ctx) override;

  // When set, a token refresh brings the new connection up before the old
  // one is closed (needs a new client identifier). Off by default.
  void SetRefreshReconnectOverlap(bool enabled);
  // The wait before reconnect attempt `attempt` with this client's maximum
  // delay and random source.
  std::chrono::nanoseconds ReconnectBackoffFor(int attempt) const;

  class Impl;

 private:
  explicit MessagingClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// MessagingClient::New under the name the commands use.
Result<std::unique_ptr<MessagingClient>> NewMessagingClient(std::shared_ptr<CredentialsProvider> provider,
                                                            std::string_view broker_url,
                                                            std::chrono::nanoseconds reconnect_interval,
                                                            std::shared_ptr<const logging::LoggerFactory> logging,
                                                            MessagingClientOptions options = {});

}  // namespace korvel::messaging
