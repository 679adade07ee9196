// The service manager's notification protocol, spoken directly over the
// datagram socket it names in NOTIFY_SOCKET: "READY=1" once the agent is
// connected, "STOPPING=1" on the way out, "WATCHDOG=1" at half the interval
// it asks for. Outside a service (no NOTIFY_SOCKET) every call does
// nothing and succeeds.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace korvel::systemd {

// Sends one notification ("READY=1", "STATUS=...", ...). A socket name
// that is neither an absolute path nor "@abstract" is invalid input.
Result<> Notify(std::string_view state);

// The watchdog interval the manager set for this process (WATCHDOG_USEC,
// when WATCHDOG_PID is unset or names this process), or nullopt.
std::optional<std::chrono::microseconds> WatchdogInterval();

// Keeps the service manager's watchdog fed: "WATCHDOG=1" at once and then
// every half interval, on a thread of its own, until destroyed.
class WatchdogPinger {
 public:
  explicit WatchdogPinger(std::chrono::microseconds interval);
  ~WatchdogPinger();
  WatchdogPinger(const WatchdogPinger&) = delete;
  WatchdogPinger& operator=(const WatchdogPinger&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace korvel::systemd
