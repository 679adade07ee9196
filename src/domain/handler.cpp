/*
 * Narrows the job status vocabulary to the values a handler may report; one exact-match lookup
 * serves both the parser and the signal check.
 */
#include "domain/handler.h"

#include <array>

#include "domain/text.h"

namespace korvel::domain::handler {
namespace {

// Pending, cancel and delete are left out, so job::ParseStatus accepts "cancel" while ParseStatus
// in this namespace fails on it.
constexpr std::array<std::string_view, 5> kHandlerStatuses = {job::kProcessing, job::kCompleted, job::kFailed,
                                                              job::kCanceled, job::kDeleted};

}  // namespace

bool IsHandlerStatus(std::string_view s) {
  for (std::string_view known : kHandlerStatuses) {
    if (known == s) return true;
  }
  return false;
}

Result<job::Status> ParseStatus(std::string_view s) {
  if (IsHandlerStatus(s)) return job::Status(s);
  return Failf("unknown handler status: {}", s);
}

Result<> IsValidJobStatusSignal(const job::StatusSignal* signal) {
  if (signal == nullptr) return Fail("nil status signal");
  if (IsBlank(signal->id)) return Fail("empty job id");
  if (!IsHandlerStatus(signal->status)) return Failf("unknown handler status: {}", signal->status);
  return Ok();
}

}  // namespace korvel::domain::handler
