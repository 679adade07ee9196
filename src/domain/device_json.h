// JSON form of the device status signal; the reading rules are those of the
// job records (job_json.h). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "domain/device.h"

namespace korvel::domain::device {

nlohmann::ordered_json ToJson(const StatusSignal& signal);
std::string MarshalStatusSignal(const StatusSignal& signal);
Result<StatusSignal> StatusSignalFromJson(const nlohmann::json& doc);
// Errors read "decode device status signal: ...".
Result<StatusSignal> UnmarshalStatusSignal(std::string_view text);

}  // namespace korvel::domain::device
