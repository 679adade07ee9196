// AgentWorker: the dispatcher of the run command. It takes the jobs that
// arrive from Central, checks each against the stored copy, stores it and
// starts the handler of the job's type on a task of its own; towards the
// handlers it offers the status signaler, the payload resolver and a job
// resolver per type. The signaler stores job status signals in the
// repository and publishes them, holding them while the broker is not
// connected; device status changes go out de-duplicated per device.
// Registration happens on one thread before Start; every other method may
// be called from any thread, the connection hooks from the messaging
// client's threads. The worker owns every thread it starts and joins them
// in Stop and on destruction.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "domain/device.h"
#include "domain/job.h"
#include "domain/job_handler.h"
#include "jobs/held_signal_store.h"
#include "jobs/job_repository.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"
#include "messaging/adapter_ports.h"

namespace korvel::jobs {

using JobSubscriber = messaging::Subscriber<domain::job::Job>;
using JobStatusPublisher = messaging::Publisher<domain::job::StatusSignal>;
using DeviceStatusPublisher = messaging::Publisher<domain::device::StatusSignal>;

// Capacity of each of the signaler's two queues; a handler waits only when
// one of them is full.
inline constexpr std::size_t kSignalQueueCapacity = 1000;
// Every device status is sent again this often while connected.
inline constexpr std::chrono::minutes kDeviceHeartbeat{20};

struct WorkerOptions {
  std::chrono::nanoseconds device_heartbeat = kDeviceHeartbeat;
  // Where held job signals are also kept, so that they outlive the
  // process; without it they are held in memory only. The signals it
  // loaded from an earlier run are sent on the next connection, before any
  // newer signal of their jobs.
  std::shared_ptr<HeldSignalStore> held_signals{};
};

// Handler calls that run at once. A call may block for the whole payload
// fetch (up to kPayloadTimeout), so a flood of jobs against a slow Central
// would otherwise start a thread per job; the rest wait in the queue.
inline constexpr std::size_t kMaxHandlerThreads = 64;

// Runs each submitted task on a thread of its own, up to max_threads at a
// time (later tasks wait for a thread), reusing a few idle threads so that
// a stream of short handler calls does not pay for a new thread each time.
// Waits for every task in Join.
class TaskRunner {
 public:
  explicit TaskRunner(std::size_t max_threads = kMaxHandlerThreads)
      : max_threads_(std::max<std::size_t>(max_threads, 1)) {}
  ~TaskRunner() { Join(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // False once Join has begun: the task is not run.
  bool Submit(std::function<void()> task);
  // Waits for the queued and running tasks to end, then for the threads.
  void Join();
  // Threads that run or wait for a task (tests).
  std::size_t ThreadCount();

 private:
  struct Thread {
    std::jthread thread;
  };
  void Loop(std::list<Thread>::iterator self);

  const std::size_t max_threads_;
  Mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> tasks_ KORVEL_GUARDED_BY(mu_);
  std::size_t idle_ KORVEL_GUARDED_BY(mu_) = 0;
  bool joining_ KORVEL_GUARDED_BY(mu_) = false;
  // Threads that run or wait, and threads that have ended, to be joined.
  std::list<Thread> threads_ KORVEL_GUARDED_BY(mu_);
  std::list<Thread> finished_ KORVEL_GUARDED_BY(mu_);
};

class AgentWorker {
 public:
  // Cannot fail; absent collaborators show up as failures of Start or as
  // dropped signals.
  AgentWorker(std::filesystem::path config_dir, std::shared_ptr<JobSubscriber> jobs,
              std::shared_ptr<JobStatusPublisher> job_status, std::shared_ptr<DeviceStatusPublisher> device_status,
              std::shared_ptr<LocalJobRepository> repo, std::shared_ptr<const logging::LoggerFactory> logging,
              WorkerOptions options = {});
  ~AgentWorker();
  AgentWorker(const AgentWorker&) = delete;
  AgentWorker& operator=(const AgentWorker&) = delete;

  // Registers the handler for its job type and starts it with the
  // worker's companions; "job handler with job type %s already exists"
  // (kConflict) when the type has a handler.
  Result<> RegisterJobHandler(std::shared_ptr<domain::handler::JobHandler> handler);
  // Subscribes to the jobs, picks up the stored ones and starts the tasks.
  // Once; later calls do nothing.
  Result<> Start();
  // Stops the handlers, ends the tasks and closes the signal queues; waits
  // for the handler calls in progress. Once, and only after a successful
  // Start.
  void Stop();

  // Connection hooks: devices are reported, then the held job signals
  // are sent.
  void OnConnected();
  // The connection counts as down (after any device publication in
  // progress), then every device is reported "offline".
  void OnDisconnecting();
  void ReportAllDevicesOffline();

  std::shared_ptr<domain::handler::StatusSignaler> Signaler() const;
  std::shared_ptr<domain::handler::PayloadResolver> PayloadResolver() const;
  bool Connected() const { return connected_.load(); }
  // Waits until at least n job signals are held for the next connection
  // (tests).
  bool WaitForHeldSignals(std::size_t n, std::chrono::milliseconds timeout) const;

  class SignalerImpl;

 private:
  void JobTask(std::stop_token stop, std::shared_ptr<Channel<domain::job::Job>> jobs);
  void JobStatusTask(std::stop_token stop);
  // Also sends the heartbeat: every device's status, while connected.
  void DeviceStatusTask(std::stop_token stop);
  void InvokeJobHandler(const domain::job::Job& job);
  void ReportAllDevicesStatus();
  void PublishDeviceIfConnected(const domain::device::StatusSignal& signal);
  std::vector<std::shared_ptr<domain::handler::JobHandler>> HandlersSnapshot() const;

  const std::filesystem::path config_dir_;
  const WorkerOptions options_;
  // Read without a lock by the job signals; cleared under device_gate_mu_.
  std::atomic<bool> connected_{false};
  // Held across the connection check and the publication of a device
  // status, so that the disconnect hook's "offline" reports come after any
  // publication that saw the connection up.
  Mutex device_gate_mu_;
  const std::shared_ptr<JobSubscriber> jobs_;
  const std::shared_ptr<LocalJobRepository> repo_;
  const std::shared_ptr<const logging::LoggerFactory> logging_;
  const logging::Logger logger_;
  // Ends the tasks and the payload fetches made for the handlers.
  std::stop_source stop_;
  const Context ctx_;
  std::shared_ptr<SignalerImpl> signaler_;
  std::shared_ptr<domain::handler::PayloadResolver> payloader_;

  mutable SharedMutex mutex_;
  std::map<std::string, std::shared_ptr<domain::handler::JobHandler>, std::less<>> job_handlers_
      KORVEL_GUARDED_BY(mutex_);

  Mutex lifecycle_mu_;
  bool start_tried_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  std::atomic<bool> started_{false};
  bool stopped_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  bool stop_done_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  std::condition_variable_any stop_done_cv_;

  TaskRunner handler_tasks_;
  // Last: joined before anything they use is destroyed.
  std::jthread job_task_;
  std::jthread job_status_task_;
  std::jthread device_status_task_;
};

}  // namespace korvel::jobs
