// Fakes of the marking module's ports for its tests: a status signaler that
// records what reaches it, and an output device handler that reports each
// printer job at once or holds it until the test releases it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "marking/ports.h"

namespace korvel::marking::testing {

class RecordingMarkingSignaler final : public MarkingPrintStatusSignaler {
 public:
  bool SignalDeviceStatus(const domain::device::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    devices_.push_back(signal);
    cv_.notify_all();
    return true;
  }
  bool SignalJobStatus(const domain::job::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(signal);
    cv_.notify_all();
    return true;
  }
  std::vector<domain::job::StatusSignal> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // Waits for a job signal of this job with a final status.
  std::optional<domain::job::StatusSignal> WaitFinal(const std::string& job_id,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::optional<domain::job::StatusSignal> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& s : jobs_) {
        if (s.id == job_id && s.status != domain::job::kProcessing) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<domain::job::StatusSignal> jobs_;
  std::vector<domain::device::StatusSignal> devices_;
};

// Reports every job with status (and text) the moment it is added, unless
// holding; held jobs wait for Release.
class FakeOutputDevice final : public OutputDeviceHandler {
 public:
  explicit FakeOutputDevice(std::string status = domain::job::kCompleted, bool hold = false)
      : status_(std::move(status)), hold_(hold) {}
  void AddJob(std::shared_ptr<OutputDeviceJob> job) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
      cv_.notify_all();
      if (hold_) return;
    }
    job->status_change_callback(status_, "reported by " + job->print_to);
  }
  void Start(const logging::LoggerFactory*, MarkingPrintStatusSignaler*) override {}
  void Stop() override {}

  std::vector<std::shared_ptr<OutputDeviceJob>> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  bool WaitJobs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
  }
  void Release() {
    for (const auto& job : Jobs()) job->status_change_callback(status_, "reported by " + job->print_to);
  }

 private:
  const std::string status_;
  const bool hold_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<OutputDeviceJob>> jobs_;
};

}  // namespace korvel::marking::testing
