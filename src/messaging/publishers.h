// The typed publishers: job status signals (agent or controller topic) and
// device status signals (agent topic only), sent retained at QoS 1. The
// topic is fixed at construction from the identity of the bus's client.
// Stateless after construction; Publish may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "domain/device.h"
#include "domain/job.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"
#include "messaging/adapter_ports.h"
#include "messaging/message_bus.h"

namespace korvel::messaging {

// "sig/kvl/job/<subject>" for an agent, "sig/ctr/job/<app>/<subject>" for a
// controller.
class SigJobPublisher final : public Publisher<domain::job::StatusSignal> {
 public:
  // "message bus nil", "logger factory nil", the identity rule, then "cannot
  // make controller signal job topic: %w" / "cannot make korvel signal job
  // topic: %w".
  static Result<std::unique_ptr<SigJobPublisher>> New(std::shared_ptr<MessageBus> message_bus,
                                                      const logging::LoggerFactory* logging);

  void Close() override;
  // Fails with the job-status-signal rule's error for an invalid signal.
  Result<std::string> Marshal(const domain::job::StatusSignal& signal) const override;
  Result<> Publish(const domain::job::StatusSignal& signal) override;

  const std::string& Topic() const { return topic_; }

  SigJobPublisher(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger);

 private:
  std::shared_ptr<MessageBus> message_bus_;
  std::string topic_;
  logging::Logger logger_;
};

// "sig/kvl/dvc/<subject>"; needs the role "korvel".
class SigDvcPublisher final : public Publisher<domain::device::StatusSignal> {
 public:
  // "message bus nil", "logger factory nil", "korvel identity missing for
  // publishing device status: %w", "cannot make device topic: %w".
  static Result<std::unique_ptr<SigDvcPublisher>> New(std::shared_ptr<MessageBus> message_bus,
                                                      const logging::LoggerFactory* logging);

  void Close() override;
  // Fails with the device-signal rule's error for an invalid signal.
  Result<std::string> Marshal(const domain::device::StatusSignal& signal) const override;
  Result<> Publish(const domain::device::StatusSignal& signal) override;

  const std::string& Topic() const { return topic_; }

  SigDvcPublisher(std::shared_ptr<MessageBus> message_bus, std::string topic, logging::Logger logger);

 private:
  std::shared_ptr<MessageBus> message_bus_;
  std::string topic_;
  logging::Logger logger_;
};

}  // namespace korvel::messaging
