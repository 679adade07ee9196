// The private broker's keeper: owns the running mosquitto, tells a death
// that was asked for (a restart through /test/broker/restart) from one that was
// not, and carries a restart through: SIGKILL, the port held during the
// pause, the same port and accounts again, then Central's link reconnected
// before connections are let through. Owned by main; every method may be
// called from any thread. Restarts run on one thread the supervisor owns
// for its whole life: a broker dies with the thread that forked it
// (PR_SET_PDEATHSIG), so that thread must outlive every broker it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "central_sim/broker_process.h"
#include "central_sim/central.h"
#include "core/error.h"

namespace korvel::central_sim {

class BrokerSupervisor final : public BrokerControl {
 public:
  // Asks Central's link to connect again and to call `done` once it is
  // subscribed (or has failed).
  using RelinkFn = std::function<void(std::function<void(Result<>)> done)>;
  // Called once when a restart could not bring the broker or the link back.
  using FailedFn = std::function<void(const Error&)>;

  BrokerSupervisor(Central& central, std::unique_ptr<BrokerProcess> broker, std::filesystem::path state_dir,
                   std::string mosquitto_path, BrokerProcess::Accounts accounts, RelinkFn relink, FailedFn failed);
  ~BrokerSupervisor() override;
  BrokerSupervisor(const BrokerSupervisor&) = delete;
  BrokerSupervisor& operator=(const BrokerSupervisor&) = delete;

  Result<OJson> Restart(std::chrono::milliseconds pause) override;
  OJson State() const override;

  uint16_t Port() const { return port_; }
  // After SIGCHLD: true (with the wait status) when the running broker
  // ended although nobody asked for it. A broker killed for a restart is
  // reaped by the restart and never counts.
  bool DiedUnexpectedly(int* status);
  // True from the kill until the link is back: the link's loss is expected.
  bool Restarting() const;
  // Ends a restart under way (its pause at once; a start-up in progress
  // within its own bound), then stops the broker. Idempotent.
  void Stop();

 private:
  enum class Phase { kUp, kDown, kStarting, kLinking, kFailed };
  static const char* PhaseName(Phase phase);
  OJson StateLocked() const;

  struct Request {
    std::chrono::milliseconds pause;
    std::optional<PortHold> hold;
    int restart;
  };
  void Loop(std::stop_token stop);
  void RunRestart(std::stop_token stop, Request request);
  void LinkDone(int restart, Result<> linked);
  void Failed(int restart, const Error& error);

  Central& central_;
  const std::filesystem::path state_dir_;
  const std::string mosquitto_path_;
  const BrokerProcess::Accounts accounts_;
  const uint16_t port_;
  RelinkFn relink_;
  FailedFn failed_;

  mutable std::mutex mutex_;
  std::unique_ptr<BrokerProcess> broker_;  // null from the kill until the new one runs
  Phase phase_ = Phase::kUp;
  int restarts_ = 0;
  std::optional<Request> request_;
  std::condition_variable_any cv_;
  std::jthread worker_;  // last member: started once everything else is set
};

}  // namespace korvel::central_sim
