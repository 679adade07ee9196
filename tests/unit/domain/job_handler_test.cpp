/*
 * Exercises the contract between a job handler and the services it is given. Start hands the
 * handler a signaler and resolvers; HandleJob then looks up the payload and reports progress
 * through the signaler, which validates each signal before storing it. The test keeps its own
 * reference to the signaler and reads the recorded jobs back from it. The stubs give fixed
 * answers, so the order and text of the signals are fully predictable. Start has to come before
 * HandleJob, which uses the stored pointers without checking them.
 */
#include "domain/job_handler.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/handler.h"

namespace korvel::domain::handler {
namespace {

// A signaler that follows the contract: validate, refuse without queuing,
// queue what is valid.
class RecordingSignaler final : public StatusSignaler {
 public:
  // Validation comes before the lock and the push, so a refused signal returns its error and
  // leaves the queue as it was.
  Result<> SignalDeviceStatus(const device::StatusSignal& signal) override {
    if (auto r = device::IsValidStatusSignal(signal); !r) return r;
    std::lock_guard lock(mu_);
    devices_.push_back(signal);
    return Ok();
  }
  Result<> SignalJobStatus(const job::StatusSignal& signal) override {
    if (auto r = IsValidJobStatusSignal(signal); !r) return r;
    std::lock_guard lock(mu_);
    jobs_.push_back(signal);
    return Ok();
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // signalling.
  std::vector<job::StatusSignal> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  // Mutable so that the const reader Jobs() can lock it. It guards both queues.
  mutable std::mutex mu_;
  std::vector<device::StatusSignal> devices_;
  std::vector<job::StatusSignal> jobs_;
};

class StubPayloads final : public PayloadResolver {
 public:
  // Only "job-1" has a payload. The error for other ids matters, because the handler passes its
  // text on as the status text of the failed job.
  Result<std::shared_ptr<const job::Payload>> PayloadForJob(std::string_view job_id) override {
    if (job_id != "job-1") return Failf("payload for job {} not found", job_id);
    return std::make_shared<const job::Payload>(
        job::Payload{.content = "<l/>", .content_type = "text/xml", .file_name = ""});
  }
};

class StubJobs final : public JobResolver {
 public:
  Result<std::vector<std::string>> FIFOJobIDs() override { return std::vector<std::string>{"job-1"}; }
  // Answers for whatever id is asked, with a job that has only its id filled in.
  Result<job::Job> Job(std::string_view job_id) override {
    job::Job j;
    j.id = std::string(job_id);
    return j;
  }
};

// The smallest handler: completes every pending job whose payload resolves.
class CompletingHandler final : public JobHandler {
 public:
  std::vector<device::StatusSignal> DeviceStatus() override { return {{"printer-1", device::kReady, ""}}; }
  // Reports processing before the lookup, then exactly one final status: failed with the
  // resolver's error text, or completed. The early return keeps a failed job from being reported
  // as completed as well. Results of the signaler are dropped on purpose with the void casts, so a
  // refused signal does not stop the job.
  void HandleJob(const job::Job& j) override {
    (void)signaler_->SignalJobStatus({j.id, job::kProcessing, ""});
    auto payload = payloads_->PayloadForJob(j.id);
    if (!payload) {
      (void)signaler_->SignalJobStatus({j.id, job::kFailed, payload.error().Text()});
      return;
    }
    (void)signaler_->SignalJobStatus({j.id, job::kCompleted, ""});
  }
  Result<> Init(const std::filesystem::path&) override { return Ok(); }
  std::vector<job::StatusSignal> JobStatus() override { return {}; }
  job::Type JobType() const override { return job::kTypeMarkingPrint; }
  // Takes shared ownership of the services, so they live at least as long as the handler holds
  // them. The path and the logger factory are ignored, which is why the test may pass nullptr for
  // the latter.
  void Start(const std::filesystem::path&, std::shared_ptr<StatusSignaler> signaler,
             std::shared_ptr<PayloadResolver> payloads, std::shared_ptr<JobResolver> jobs,
             std::shared_ptr<const logging::LoggerFactory>) override {
    signaler_ = std::move(signaler);
    payloads_ = std::move(payloads);
    jobs_ = std::move(jobs);
  }
  void Stop() override {}

 private:
  std::shared_ptr<StatusSignaler> signaler_;
  std::shared_ptr<PayloadResolver> payloads_;
  std::shared_ptr<JobResolver> jobs_;
};

// One job with a payload and one without, run in turn on the same handler. The exact list checks
// that a failure does not affect the job before it and that each job gives two signals, in order.
TEST(JobHandlerContractTest, HandlerReportsThroughTheSignaler) {
  auto signaler = std::make_shared<RecordingSignaler>();
  std::unique_ptr<JobHandler> handler = std::make_unique<CompletingHandler>();
  handler->Start("/tmp", signaler, std::make_shared<StubPayloads>(), std::make_shared<StubJobs>(), nullptr);
  job::Job ok;
  ok.id = "job-1";
  handler->HandleJob(ok);
  job::Job missing;
  missing.id = "job-2";
  handler->HandleJob(missing);
  handler->Stop();
  EXPECT_EQ(signaler->Jobs(), (std::vector<job::StatusSignal>{{"job-1", "processing", ""},
                                                              {"job-1", "completed", ""},
                                                              {"job-2", "processing", ""},
                                                              {"job-2", "failed", "payload for job job-2 not found"}}));
}

// "pending" is a valid status for a stored job but not one a handler may signal, and a blank
// device name is refused like a missing one. The empty list shows that the refused job signal was
// not recorded.
TEST(JobHandlerContractTest, SignalerRefusesInvalidSignals) {
  RecordingSignaler signaler;
  EXPECT_EQ(signaler.SignalJobStatus({"job-1", "pending", ""}).error().Text(), "unknown handler status: pending");
  EXPECT_EQ(signaler.SignalDeviceStatus({" ", "ready", ""}).error().Text(), "invalid device name");
  EXPECT_TRUE(signaler.Jobs().empty());
}

}  // namespace
}  // namespace korvel::domain::handler
