/*
 * Answers questions about printer types by searching constant name tables, supplies the default
 * configuration and turns free text into logger names. The type checks compare exact spellings,
 * while the way a printer is attached follows from its host name and serial number alone. Spans
 * handed to callers point into the constant tables and stay valid for the whole run.
 */
#include "marking/marking_config.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/ascii_trim.h"

namespace korvel::marking {
namespace {

// A new type belongs here and in its family table below: IsKnownType searches this one, the family
// predicates only theirs.
constexpr std::array<std::string_view, 12> kAllTypes = {kTypeUnknown, kTypeZelK1, kTypeZelK2, kTypeZelK3,
                                                        kTypeZelK4,   kTypeZelK5, kTypeZelK6, kTypeZelK7,
                                                        kTypeZelK8,   kTypeRv1,   kTypeRv2,   kTypeRv3};
constexpr std::array<std::string_view, 8> kZelTypes = {kTypeZelK1, kTypeZelK2, kTypeZelK3, kTypeZelK4,
                                                       kTypeZelK5, kTypeZelK6, kTypeZelK7, kTypeZelK8};
constexpr std::array<std::string_view, 3> kRvxTypes = {kTypeRv1, kTypeRv2, kTypeRv3};

bool Contains(std::span<const std::string_view> set, std::string_view type) {
  return std::find(set.begin(), set.end(), type) != set.end();
}

}  // namespace

std::span<const std::string_view> AllTypes() { return kAllTypes; }
std::span<const std::string_view> ZelTypes() { return kZelTypes; }
std::span<const std::string_view> RvxTypes() { return kRvxTypes; }

std::vector<std::string> UsbProductIds(std::string_view type) {
  // The two special types are also in kZelTypes, so they must be tested before the family check,
  // which would give them "07D0".
  if (type == kTypeZelK7) return {"E051", "07E0"};
  if (type == kTypeZelK8) return {"0045"};
  if (Contains(kZelTypes, type)) return {"07D0"};
  return {};
}

bool OutputDeviceConfig::IsKnownType() const { return device_type != kTypeUnknown && Contains(kAllTypes, device_type); }
bool OutputDeviceConfig::IsZelType() const { return Contains(kZelTypes, device_type); }
bool OutputDeviceConfig::IsRvxType() const { return Contains(kRvxTypes, device_type); }
bool OutputDeviceConfig::IsLanDevice() const { return !TrimAscii(host_name).empty(); }
bool OutputDeviceConfig::IsUsbDevice() const { return !TrimAscii(serial_number).empty() && !IsLanDevice(); }

MarkingPrintConfig DefaultMarkingPrintConfig() {
  MarkingPrintConfig config;
  config.marking.payload_types = {kLavoPayloadContentType};
  config.output_devices.polling_interval = kDefaultPollingInterval;
  config.labrix_pro.spooler_projects_timeout = kDefaultSpoolerProjectsTimeout;
  return config;
}

std::string MakeLoggerName(std::string_view prefix, std::string_view name) {
  std::string cleaned(name);
  for (char& c : cleaned) {
    if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') c = '_';
  }
  const auto first = cleaned.find_first_not_of('_');
  // For "-ZEL K1-" the text is now "_ZEL_K1_": first is 1, the last match 6, so six characters
  // remain, "ZEL_K1". A name of separators alone becomes empty.
  cleaned =
      first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
  std::string result = prefix.empty() ? cleaned : std::string(prefix) + "_" + cleaned;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string collapsed;
  collapsed.reserve(result.size());
  for (char c : result) {
    // Collapsing runs after the join, so prefix "a_" with name "b" gives "a_b".
    if (c == '_' && !collapsed.empty() && collapsed.back() == '_') continue;
    collapsed.push_back(c);
  }
  return collapsed;
}

}  // namespace korvel::marking
