// ZelCommunicator: the protocol driver of one ZEL printer. It owns the
// printer's connector, polls the printer's state on a thread of its own,
// signals every state as a device status, keeps the last one for status
// queries, and offers the output device handler a readiness wait and the
// print data send. Every exchange with the printer runs under the device
// lock; the polling thread only tries the lock and skips its round while a
// print holds it. After five failed state reads in a row a total cancel is
// sent and the device rests for a pause.
//
// Start and Stop are called by the owner's thread; WaitForReady,
// SendPrintJobData and SetJobProcessing by the owner's job thread;
// DeviceStatus from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "domain/device.h"
#include "logging/logger_factory.h"
#include "marking/marking_config.h"
#include "marking/ports.h"
#include "marking/zel_connector.h"
#include "marking/zel_state.h"

namespace korvel::marking {

// A mutex taken only by trying; waiters poll.
class TryMutex {
 public:
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct ZelCommunicatorOptions {
  OutputDeviceConfig config{};
  std::chrono::nanoseconds common_polling_interval{0};
  // The owner's context: its cancellation ends polling and every wait.
  Context ctx{};
  MarkingPrintStatusSignaler* signaler = nullptr;  // optional, not owned
  int max_errors_for_total_cancel = 5;
  ZelTimings timings{};
  // Makes the connector instead of the choice by configuration (tests).
  std::function<std::unique_ptr<ZelConnector>()> connector_factory{};
};

class ZelCommunicator {
 public:
  explicit ZelCommunicator(ZelCommunicatorOptions options);
  ~ZelCommunicator();
  ZelCommunicator(const ZelCommunicator&) = delete;
  ZelCommunicator& operator=(const ZelCommunicator&) = delete;

  // Names the logger, chooses and starts the connector, starts polling.
  // factory must outlive Stop. Effective once.
  void Start(const logging::LoggerFactory& factory);
  // Ends polling and every wait of this communicator, joins the polling
  // thread and stops the connector. Effective once; also run by the
  // destructor.
  void Stop();

  void SetJobProcessing(bool processing);
  bool IsJobProcessing() const;

  // Holds the device lock and queries until the printer is ready or
  // reports an error state (a communication failure included). Fails only
  // when cancelled, with the cancellation error.
  Result<> WaitForReady();
  // Sends data under the device lock without reading an answer.
  bool SendPrintJobData(std::string_view description, std::string_view data);

  // Empty before the first query; else the device's last state.
  std::vector<domain::device::StatusSignal> DeviceStatus() const;
  // For callers holding the device lock: query, keep and signal.
  void QueryAndSignalDeviceStatusForLockedAccess();

  std::optional<ZelStateQueryResult> LastDeviceStatus() const;
  // The device's own interval when set, else the common one.
  std::chrono::nanoseconds PollingInterval() const;
  // The logger name of a device's communicator.
  static std::string LoggerName(std::string_view device_name);

 private:
  std::unique_ptr<ZelConnector> MakeConnector();
  void QueryLoop(std::stop_token stop);
  ZelStateQueryResult QueryCurrentDeviceStatus();
  void SignalDeviceStatus(const ZelStateQueryResult& r);
  void SendTotalCancel();
  Result<> AcquireLockForDevice();
  // Waits d or until stopped; false when stopped.
  bool Pause(std::chrono::nanoseconds d);
  bool Stopped() const { return stop_.stop_requested(); }

  ZelCommunicatorOptions options_;
  logging::Logger logger_;
  std::unique_ptr<ZelConnector> connector_;
  TryMutex device_try_mu_;
  mutable Mutex job_processing_mu_;
  bool is_job_processing_ KORVEL_GUARDED_BY(job_processing_mu_) = false;
  mutable Mutex last_mu_;
  std::optional<ZelStateQueryResult> last_device_status_ KORVEL_GUARDED_BY(last_mu_);
  // Used only under the device lock.
  LogOnce log_once_;
  int err_counter_total_cancel_ = 0;

  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> ctx_link_;
  Mutex lifecycle_mu_;
  bool started_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  bool stopped_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  std::jthread poller_;
};

// Fails with the error a cancelled wait returns.
Error CancelledError();

}  // namespace korvel::marking
