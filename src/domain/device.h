// Device status vocabulary and the device status signal that handlers send
// for every device they drive. Plain values; pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::domain::device {

using Status = std::string;
inline constexpr char kUnknown[] = "unknown";
inline constexpr char kReady[] = "ready";
inline constexpr char kOffline[] = "offline";
inline constexpr char kBusy[] = "busy";
inline constexpr char kError[] = "error";

// Returns s when it is a known device status, else "unknown device status: <s>".
Result<Status> ParseStatus(std::string_view s);

// The state of one device.
struct StatusSignal {
  std::string device;  // the device name
  Status status;
  std::string status_text;  // optional

  friend bool operator==(const StatusSignal&, const StatusSignal&) = default;
};

// "nil status signal" (null pointer), "invalid device name" (blank after
// trimming white space), "unknown device status: %s"; otherwise valid.
Result<> IsValidStatusSignal(const StatusSignal* signal);
inline Result<> IsValidStatusSignal(const StatusSignal& signal) { return IsValidStatusSignal(&signal); }

}  // namespace korvel::domain::device
