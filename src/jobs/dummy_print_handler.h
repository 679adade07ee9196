// DummyPrintHandler: a demonstration handler of the job type
// "marking-print" that needs neither the marking application nor a
// printer. It walks every new job through "processing" to "completed" with
// fixed pauses, fetches the payload to prove the payload path, and drives
// one simulated device that is "busy" while any job prints. HandleJob may
// run on several threads at once; Stop ends every pause at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "domain/job_handler.h"
#include "logging/logger.h"

namespace korvel::jobs {

inline constexpr char kDummyDeviceName[] = "Dummy Print Device";

class DummyPrintHandler final : public domain::handler::JobHandler {
 public:
  // pause: each of the handler's waits (2 s in the demonstration).
  explicit DummyPrintHandler(std::string device_name = kDummyDeviceName,
                             domain::device::Status initial_status = domain::device::kReady,
                             std::chrono::milliseconds pause = std::chrono::seconds(2));

  std::vector<domain::device::StatusSignal> DeviceStatus() override;
  // Acts on "pending" jobs only: "processing", payload, device "busy",
  // "completed", device "ready"; without a payload "failed" with "Missing
  // payload". A stopped handler leaves the job where it is.
  void HandleJob(const domain::job::Job& job) override;
  Result<> Init(const std::filesystem::path& config_dir) override;
  std::vector<domain::job::StatusSignal> JobStatus() override { return {}; }
  domain::job::Type JobType() const override { return domain::job::kTypeMarkingPrint; }
  void Start(const std::filesystem::path& config_dir, std::shared_ptr<domain::handler::StatusSignaler> signaler,
             std::shared_ptr<domain::handler::PayloadResolver> payload_resolver,
             std::shared_ptr<domain::handler::JobResolver> job_resolver,
             std::shared_ptr<const logging::LoggerFactory> logger_factory) override;
  void Stop() override;

 private:
  // False when the handler stopped during the pause.
  bool Pause();
  void MarkDeviceInUse();
  void ReleaseDevice();

  std::shared_ptr<domain::handler::StatusSignaler> signaler_;
  std::shared_ptr<domain::handler::PayloadResolver> payload_resolver_;
  std::shared_ptr<domain::handler::JobResolver> job_resolver_;
  const std::string device_name_;
  domain::device::Status device_status_ KORVEL_GUARDED_BY(mutex_);
  int active_jobs_ KORVEL_GUARDED_BY(mutex_) = 0;
  SharedMutex mutex_;
  std::shared_ptr<const logging::LoggerFactory> logger_factory_;
  logging::Logger logger_;
  const std::chrono::milliseconds pause_;
  std::stop_source stop_;
  std::mutex pause_mu_;
  std::condition_variable_any pause_cv_;
};

}  // namespace korvel::jobs
