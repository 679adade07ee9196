// The typed subscribers: jobs for the agent or a controller, and device
// statuses for a controller. Each picks its topic from the identity of the
// bus's client at construction, owns one reader thread per subscription
// (joined on destruction) and logs and drops messages that do not decode.
// Thread-safe; the bus must outlive nothing here (it is shared).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "domain/job.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"
#include "messaging/adapter_ports.h"
#include "messaging/message_bus.h"
#include "messaging/records.h"

namespace korvel::messaging {

// Jobs on "job/kvl/<subject>" for an agent, "job/ctr/<app>/<subject>" for
// a controller (an identity with both roles is a controller).
class JobSubscriber final : public Subscriber<domain::job::Job> {
 public:
  // "message bus nil", "logger factory nil", the identity rule, then "cannot
  // make controller job topic: %w" / "cannot make korvel job topic: %w".
  static Result<std::unique_ptr<JobSubscriber>> New(std::shared_ptr<MessageBus> message_bus,
                                                    const logging::LoggerFactory* logging);
  ~JobSubscriber() override;

  void Close() override;
  Result<std::shared_ptr<Channel<domain::job::Job>>> Subscribe() override;
  // Decodes and validates one job.
  Result<domain::job::Job> Unmarshal(std::string_view payload) const override;

  const std::string& Topic() const { return topic_; }

  JobSubscriber(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger);

 private:
  std::shared_ptr<MessageBus> message_bus_;
  std::string topic_;
  logging::Logger logger_;
  Mutex mutex_;
  std::jthread reader_ KORVEL_GUARDED_BY(mutex_);
};

// Device statuses on "dvc/kvl/<subject>" for a controller; the agent
// subject of each record comes from the topic it arrived on.
class DvcSubscriber final : public Subscriber<KorvelDevice> {
 public:
  // As JobSubscriber, but a controller identity is required ("cannot make
  // device topic for invalid role [roles]"); "cannot make device topic: %w".
  static Result<std::unique_ptr<DvcSubscriber>> New(std::shared_ptr<MessageBus> message_bus,
                                                    const logging::LoggerFactory* logging);
  ~DvcSubscriber() override;

  void Close() override;
  Result<std::shared_ptr<Channel<KorvelDevice>>> Subscribe() override;
  // Decodes and checks one device status; korvel stays empty.
  Result<KorvelDevice> Unmarshal(std::string_view payload) const override;

  const std::string& Topic() const { return topic_; }

  DvcSubscriber(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger);

 private:
  std::shared_ptr<MessageBus> message_bus_;
  std::string topic_;
  logging::Logger logger_;
  Mutex mutex_;
  std::jthread reader_ KORVEL_GUARDED_BY(mutex_);
};

}  // namespace korvel::messaging
