/*
 * Turns job and device status signals into messages on one fixed topic per publisher. Each New
 * checks its collaborators, reads the identity from the bus and derives the topic, so a publisher
 * that exists already has a topic to send to. Publish then validates and serializes through
 * Marshal, hands the body to the bus and logs the signal only once the bus has accepted it.
 * Failures go back to the caller as results and are not logged here. The two classes differ in the
 * identity they demand, their validation rule and their log level.
 */
#include "messaging/publishers.h"

#include <fmt/format.h>

#include "domain/device_json.h"
#include "domain/handler.h"
#include "domain/job_json.h"
#include "messaging/adapter_support.h"
#include "messaging/topics.h"

namespace korvel::messaging {

namespace job = domain::job;
namespace device = domain::device;

namespace {

// Groups the signal's fields for the log line; status_text is left out when empty instead of being
// logged as a blank value.
logging::Attr SignalAttr(const job::StatusSignal& signal) {
  std::vector<logging::Attr> attrs{logging::String("id", signal.id), logging::String("status", signal.status)};
  if (!signal.status_text.empty()) attrs.push_back(logging::String("status_text", signal.status_text));
  return logging::Group("signal", std::move(attrs));
}

// The device overload carries the key "device" where the job one has "id"; the argument type
// selects between them.
logging::Attr SignalAttr(const device::StatusSignal& signal) {
  std::vector<logging::Attr> attrs{logging::String("device", signal.device), logging::String("status", signal.status)};
  if (!signal.status_text.empty()) attrs.push_back(logging::String("status_text", signal.status_text));
  return logging::Group("signal", std::move(attrs));
}

}  // namespace

// ---- SigJobPublisher ----

Result<std::unique_ptr<SigJobPublisher>> SigJobPublisher::New(std::shared_ptr<MessageBus> message_bus,
                                                              const logging::LoggerFactory* logging) {
  // This check has to come first, since the lines below dereference both message_bus and logging.
  if (auto ok = internal::CheckCollaborators(message_bus, logging); !ok) return std::unexpected(ok.error());
  auto identity = internal::EnsureValidIdentity(message_bus->Identity());
  if (!identity) return std::unexpected(identity.error());
  // Passes a topic maker and an error text for each kind of client, controller first and then
  // korvel; the identity decides which pair applies.
  auto topic = internal::JobTopicFor(*identity, {MakeSigCtrJobTopic, "cannot make controller signal job topic",
                                                 MakeSigKvlJobTopic, "cannot make korvel signal job topic"});
  if (!topic) return Fail(topic.error());
  // message_bus is moved only here, after its last use for the identity. make_unique also needs
  // the constructor to be public, though New is the path that runs the checks.
  return std::make_unique<SigJobPublisher>(std::move(message_bus), std::move(*topic),
                                           logging->NewNamedLogger("sig_job_bus"));
}

SigJobPublisher::SigJobPublisher(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger)
    : message_bus_(std::move(message_bus)), topic_(std::move(topic)), logger_(std::move(logger)) {}

// Only logs. The shared bus is left open, because other holders may still be using it.
void SigJobPublisher::Close() { logger_.Info("Signal job bus closing"); }

// Validation runs before serialization, so an invalid signal yields the rule's error and no body.
// Publish relies on this and never reaches the bus with such a signal.
Result<std::string> SigJobPublisher::Marshal(const job::StatusSignal& signal) const {
  if (auto valid = domain::handler::IsValidJobStatusSignal(signal); !valid) return std::unexpected(valid.error());
  return job::MarshalStatusSignal(signal);
}

Result<> SigJobPublisher::Publish(const job::StatusSignal& signal) {
  auto body = Marshal(signal);
  if (!body) return std::unexpected(body.error());
  if (auto sent = message_bus_->Publish(topic_, std::move(*body), internal::kRetain, internal::kQoS); !sent)
    return sent;
  logger_.Info(fmt::format("Job signal: {}", signal.status), SignalAttr(signal));
  return Ok();
}

// ---- SigDvcPublisher ----

Result<std::unique_ptr<SigDvcPublisher>> SigDvcPublisher::New(std::shared_ptr<MessageBus> message_bus,
                                                              const logging::LoggerFactory* logging) {
  if (auto ok = internal::CheckCollaborators(message_bus, logging); !ok) return std::unexpected(ok.error());
  // Stricter than the job publisher: a controller identity is refused here, as device status has
  // only the agent topic.
  auto identity = internal::EnsureKorvelIdentity(message_bus->Identity());
  if (!identity) return FailWrap(identity.error(), "korvel identity missing for publishing device status");
  auto topic = MakeSigKvlDvcTopic(identity->subject);
  if (!topic) return FailWrap(topic.error(), "cannot make device topic");
  return std::make_unique<SigDvcPublisher>(std::move(message_bus), std::move(*topic),
                                           logging->NewNamedLogger("sig_dvc_bus"));
}

SigDvcPublisher::SigDvcPublisher(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger)
    : message_bus_(std::move(message_bus)), topic_(std::move(topic)), logger_(std::move(logger)) {}

void SigDvcPublisher::Close() { logger_.Info("Device status bus closing"); }

Result<std::string> SigDvcPublisher::Marshal(const device::StatusSignal& signal) const {
  if (auto valid = device::IsValidStatusSignal(signal); !valid) return std::unexpected(valid.error());
  return device::MarshalStatusSignal(signal);
}

Result<> SigDvcPublisher::Publish(const device::StatusSignal& signal) {
  auto body = Marshal(signal);
  if (!body) return std::unexpected(body.error());
  // The body is moved into the call and must not be read afterwards; the log line below is
  // therefore built from signal.
  if (auto sent = message_bus_->Publish(topic_, std::move(*body), internal::kRetain, internal::kQoS); !sent)
    return sent;
  // Logged at debug level, unlike job signals, which use info.
  logger_.Debug(fmt::format("Device {}: {}", signal.device, signal.status), SignalAttr(signal));
  return Ok();
}

}  // namespace korvel::messaging
