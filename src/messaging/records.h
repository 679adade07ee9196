// The records of the bus adapters that are not domain records: the device
// status a controller receives (with the agent it came from) and the
// connect announcement. Plain values; pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "domain/device.h"
#include "logging/logger.h"

namespace korvel::messaging {

// A device status as a controller receives it. korvel is the subject of
// the agent that owns the device, taken from the topic, never from the
// message.
struct KorvelDevice {
  std::string device;
  domain::device::Status status;
  std::string status_text;  // optional
  std::string korvel;

  friend bool operator==(const KorvelDevice&, const KorvelDevice&) = default;
};

// {"device", "status", "status_text" (left out when empty), "korvel"}
nlohmann::ordered_json ToJson(const KorvelDevice& device);
// Decodes the device members and checks them by the device-signal rule;
// korvel stays empty. Errors: "decode device status signal: ...", then the
// rule's texts.
Result<KorvelDevice> UnmarshalKorvelDevice(std::string_view payload);
// The record as a log group: device, status, status_text (when set), korvel.
logging::Attr LogAttr(std::string key, const KorvelDevice& device);

using ConnectStatus = std::string;
inline constexpr char kConnectStatusConnected[] = "connected";
inline constexpr char kConnectStatusDisconnecting[] = "disconnecting";

struct ConnectSignal {
  ConnectStatus status;
};

// {"status":"connected"}
std::string MarshalConnectSignal(const ConnectSignal& signal);

}  // namespace korvel::messaging
