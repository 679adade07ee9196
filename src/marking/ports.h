// The interfaces through which the parts of the marking module meet: the
// status signaler the job handler offers to its components, the handler of
// one output device, and the handler of one payload content type.
// Implementations must accept calls from several threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/device.h"
#include "domain/job.h"
#include "logging/logger_factory.h"
#include "marking/marking_config.h"
#include "marking/spooler.h"

namespace korvel::marking {

class MarkingPrintStatusSignaler {
 public:
  virtual ~MarkingPrintStatusSignaler() = default;
  // True when the signal was accepted.
  virtual bool SignalDeviceStatus(const domain::device::StatusSignal& signal) = 0;
  virtual bool SignalJobStatus(const domain::job::StatusSignal& signal) = 0;
};

class OutputDeviceHandler {
 public:
  virtual ~OutputDeviceHandler() = default;
  // Queues a printer job; its status callback gets exactly one final report.
  virtual void AddJob(std::shared_ptr<OutputDeviceJob> job) = 0;
  // Neither pointer is owned; both must outlive Stop. signaler may be null.
  virtual void Start(const logging::LoggerFactory* logger_factory, MarkingPrintStatusSignaler* signaler) = 0;
  virtual void Stop() = 0;
};

// Offered by output device handlers that know their device's state.
class DeviceStatusReporter {
 public:
  virtual ~DeviceStatusReporter() = default;
  virtual std::vector<domain::device::StatusSignal> DeviceStatus() = 0;
};

class PayloadTypeJobHandler {
 public:
  virtual ~PayloadTypeJobHandler() = default;
  virtual void AddJob(std::string_view job_id, std::shared_ptr<const domain::job::Payload> payload) = 0;
  virtual bool CancelJob(std::string_view job_id) = 0;
  virtual bool DeleteJob(std::string_view job_id) = 0;
  virtual marking::PayloadContentType PayloadContentType() const = 0;
  // The handlers and the signaler are not owned and outlive Stop.
  virtual void Start(const std::map<std::string, OutputDeviceHandler*>& output_device_handlers,
                     MarkingPrintStatusSignaler* signaler, const logging::LoggerFactory* logger_factory) = 0;
  virtual void Stop() = 0;
};

}  // namespace korvel::marking
