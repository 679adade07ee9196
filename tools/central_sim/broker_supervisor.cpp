/*
 * Replaces the running broker on request: kills it, waits, starts another on the same port and has
 * Central's link reconnected before clients are let back in. Restart does the killing and leaves a
 * request for the worker thread, where Loop passes it to RunRestart. From there relink_ leads to
 * LinkDone, and an error at either stage to Failed. mutex_ guards the phase, broker_ and the
 * pending request, and is released during the slow steps so that State can still answer.
 */
#include "central_sim/broker_supervisor.h"

#include <fmt/format.h>

#include "central_sim/log.h"

namespace korvel::central_sim {

// Members initialise in declaration order, so port_ must be declared before broker_, whose
// initialiser empties the pointer, and worker_ after everything Loop uses.
BrokerSupervisor::BrokerSupervisor(Central& central, std::unique_ptr<BrokerProcess> broker,
                                   std::filesystem::path state_dir, std::string mosquitto_path,
                                   BrokerProcess::Accounts accounts, RelinkFn relink, FailedFn failed)
    : central_(central),
      state_dir_(std::move(state_dir)),
      mosquitto_path_(std::move(mosquitto_path)),
      accounts_(std::move(accounts)),
      port_(broker->Port()),
      relink_(std::move(relink)),
      failed_(std::move(failed)),
      broker_(std::move(broker)),
      worker_([this](std::stop_token stop) { Loop(stop); }) {}

BrokerSupervisor::~BrokerSupervisor() { Stop(); }

const char* BrokerSupervisor::PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kUp: return "up";
    case Phase::kDown: return "down";
    case Phase::kStarting: return "starting";
    case Phase::kLinking: return "linking";
    case Phase::kFailed: return "failed";
  }
  return "unknown";
}

// The caller holds mutex_. The pid is null from the kill until the new process is stored.
OJson BrokerSupervisor::StateLocked() const {
  OJson state{{"state", PhaseName(phase_)}, {"port", port_}};
  state["pid"] = broker_ ? OJson(broker_->Pid()) : OJson(nullptr);
  state["restarts"] = restarts_;
  if (!accounts_.bench_password.empty()) state["bench_user"] = "bench";
  return state;
}

OJson BrokerSupervisor::State() const {
  std::lock_guard lock(mutex_);
  return StateLocked();
}

// Also true after a failed restart, since only kUp counts as running.
bool BrokerSupervisor::Restarting() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::kUp;
}

// A deliberate kill is not reported here: Restart clears broker_ before it lets go of mutex_.
bool BrokerSupervisor::DiedUnexpectedly(int* status) {
  std::lock_guard lock(mutex_);
  return broker_ && broker_->Exited(status);
}

// Returns once the old broker is dead, without waiting for the new one. Requiring kUp keeps
// requests from overlapping.
Result<OJson> BrokerSupervisor::Restart(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::kUp || !broker_) {
    return Fail(ErrorCondition::kConflict, fmt::format("the broker is not up (it is {})", PhaseName(phase_)));
  }
  const int restart = ++restarts_;
  phase_ = Phase::kDown;
  // Refused from now on: the front must not hand a client to the new broker
  // before Central's link has subscribed there again.
  central_.SetBrokerAvailable(false);
  // Read now because broker_ is gone when the event is written.
  const pid_t pid = broker_->Pid();
  broker_->Kill();
  broker_.reset();
  std::optional<PortHold> hold;
  if (auto taken = PortHold::Take(port_)) {
    hold.emplace(std::move(*taken));
  } else {
    LogWarn("Cannot hold the broker's port during the pause", {{"error", taken.error().Text()}});
  }
  const uint64_t since =
      central_.Events().Append("broker", OJson{{"state", "down"}, {"restart", restart}, {"port", port_}, {"pid", pid}});
  LogInfo("Broker killed for a restart", {{"pid", std::to_string(pid)},
                                          {"pause_ms", std::to_string(pause.count())},
                                          {"restart", std::to_string(restart)}});
  OJson state = StateLocked();
  state["since"] = since;
  state["pause_ms"] = pause.count();
  request_.emplace(Request{pause, std::move(hold), restart});
  cv_.notify_all();
  return state;
}

void BrokerSupervisor::Loop(std::stop_token stop) {
  while (true) {
    Request request{};
    {
      std::unique_lock lock(mutex_);
      // False means a stop with no request pending; a request already queued is still taken, and
      // RunRestart then sees the stop.
      if (!cv_.wait(lock, stop, [&] { return request_.has_value(); })) return;
      request = std::move(*request_);
      request_.reset();
    }
    RunRestart(stop, std::move(request));
  }
}

void BrokerSupervisor::RunRestart(std::stop_token stop, Request request) {
  const int restart = request.restart;
  {
    std::unique_lock lock(mutex_);
    // The constant false predicate makes notifications and spurious wakeups harmless: only the
    // full pause or a stop ends the wait.
    cv_.wait_for(lock, stop, request.pause, [] { return false; });
    if (stop.stop_requested()) return;
    phase_ = Phase::kStarting;
  }
  auto started = BrokerProcess::Start(state_dir_, mosquitto_path_, accounts_, port_);
  // Held until Start has returned, so the port is never left free between the two brokers.
  request.hold.reset();
  if (!started) return Failed(restart, Wrap(started.error(), "broker could not be started again"));
  {
    std::lock_guard lock(mutex_);
    broker_ = std::move(*started);
    phase_ = Phase::kLinking;
  }
  // The new broker is already in broker_, so Stop can end it.
  if (stop.stop_requested()) return;
  relink_([this, restart](Result<> linked) { LinkDone(restart, std::move(linked)); });
}

void BrokerSupervisor::LinkDone(int restart, Result<> linked) {
  if (!linked) return Failed(restart, Wrap(linked.error(), "Central's link could not reconnect"));
  OJson up{{"state", "up"}, {"restart", restart}, {"port", port_}};
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kUp;
    up["pid"] = broker_ ? OJson(broker_->Pid()) : OJson(nullptr);
  }
  central_.SetBrokerAvailable(true);
  central_.Events().Append("broker", up);
  LogInfo("Broker restarted", {{"port", std::to_string(port_)}, {"restart", std::to_string(restart)}});
}

// Final: the phase never returns to kUp, so later Restart calls get a conflict and the broker
// stays marked unavailable. failed_ may run on the worker thread and so must not call Stop, which
// joins it.
void BrokerSupervisor::Failed(int restart, const Error& error) {
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kFailed;
  }
  central_.Events().Append("broker", OJson{{"state", "failed"}, {"restart", restart}, {"error", error.Text()}});
  LogError("The broker could not be restarted", {{"error", error.Text()}});
  if (failed_) failed_(error);
}

// Joins before locking, because the worker needs mutex_ to finish. A repeated call skips the join.
void BrokerSupervisor::Stop() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  // Its forking thread is gone, so the broker has been told to end already;
  // Stop reaps it.
  std::lock_guard lock(mutex_);
  if (broker_) broker_->Stop();
}

}  // namespace korvel::central_sim
