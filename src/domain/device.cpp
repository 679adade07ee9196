/*
 * Checks device statuses against a fixed list by exact, case-sensitive comparison; the parser and
 * the signal check share that lookup, so both accept the same values.
 */
#include "domain/device.h"

#include <array>

#include "domain/text.h"

namespace korvel::domain::device {
namespace {

constexpr std::array<std::string_view, 5> kStatuses = {kUnknown, kReady, kOffline, kBusy, kError};

bool IsKnown(std::string_view s) {
  for (std::string_view known : kStatuses) {
    if (known == s) return true;
  }
  return false;
}

}  // namespace

Result<Status> ParseStatus(std::string_view s) {
  if (IsKnown(s)) return Status(s);
  return Failf("unknown device status: {}", s);
}

Result<> IsValidStatusSignal(const StatusSignal* signal) {
  // Comes first because the checks after it dereference the pointer.
  if (signal == nullptr) return Fail("nil status signal");
  if (IsBlank(signal->device)) return Fail("invalid device name");
  if (!IsKnown(signal->status)) return Failf("unknown device status: {}", signal->status);
  return Ok();
}

}  // namespace korvel::domain::device
