#include "jobs/agent_worker.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "domain/handler.h"
#include "domain/job_json.h"
#include "domain/job_log.h"
#include "jobs/resolvers.h"

namespace korvel::jobs {
namespace {

using DeviceSignal = domain::device::StatusSignal;
using domain::job::Job;
using JobSignal = domain::job::StatusSignal;

logging::Attr SignalAttr(const JobSignal& signal) {
  return logging::Group("signal", {logging::String("id", signal.id), logging::String("status", signal.status),
                                   logging::String("status_text", signal.status_text)});
}

logging::Attr SignalAttr(const DeviceSignal& signal) {
  return logging::Group("signal", {logging::String("device", signal.device), logging::String("status", signal.status),
                                   logging::String("status_text", signal.status_text)});
}

// Whether the current thread is the one thread runs on.
bool IsSelf(const std::jthread& thread) { return thread.get_id() == std::this_thread::get_id(); }

void JoinUnlessSelf(std::jthread& thread) {
  if (thread.joinable() && !IsSelf(thread)) thread.join();
}

}  // namespace

// ---- TaskRunner ----

bool TaskRunner::Submit(std::function<void()> task) {
  std::list<Thread> finished;
  {
    MutexLock lock(mu_);
    if (joining_) return false;
    finished.swap(finished_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      --idle_;
      wake_.notify_one();
    } else if (threads_.size() < max_threads_) {
      auto self = threads_.emplace(threads_.end());
      self->thread = std::jthread([this, self] { Loop(self); });
    }
  }
  // Threads that have ended are joined here, outside the lock.
  return true;
}

// A thread runs tasks while there are any; once none is left it waits as
// an idle thread, or leaves when enough others wait already. Submit takes
// a waiting thread out of the idle count when it queues a task for it; a
// thread that finds its task taken by another counts itself idle again.
void TaskRunner::Loop(std::list<Thread>::iterator self) {
  constexpr std::size_t kMaxIdle = 8;
  MutexLock lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Unlock();
      task();
      task = nullptr;
      lock.Lock();
      continue;
    }
    if (joining_ || idle_ >= kMaxIdle) break;
    ++idle_;
    wake_.wait(lock, [this] {
      mu_.AssertHeld();  // the wait calls its predicate with the lock held
      return !tasks_.empty() || joining_;
    });
  }
  // The next Submit (or Join) joins this thread; moving the node between
  // lists leaves the thread object where it is.
  finished_.splice(finished_.end(), threads_, self);
}

std::size_t TaskRunner::ThreadCount() {
  MutexLock lock(mu_);
  return threads_.size();
}

void TaskRunner::Join() {
  {
    MutexLock lock(mu_);
    joining_ = true;
    wake_.notify_all();
  }
  // No thread starts once joining_ is set; a thread that ends moves its node
  // to finished_, so wait for the running ones first, then join them all.
  while (true) {
    std::list<Thread>::iterator running;
    {
      MutexLock lock(mu_);
      running = std::find_if(threads_.begin(), threads_.end(), [](const Thread& t) {
        return t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id();
      });
      if (running == threads_.end()) break;
    }
    running->thread.join();
  }
  std::list<Thread> finished;
  {
    MutexLock lock(mu_);
    finished.swap(finished_);
  }
  for (auto& t : finished) {
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
  }
}

// ---- signaler ----

class AgentWorker::SignalerImpl final : public domain::handler::StatusSignaler {
 public:
  SignalerImpl(std::shared_ptr<LocalJobRepository> repo, std::shared_ptr<JobStatusPublisher> job_status,
               std::shared_ptr<DeviceStatusPublisher> device_status, const logging::LoggerFactory* logging,
               std::shared_ptr<HeldSignalStore> store)
      : repo_(std::move(repo)),
        job_publisher_(std::move(job_status)),
        device_publisher_(std::move(device_status)),
        logger_(logging != nullptr ? logging->NewNamedLogger("signaler") : logging::Logger()),
        store_(std::move(store)) {
    if (!store_) return;
    // A signal of an earlier run was held before the repository took its
    // status, and this run's repository does not know the job: it goes to
    // Central as it is.
    for (JobSignal& signal : store_->TakeLoaded()) {
      pending_[signal.id].push_back(Held{std::move(signal), true});
    }
  }

  Result<> SignalJobStatus(const JobSignal& signal) override {
    if (auto valid = domain::handler::IsValidJobStatusSignal(signal); !valid) return valid;
    if (!job_signals.Send(signal)) return Fail(ErrorCondition::kCancelled, "status signaler is stopped");
    return Ok();
  }

  Result<> SignalDeviceStatus(const DeviceSignal& signal) override {
    if (auto valid = domain::device::IsValidStatusSignal(signal); !valid) return valid;
    MutexLock lock(device_mu_);
    if (device_signals.Closed()) return Fail(ErrorCondition::kCancelled, "status signaler is stopped");
    auto known = device_status_by_name_.find(signal.device);
    if (known != device_status_by_name_.end() && known->second == signal.status) return Ok();
    device_status_by_name_[signal.device] = signal.status;
    if (!device_signals.Send(signal)) return Fail(ErrorCondition::kCancelled, "status signaler is stopped");
    return Ok();
  }

  // The live path of a job signal. While connected, the job's held signals
  // go first; the new one joins them if any of them is still held, so that
  // Central sees one job's statuses in the order they were given.
  void ReportOrQueue(const JobSignal& signal, bool connected) {
    MutexLock lock(mu_);
    NotifyOnExit notify{held_changed_};
    if (!connected) {
      HoldLocked(Held{signal, false});
      return;
    }
    const bool behind = FlushLocked(signal.id);
    if (behind) {
      HoldLocked(Held{signal, false});
    } else if (auto hold = PublishStep(Held{signal, false})) {
      HoldLocked(std::move(*hold));
    }
    CompactLocked();
  }

  // The stored state of a job sent back to Central as it is, without the
  // repository's change check; held when it cannot be sent. The job is read
  // under the lock that every status change of the live path takes, so a
  // status stored meanwhile is what goes out, never the one before it.
  void ReportBack(const std::string& id) {
    MutexLock lock(mu_);
    NotifyOnExit notify{held_changed_};
    if (!repo_) return;
    auto stored = repo_->Read(id);
    if (!stored || !*stored) return;
    const JobSignal signal{(*stored)->id, (*stored)->status, (*stored)->status_text};
    const bool behind = FlushLocked(signal.id);
    if (behind) {
      if (domain::handler::IsValidJobStatusSignal(signal)) HoldLocked(Held{signal, true});
    } else if (auto hold = PublishStep(Held{signal, true})) {
      HoldLocked(std::move(*hold));
    }
    CompactLocked();
  }

  // Sends the held signals of every job.
  void ReportQueued() {
    MutexLock lock(mu_);
    if (!repo_ || !job_publisher_) return;
    std::vector<std::string> ids;
    ids.reserve(pending_.size());
    for (const auto& [id, held] : pending_) ids.push_back(id);
    for (const auto& id : ids) FlushLocked(id);
    CompactLocked();
  }

  void PublishDevice(const DeviceSignal& signal) {
    if (auto valid = domain::device::IsValidStatusSignal(signal); !valid) {
      logger_.Error("Invalid device signal", SignalAttr(signal), logging::Err(valid.error()));
      return;
    }
    if (!device_publisher_) return;
    if (auto published = device_publisher_->Publish(signal); !published) {
      logger_.Error("Failed to publish device signal", SignalAttr(signal), logging::Err(published.error()));
    }
  }

  void Stop() {
    std::call_once(close_once_, [this] {
      job_signals.Close();
      {
        MutexLock lock(device_mu_);
        device_signals.Close();
      }
    });
  }

  // Waits until at least n signals are held (tests).
  bool WaitForHeld(std::size_t n, std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return held_changed_.wait_for(lock, timeout, [&] {
      mu_.AssertHeld();  // the wait calls its predicate with the lock held
      std::size_t count = 0;
      for (const auto& [id, held] : pending_) count += held.size();
      return count >= n;
    });
  }

  Channel<JobSignal> job_signals{kSignalQueueCapacity};
  Channel<DeviceSignal> device_signals{kSignalQueueCapacity};

 private:
  // A held signal; applied once the repository has taken its status, so
  // that sending it later does not ask the repository again (which would
  // see no change and drop it: Central would never learn the status).
  struct Held {
    JobSignal signal;
    bool applied = false;
  };

  struct NotifyOnExit {
    std::condition_variable_any& cv;
    ~NotifyOnExit() { cv.notify_all(); }
  };

  // The publish step: validation, the repository's change (unless applied
  // already), publication. Returns what must be held, if anything.
  std::optional<Held> PublishStep(Held held) {
    if (auto valid = domain::handler::IsValidJobStatusSignal(held.signal); !valid) {
      logger_.Error("Invalid job status signal, not processing further", SignalAttr(held.signal),
                    logging::Err(valid.error()));
      return std::nullopt;
    }
    if (!held.applied) {
      if (!repo_) return std::nullopt;
      auto change = repo_->SetStatus(held.signal);
      if (!change) {
        logger_.Error("Failed to set job status in repo", SignalAttr(held.signal), logging::Err(change.error()));
        return std::nullopt;
      }
      if (!change->changed) return std::nullopt;
      held.applied = true;
    }
    if (!job_publisher_) return held;
    if (auto published = job_publisher_->Publish(held.signal); !published) {
      if (!IsTransient(published.error())) {
        // Sending it again would be refused again, and it would hold up
        // every later signal of its job for ever.
        logger_.Error("Failed to publish status signal, dropping it", SignalAttr(held.signal),
                      logging::Err(published.error()));
        return std::nullopt;
      }
      logger_.Error("Failed to publish status signal", SignalAttr(held.signal), logging::Err(published.error()));
      return held;
    }
    return std::nullopt;
  }

  // A refusal of the signal itself (not authorised, malformed, too large)
  // would be refused again on every connection. Anything else, including a
  // failure that says nothing about its cause, is kept: the repository has
  // taken the status, and dropping the signal would leave Central without it.
  static bool IsTransient(const Error& error) {
    switch (error.Condition()) {
      case ErrorCondition::kInvalidInput:
      case ErrorCondition::kForbidden: return false;
      default: return true;
    }
  }

  // Sends the job's held signals in order, stopping at the first that must
  // be held again (the later ones then wait behind it). True when some
  // remain held.
  bool FlushLocked(const std::string& id) KORVEL_REQUIRES(mu_) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    std::deque<Held>& held = it->second;
    while (!held.empty()) {
      auto again = PublishStep(held.front());
      if (again) {
        held.front() = std::move(*again);
        return true;
      }
      held.pop_front();
      left_ = true;
    }
    pending_.erase(it);
    return false;
  }

  void HoldLocked(Held held) KORVEL_REQUIRES(mu_) {
    logger_.Info("Job status signal held until connected", SignalAttr(held.signal));
    if (store_) {
      if (auto kept = store_->Append(held.signal); !kept) {
        if (!store_failing_) logger_.Warn("Job status signals held in memory only", logging::Err(kept.error()));
        store_failing_ = true;
      }
    }
    pending_[held.signal.id].push_back(std::move(held));
  }

  // Once held signals have left, the file is rewritten with the ones that
  // remain (none: it goes).
  void CompactLocked() KORVEL_REQUIRES(mu_) {
    if (!store_ || !left_) return;
    left_ = false;
    std::vector<JobSignal> remaining;
    for (const auto& [id, held] : pending_) {
      for (const Held& h : held) remaining.push_back(h.signal);
    }
    auto written = store_->Replace(remaining);
    if (!written) {
      logger_.Error("Failed to rewrite the held job status signals", logging::Err(written.error()));
      store_failing_ = true;
      return;
    }
    if (*written < remaining.size()) {
      logger_.Warn("Job status signals held in memory only", logging::Uint("kept", *written),
                   logging::Uint("held", remaining.size()));
      store_failing_ = true;
      return;
    }
    store_failing_ = false;
  }

  const std::shared_ptr<LocalJobRepository> repo_;
  const std::shared_ptr<JobStatusPublisher> job_publisher_;
  const std::shared_ptr<DeviceStatusPublisher> device_publisher_;
  const logging::Logger logger_;
  std::once_flag close_once_;
  Mutex mu_;
  std::condition_variable_any held_changed_;
  std::map<std::string, std::deque<Held>> pending_ KORVEL_GUARDED_BY(mu_);
  const std::shared_ptr<HeldSignalStore> store_;
  // Some held signal was sent or dropped since the file was last written.
  bool left_ KORVEL_GUARDED_BY(mu_) = false;
  bool store_failing_ KORVEL_GUARDED_BY(mu_) = false;
  Mutex device_mu_;
  std::map<std::string, domain::device::Status> device_status_by_name_ KORVEL_GUARDED_BY(device_mu_);
};

namespace {

class WorkerPayloadResolver final : public domain::handler::PayloadResolver {
 public:
  WorkerPayloadResolver(std::shared_ptr<LocalJobRepository> repo, Context ctx)
      : repo_(std::move(repo)), ctx_(std::move(ctx)) {}

  Result<std::shared_ptr<const domain::job::Payload>> PayloadForJob(std::string_view job_id) override {
    if (!repo_) return Fail(ErrorCondition::kUnavailable, "job repository is nil");
    return repo_->Payload(job_id, ctx_);
  }

 private:
  std::shared_ptr<LocalJobRepository> repo_;
  Context ctx_;
};

}  // namespace

// ---- AgentWorker ----

AgentWorker::AgentWorker(std::filesystem::path config_dir, std::shared_ptr<JobSubscriber> jobs,
                         std::shared_ptr<JobStatusPublisher> job_status,
                         std::shared_ptr<DeviceStatusPublisher> device_status, std::shared_ptr<LocalJobRepository> repo,
                         std::shared_ptr<const logging::LoggerFactory> logging, WorkerOptions options)
    : config_dir_(std::move(config_dir)),
      options_(options),
      jobs_(std::move(jobs)),
      repo_(std::move(repo)),
      logging_(std::move(logging)),
      logger_(logging_ ? logging_->NewNamedLogger("worker") : logging::Logger()),
      ctx_(stop_.get_token()),
      signaler_(std::make_shared<SignalerImpl>(repo_, std::move(job_status), std::move(device_status), logging_.get(),
                                               options_.held_signals)),
      payloader_(std::make_shared<WorkerPayloadResolver>(repo_, ctx_)) {}

AgentWorker::~AgentWorker() {
  Stop();
  // A worker that never started, or stopped from one of its own tasks,
  // still ends everything here.
  stop_.request_stop();
  signaler_->Stop();
  handler_tasks_.Join();
}

std::shared_ptr<domain::handler::StatusSignaler> AgentWorker::Signaler() const { return signaler_; }

bool AgentWorker::WaitForHeldSignals(std::size_t n, std::chrono::milliseconds timeout) const {
  return signaler_->WaitForHeld(n, timeout);
}
std::shared_ptr<domain::handler::PayloadResolver> AgentWorker::PayloadResolver() const { return payloader_; }

Result<> AgentWorker::RegisterJobHandler(std::shared_ptr<domain::handler::JobHandler> handler) {
  if (!handler) return Fail(ErrorCondition::kInvalidInput, "job handler is nil");
  WriterMutexLock lock(mutex_);
  const std::string type = handler->JobType();
  if (job_handlers_.contains(type)) {
    return Failf(ErrorCondition::kConflict, "job handler with job type {} already exists", type);
  }
  job_handlers_.emplace(type, handler);
  handler->Start(config_dir_, signaler_, payloader_, std::make_shared<JobResolver>(type, repo_), logging_);
  return Ok();
}

Result<> AgentWorker::Start() {
  MutexLock lock(lifecycle_mu_);
  if (start_tried_ && started_) return Ok();
  start_tried_ = true;
  logger_.Info("Worker starting");
  auto fail = [this](Error error) -> Result<> {
    logger_.Error("Worker start failed", logging::Err(error));
    return Fail(std::move(error));
  };
  if (!jobs_)
    return fail(Error("failed to subscribe to job bus: job subscriber is nil", ErrorCondition::kInvalidInput));
  if (!repo_) return fail(Error("job repository is nil", ErrorCondition::kInvalidInput));
  auto channel = jobs_->Subscribe();
  if (!channel) return fail(Wrap(channel.error(), "failed to subscribe to job bus"));
  auto stored = repo_->JobsFIFO();
  if (!stored) {
    logger_.Error("Failed to retrieve jobs FIFO from repo", logging::Err(stored.error()));
    return fail(stored.error());
  }
  for (const JobRecord& job : (*stored)->ValuesFIFO()) {
    if (!job) continue;
    logger_.Info("Picking up job from repo queue", domain::job::LogAttr("job", *job));
    InvokeJobHandler(*job);
  }
  job_task_ = std::jthread([this, jobs = std::move(*channel)](std::stop_token stop) { JobTask(stop, jobs); });
  started_ = true;
  job_status_task_ = std::jthread([this](std::stop_token stop) { JobStatusTask(stop); });
  device_status_task_ = std::jthread([this](std::stop_token stop) { DeviceStatusTask(stop); });
  return Ok();
}

void AgentWorker::Stop() {
  {
    MutexLock lock(lifecycle_mu_);
    if (!started_) return;
    // Read under the lock Start writes them under; once started they do
    // not change any more, so the joins below need no lock.
    const bool own_task = IsSelf(job_task_) || IsSelf(job_status_task_) || IsSelf(device_status_task_);
    if (stopped_) {
      // Another thread stops the worker. One of the worker's own tasks
      // returns (that thread joins it); anybody else waits until the
      // worker has stopped, so that nobody joins a thread twice.
      if (!own_task) {
        stop_done_cv_.wait(lock, [this] {
          lifecycle_mu_.AssertHeld();  // the wait calls its predicate with the lock held
          return stop_done_;
        });
      }
      return;
    }
    stopped_ = true;
  }
  logger_.Info("Worker stopping");
  for (const auto& handler : HandlersSnapshot()) handler->Stop();
  stop_.request_stop();
  signaler_->Stop();
  for (std::jthread* task : {&job_task_, &job_status_task_, &device_status_task_}) {
    task->request_stop();
    JoinUnlessSelf(*task);
  }
  handler_tasks_.Join();
  MutexLock lock(lifecycle_mu_);
  stop_done_ = true;
  stop_done_cv_.notify_all();
}

void AgentWorker::JobTask(std::stop_token stop, std::shared_ptr<Channel<Job>> jobs) {
  while (true) {
    auto job = jobs->Receive(stop);
    if (stop.stop_requested() || stop_.stop_requested()) return;
    if (!job) {
      logger_.Info("Job channel closed");
      Stop();
      return;
    }
    InvokeJobHandler(*job);
  }
}

void AgentWorker::InvokeJobHandler(const Job& job) {
  auto stored = repo_->Read(job.id);
  if (stored && *stored && !domain::job::CanTransitionTo((*stored)->status, job.status)) {
    const Job& current = **stored;
    if (logger_.Enabled(logging::Level::kDebug)) {
      logger_.Debug(
          fmt::format("The repo job status {} cannot transition to incoming status {}", current.status, job.status),
          domain::job::LogAttr("job", job));
    }
    signaler_->ReportBack(job.id);
    return;
  }
  auto changed = repo_->Upsert(job);
  if (!changed && changed.error().Is(ErrorCondition::kConflict)) {
    // A status signal moved the job on after the check above.
    if (logger_.Enabled(logging::Level::kDebug)) {
      logger_.Debug("The repo job status changed before the incoming status could be stored",
                    domain::job::LogAttr("job", job), logging::Err(changed.error()));
    }
    signaler_->ReportBack(job.id);
    return;
  }
  if (!changed) {
    logger_.Error("Failed to upsert job in repo", domain::job::LogAttr("job", job), logging::Err(changed.error()));
  } else if (!*changed) {
    return;
  }
  if (domain::handler::IsHandlerStatus(job.status)) return;
  std::shared_ptr<domain::handler::JobHandler> handler;
  {
    ReaderMutexLock lock(mutex_);
    if (auto it = job_handlers_.find(job.type); it != job_handlers_.end()) handler = it->second;
  }
  if (!handler) {
    logger_.Error(fmt::format("No handler for job {} with status {}", job.type, job.status),
                  domain::job::LogAttr("job", job));
    return;
  }
  (void)handler_tasks_.Submit([handler, job] { handler->HandleJob(job); });
}

void AgentWorker::JobStatusTask(std::stop_token stop) {
  while (true) {
    auto signal = signaler_->job_signals.Receive(stop);
    if (stop.stop_requested()) return;
    if (!signal) {
      if (stop_.stop_requested()) return;
      logger_.Error("Job status channel closed before stopping the handler");
      Stop();
      return;
    }
    signaler_->ReportOrQueue(*signal, connected_.load());
  }
}

void AgentWorker::DeviceStatusTask(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto heartbeat = Clock::now() + options_.device_heartbeat;
  while (true) {
    auto signal = signaler_->device_signals.ReceiveUntil(heartbeat, stop);
    if (stop.stop_requested()) return;
    if (signal) {
      // While disconnected the change is dropped: every device is reported
      // afresh on the next connection.
      PublishDeviceIfConnected(*signal);
    } else if (signaler_->device_signals.Closed()) {
      if (stop_.stop_requested()) return;
      logger_.Error("Device channel closed before stopping the handler");
      Stop();
      return;
    }
    // Checked after every signal as well, so that a steady stream of
    // changes does not put the heartbeat off.
    if (const auto now = Clock::now(); now >= heartbeat) {
      heartbeat += options_.device_heartbeat;
      // A heartbeat that took longer than the period drops the missed ones.
      if (heartbeat <= now) heartbeat = now + options_.device_heartbeat;
      ReportAllDevicesStatus();
    }
  }
}

std::vector<std::shared_ptr<domain::handler::JobHandler>> AgentWorker::HandlersSnapshot() const {
  ReaderMutexLock lock(mutex_);
  std::vector<std::shared_ptr<domain::handler::JobHandler>> handlers;
  for (const auto& [type, handler] : job_handlers_) handlers.push_back(handler);
  return handlers;
}

void AgentWorker::PublishDeviceIfConnected(const DeviceSignal& signal) {
  MutexLock lock(device_gate_mu_);
  if (connected_.load()) signaler_->PublishDevice(signal);
}

void AgentWorker::ReportAllDevicesStatus() {
  for (const auto& handler : HandlersSnapshot()) {
    for (const DeviceSignal& signal : handler->DeviceStatus()) PublishDeviceIfConnected(signal);
  }
}

void AgentWorker::ReportAllDevicesOffline() {
  for (const auto& handler : HandlersSnapshot()) {
    for (const DeviceSignal& signal : handler->DeviceStatus()) {
      signaler_->PublishDevice(DeviceSignal{signal.device, domain::device::kOffline, ""});
    }
  }
}

void AgentWorker::OnConnected() {
  connected_ = true;
  ReportAllDevicesStatus();
  signaler_->ReportQueued();
}

void AgentWorker::OnDisconnecting() {
  {
    // Waits for a device publication in progress; none starts afterwards,
    // so "offline" is the last word on every device.
    MutexLock lock(device_gate_mu_);
    connected_ = false;
  }
  ReportAllDevicesOffline();
}

}  // namespace korvel::jobs
