// What the bus adapters share: the identity rules that decide between the
// agent's and a controller's topics, the reader thread that turns a bus
// queue into a queue of records, and the cap on raw payload text in logs.
// Internal to the messaging folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.h"
#include "core/error.h"
#include "domain/identity.h"
#include "logging/logger_factory.h"
#include "messaging/message_bus.h"

namespace korvel::messaging::internal {

// Status signals and announcements are retained, so that Central and a
// controller that connect later still see the latest state, and sent at
// least once (QoS 1).
inline constexpr bool kRetain = true;
inline constexpr std::uint8_t kQoS = 1;

// "identity cannot be nil", "identity subject cannot be nil", "neither
// korvel nor controller role not found" (all kInvalidInput).
Result<domain::Identity> EnsureValidIdentity(const std::optional<domain::Identity>& identity);
// EnsureValidIdentity, then "identity korvel role not found".
Result<domain::Identity> EnsureKorvelIdentity(const std::optional<domain::Identity>& identity);

// "message bus nil", "logger factory nil" (kInvalidInput), in that order.
Result<> CheckCollaborators(const std::shared_ptr<MessageBus>& message_bus, const logging::LoggerFactory* logging);

// The job topic of the bus's identity: a controller's (app and subject)
// or the agent's own (subject); a failure is wrapped with the phrase of
// the kind chosen.
struct JobTopicMakers {
  Result<std::string> (*controller)(std::string_view app, std::string_view user);
  std::string_view controller_phrase;
  Result<std::string> (*korvel)(std::string_view subject);
  std::string_view korvel_phrase;
};
Result<std::string> JobTopicFor(const domain::Identity& identity, const JobTopicMakers& makers);

// "[korvel admin]": roles as the error texts show them.
std::string RolesText(const domain::Roles& roles);

// A payload as log text: at most this many bytes, so that a large or
// hostile message cannot flood the log.
inline constexpr std::size_t kMaxLoggedPayload = 4096;
std::string PayloadLogText(std::string_view payload);

// Capacity of the typed queues; the reader waits while they are full, and
// the bus buffers the backlog meanwhile.
inline constexpr std::size_t kRecordQueueCapacity = 1000;

// Runs decode on every message of in, in order, and sends the records it
// returns to out; nullopt drops the message (decode logs why). Closes out
// when in closes or the thread is stopped.
template <typename T>
std::jthread StartReader(std::shared_ptr<MessageQueue> in, std::shared_ptr<Channel<T>> out,
                         std::function<std::optional<T>(const Message&)> decode) {
  return std::jthread([in = std::move(in), out = std::move(out), decode = std::move(decode)](std::stop_token stop) {
    while (auto message = in->Receive(stop)) {
      if (auto record = decode(*message)) {
        if (!out->Send(std::move(*record), stop)) break;
      }
    }
    out->Close();
  });
}

}  // namespace korvel::messaging::internal
