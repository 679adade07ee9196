// The statuses a job handler may signal, and the rule for the job status
// signals it sends. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"
#include "domain/job.h"

namespace korvel::domain::handler {

// A handler reports outcomes only: processing, completed, failed, canceled
// and deleted. Returns s when it is one of them, else "unknown handler
// status: <s>".
Result<job::Status> ParseStatus(std::string_view s);
bool IsHandlerStatus(std::string_view s);

// "nil status signal" (null pointer), "empty job id" (blank after trimming
// white space), "unknown handler status: %s"; otherwise valid.
Result<> IsValidJobStatusSignal(const job::StatusSignal* signal);
inline Result<> IsValidJobStatusSignal(const job::StatusSignal& signal) { return IsValidJobStatusSignal(&signal); }

}  // namespace korvel::domain::handler
