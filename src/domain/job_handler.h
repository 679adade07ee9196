// The contract every job-type handler fulfils, and the companions the agent
// hands to a handler when it starts it. Implementations must accept
// HandleJob, DeviceStatus and their own signal callbacks from different
// threads at the same time; the companions may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "domain/device.h"
#include "domain/job.h"
#include "logging/logger_factory.h"

namespace korvel::domain::handler {

// Takes the handlers' status reports. Both operations validate the signal
// (device::IsValidStatusSignal, handler::IsValidJobStatusSignal) and return
// the validation error without queuing; valid signals are queued for
// publication.
class StatusSignaler {
 public:
  virtual ~StatusSignaler() = default;
  virtual Result<> SignalDeviceStatus(const device::StatusSignal& signal) = 0;
  virtual Result<> SignalJobStatus(const job::StatusSignal& signal) = 0;
};

// The payload of a stored job, fetched from Korvel Central on first use.
// Payloads can be large, so they are shared rather than copied.
class PayloadResolver {
 public:
  virtual ~PayloadResolver() = default;
  virtual Result<std::shared_ptr<const job::Payload>> PayloadForJob(std::string_view job_id) = 0;
};

// The stored jobs of one job type.
class JobResolver {
 public:
  virtual ~JobResolver() = default;
  // Job IDs in arrival order.
  virtual Result<std::vector<std::string>> FIFOJobIDs() = 0;
  virtual Result<job::Job> Job(std::string_view job_id) = 0;
};

// The handler of one job type. The worker owns its handlers: it calls Start
// once at registration, then HandleJob on a task of its own for each
// incoming request (pending, cancel, delete) of the handler's type, and Stop
// once when it stops. The handler reports progress only through the status
// signaler.
class JobHandler {
 public:
  virtual ~JobHandler() = default;

  // One signal per device the handler drives, with its current status.
  virtual std::vector<device::StatusSignal> DeviceStatus() = 0;
  // Acts on one job; calls for different jobs run concurrently.
  virtual void HandleJob(const job::Job& job) = 0;
  // Creates (or offers to edit) the handler's own configuration in the
  // configuration directory; run by the set-up commands, never during run.
  virtual Result<> Init(const std::filesystem::path& config_dir) = 0;
  // Part of the contract; no caller in the agent.
  virtual std::vector<job::StatusSignal> JobStatus() = 0;
  // The type this handler serves; one handler per type.
  virtual job::Type JobType() const = 0;
  // Called once before any HandleJob; the handler keeps the companions for
  // its lifetime.
  virtual void Start(const std::filesystem::path& config_dir, std::shared_ptr<StatusSignaler> signaler,
                     std::shared_ptr<PayloadResolver> payload_resolver, std::shared_ptr<JobResolver> job_resolver,
                     std::shared_ptr<const logging::LoggerFactory> logger_factory) = 0;
  // Ends the handler's own tasks and releases its devices.
  virtual void Stop() = 0;
};

}  // namespace korvel::domain::handler
