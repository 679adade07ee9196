/*
 * Turns raw bus messages into typed records: one subscriber yields jobs, the other device statuses
 * tagged with their agent. New checks its collaborators and the client's identity, then fixes the
 * topic for the object's lifetime. Subscribe opens that topic on the shared bus and starts a
 * reader whose callback decodes, logs and passes records to the returned channel, or gives nullopt
 * to drop a message. Close ends the bus subscription, while the reader thread is joined when the
 * object is destroyed.
 */
#include "messaging/subscribers.h"

#include <fmt/format.h>

#include "domain/job_json.h"
#include "domain/job_log.h"
#include "messaging/adapter_support.h"
#include "messaging/topics.h"

namespace korvel::messaging {

namespace job = domain::job;

// ---- JobSubscriber ----

Result<std::unique_ptr<JobSubscriber>> JobSubscriber::New(std::shared_ptr<MessageBus> message_bus,
                                                          const logging::LoggerFactory* logging) {
  // Has to come first: message_bus and logging are dereferenced below without another null check.
  if (auto ok = internal::CheckCollaborators(message_bus, logging); !ok) return std::unexpected(ok.error());
  auto identity = internal::EnsureValidIdentity(message_bus->Identity());
  if (!identity) return std::unexpected(identity.error());
  auto topic = internal::JobTopicFor(*identity, {MakeJobCtrTopic, "cannot make controller job topic", MakeJobKvlTopic,
                                                 "cannot make korvel job topic"});
  if (!topic) return Fail(topic.error());
  return std::make_unique<JobSubscriber>(std::move(message_bus), std::move(*topic), logging->NewNamedLogger("job_bus"));
}

JobSubscriber::JobSubscriber(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger)
    : message_bus_(std::move(message_bus)), topic_(std::move(topic)), logger_(std::move(logger)) {}

// Members are destroyed in reverse order, so reader_, declared last, stops and joins its thread
// while logger_, topic_ and message_bus_ still exist for the callback to use.
JobSubscriber::~JobSubscriber() = default;

void JobSubscriber::Close() {
  logger_.Info("Job bus closing");
  // Leaves reader_ alone, and so needs no lock.
  message_bus_->Unsubscribe(topic_);
}

Result<std::shared_ptr<Channel<job::Job>>> JobSubscriber::Subscribe() {
  auto messages = message_bus_->Subscribe(topic_);
  if (!messages) return std::unexpected(messages.error());
  auto jobs = std::make_shared<Channel<job::Job>>(internal::kRecordQueueCapacity);
  // The callback captures this, so the subscriber must outlive the reader thread. The channel is
  // shared between that thread and the caller.
  auto reader = internal::StartReader<job::Job>(
      std::move(*messages), jobs, [this](const Message& message) -> std::optional<job::Job> {
        auto decoded = Unmarshal(message.payload);
        if (!decoded) {
          logger_.Error("Failed to handle payload of job",
                        logging::String("job", internal::PayloadLogText(message.payload)),
                        logging::Err(decoded.error()));
          return std::nullopt;
        }
        logger_.Info(fmt::format("Job: {}", decoded->status), job::LogAttr("job", *decoded));
        return std::move(*decoded);
      });
  // The lock covers only the hand-over of the thread. On a second Subscribe, this move assignment
  // asks the previous reader to stop and joins it while mutex_ is held, so the call lasts until
  // that thread has ended.
  MutexLock lock(mutex_);
  reader_ = std::move(reader);
  return jobs;
}

Result<job::Job> JobSubscriber::Unmarshal(std::string_view payload) const {
  auto decoded = job::UnmarshalJob(payload);
  if (!decoded) return decoded;
  // A payload can parse and still break the job rule; both cases come back as errors, which the
  // reader callback logs before dropping the message.
  if (auto valid = job::IsValidJob(*decoded); !valid) return std::unexpected(valid.error());
  return decoded;
}

// ---- DvcSubscriber ----

Result<std::unique_ptr<DvcSubscriber>> DvcSubscriber::New(std::shared_ptr<MessageBus> message_bus,
                                                          const logging::LoggerFactory* logging) {
  if (auto ok = internal::CheckCollaborators(message_bus, logging); !ok) return std::unexpected(ok.error());
  auto identity = internal::EnsureValidIdentity(message_bus->Identity());
  if (!identity) return std::unexpected(identity.error());
  // Jobs have a topic for either role, but device statuses have one only for controllers, so a
  // plain agent identity is refused before a topic is built.
  if (!identity->IsController()) {
    return Fail(ErrorCondition::kInvalidInput,
                fmt::format("cannot make device topic for invalid role {}", internal::RolesText(identity->roles)));
  }
  auto topic = MakeDvcKvlTopic(identity->subject);
  if (!topic) return FailWrap(topic.error(), "cannot make device topic");
  return std::make_unique<DvcSubscriber>(std::move(message_bus), std::move(*topic), logging->NewNamedLogger("dvc_bus"));
}

DvcSubscriber::DvcSubscriber(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger)
    : message_bus_(std::move(message_bus)), topic_(std::move(topic)), logger_(std::move(logger)) {}

DvcSubscriber::~DvcSubscriber() = default;

void DvcSubscriber::Close() {
  logger_.Info("Device bus closing");
  message_bus_->Unsubscribe(topic_);
}

Result<std::shared_ptr<Channel<KorvelDevice>>> DvcSubscriber::Subscribe() {
  auto messages = message_bus_->Subscribe(topic_);
  if (!messages) return std::unexpected(messages.error());
  auto devices = std::make_shared<Channel<KorvelDevice>>(internal::kRecordQueueCapacity);
  auto reader = internal::StartReader<KorvelDevice>(
      std::move(*messages), devices, [this](const Message& message) -> std::optional<KorvelDevice> {
        auto decoded = Unmarshal(message.payload);
        if (!decoded) {
          logger_.Error("Failed to unmarshal device status", logging::Err(decoded.error()));
          return std::nullopt;
        }
        // Parsed per message rather than taken from topic_, so korvel names the topic the message
        // really arrived on. A topic of another shape drops the record, even though its payload
        // decoded.
        auto subject = ParseDvcKvlTopic(message.topic);
        if (!subject) {
          logger_.Error("Failed to parse device status topic",
                        logging::String("topic", internal::PayloadLogText(message.topic)));
          return std::nullopt;
        }
        // Must precede the log call, which includes korvel in the status group.
        decoded->korvel = std::move(*subject);
        logger_.Info(fmt::format("Device {}: {}", decoded->device, decoded->status), LogAttr("status", *decoded));
        return std::move(*decoded);
      });
  MutexLock lock(mutex_);
  reader_ = std::move(reader);
  return devices;
}

Result<KorvelDevice> DvcSubscriber::Unmarshal(std::string_view payload) const { return UnmarshalKorvelDevice(payload); }

}  // namespace korvel::messaging
