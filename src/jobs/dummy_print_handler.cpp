/*
 * Simulates one print job per HandleJob call, on the calling thread, with timed waits in place of
 * real work. Start has to run first, because jobs are ignored until the signaler and payload
 * resolver are set. Concurrent calls share the device status and a count of active jobs, and Stop
 * reaches them through the stop source that Pause checks.
 */
#include "jobs/dummy_print_handler.h"

#include "domain/job_log.h"

namespace korvel::jobs {

DummyPrintHandler::DummyPrintHandler(std::string device_name, domain::device::Status initial_status,
                                     std::chrono::milliseconds pause)
    : device_name_(std::move(device_name)), device_status_(std::move(initial_status)), pause_(pause) {}

std::vector<domain::device::StatusSignal> DummyPrintHandler::DeviceStatus() {
  ReaderMutexLock lock(mutex_);
  return {domain::device::StatusSignal{device_name_, device_status_, ""}};
}

Result<> DummyPrintHandler::Init(const std::filesystem::path&) { return Ok(); }

void DummyPrintHandler::Start(const std::filesystem::path& config_dir,
                              std::shared_ptr<domain::handler::StatusSignaler> signaler,
                              std::shared_ptr<domain::handler::PayloadResolver> payload_resolver,
                              std::shared_ptr<domain::handler::JobResolver> job_resolver,
                              std::shared_ptr<const logging::LoggerFactory> logger_factory) {
  // Stored without a lock, so Start has to finish before HandleJob runs on another thread.
  signaler_ = std::move(signaler);
  payload_resolver_ = std::move(payload_resolver);
  job_resolver_ = std::move(job_resolver);
  logger_factory_ = std::move(logger_factory);
  if (logger_factory_) logger_ = logger_factory_->NewNamedLogger("dummy_print_handler");
  logger_.Info("DummyPrintHandler starting", logging::String("config_dir", config_dir.string()));
}

void DummyPrintHandler::Stop() {
  logger_.Info("DummyPrintHandler stopping");
  // The stop source is never renewed: after this, each later Pause returns false at once.
  stop_.request_stop();
  pause_cv_.notify_all();
}

bool DummyPrintHandler::Pause() {
  std::unique_lock lock(pause_mu_);
  // The predicate stays false so that a spurious wakeup cannot shorten the pause; only the timeout
  // or a stop ends it.
  pause_cv_.wait_for(lock, stop_.get_token(), pause_, [] { return false; });
  return !stop_.stop_requested();
}

void DummyPrintHandler::MarkDeviceInUse() {
  WriterMutexLock lock(mutex_);
  ++active_jobs_;
  // Signalled under the lock, so signals leave in the order of the changes. With two overlapping
  // jobs the count goes 1, 2, 1, 0, giving one busy and one ready signal.
  if (device_status_ != domain::device::kBusy) {
    device_status_ = domain::device::kBusy;
    (void)signaler_->SignalDeviceStatus({device_name_, domain::device::kBusy, ""});
  }
}

void DummyPrintHandler::ReleaseDevice() {
  WriterMutexLock lock(mutex_);
  if (active_jobs_ > 0) --active_jobs_;
  if (active_jobs_ == 0 && device_status_ != domain::device::kReady) {
    device_status_ = domain::device::kReady;
    (void)signaler_->SignalDeviceStatus({device_name_, domain::device::kReady, ""});
  }
}

void DummyPrintHandler::HandleJob(const domain::job::Job& job) {
  if (job.status != domain::job::kPending || !signaler_ || !payload_resolver_) return;
  if (!Pause()) return;
  (void)signaler_->SignalJobStatus({job.id, domain::job::kProcessing, ""});
  logger_.Info("Getting the payload", logging::String("id", job.id));
  auto payload = payload_resolver_->PayloadForJob(job.id);
  if (payload && *payload) {
    MarkDeviceInUse();
    // Frees the device on every way out, after the completed signal or when a stop cuts the print
    // short.
    struct Release {
      DummyPrintHandler* handler;
      ~Release() { handler->ReleaseDevice(); }
    } release{this};
    logger_.Info("Printing the payload", logging::String("id", job.id),
                 domain::job::LogAttr("payload", payload->get()));
    if (!Pause()) return;
    (void)signaler_->SignalJobStatus({job.id, domain::job::kCompleted, ""});
    return;
  }
  // A successful result can still hold a null payload, which has no error of its own.
  const Error error = payload ? Error("payload is empty", ErrorCondition::kNotFound) : payload.error();
  logger_.Error("Missing payload", logging::String("id", job.id), logging::Err(error));
  if (!Pause()) return;
  (void)signaler_->SignalJobStatus({job.id, domain::job::kFailed, "Missing payload"});
}

}  // namespace korvel::jobs
