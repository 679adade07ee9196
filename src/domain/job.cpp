/*
 * Keeps the job vocabulary in tables and answers questions from them. Each status has one row with
 * its weight, finality and possible next statuses, and a shared lookup serves parsing, weights,
 * transitions and validation. An unknown status has no row and so gets an error or a negative
 * answer. Job validation joins that lookup with the type, language tag and name rules and returns
 * the first failure.
 */
#include "domain/job.h"

#include <array>

#include "domain/identifiers.h"
#include "domain/language_tag.h"
#include "domain/text.h"

namespace korvel::domain::job {
namespace {

constexpr std::array<std::string_view, 2> kTypes = {kTypeMarkingPrint, kTypeRailAssembler};

struct StatusInfo {
  std::string_view status;
  std::optional<int> weight;
  bool final;
  // The row of the transition table: the statuses listed as possible next.
  std::array<std::string_view, 5> next;
};

constexpr std::array<StatusInfo, 8> kStatuses = {{
    {kPending, 1, false, {kProcessing, kCompleted, kFailed, kCancel, kDelete}},
    {kCancel, std::nullopt, false, {kCanceled}},
    {kDelete, std::nullopt, false, {kDeleted}},
    {kProcessing, 2, false, {kCompleted, kFailed, kCancel, kDelete}},
    {kCompleted, 3, true, {kDelete}},
    {kCanceled, 3, true, {kDelete}},
    {kFailed, 3, true, {kDelete}},
    {kDeleted, 4, true, {}},
}};

const StatusInfo* Find(std::string_view status) {
  for (const auto& info : kStatuses) {
    if (info.status == status) return &info;
  }
  return nullptr;
}

}  // namespace

Result<Type> ParseJobType(std::string_view s) {
  for (std::string_view known : kTypes) {
    if (known == s) return Type(s);
  }
  return Failf("unknown job type: {}", s);
}

Result<Status> ParseStatus(std::string_view s) {
  if (Find(s) != nullptr) return Status(s);
  return Failf("unknown job status: {}", s);
}

bool IsFinal(std::string_view status) {
  const StatusInfo* info = Find(status);
  return info != nullptr && info->final;
}

std::optional<int> Weight(std::string_view status) {
  const StatusInfo* info = Find(status);
  // Empty for a request as well as for an unknown status; ParseStatus tells the two apart.
  return info != nullptr ? info->weight : std::nullopt;
}

bool CanTransitionTo(std::string_view current, std::string_view next) {
  const StatusInfo* from = Find(current);
  // Rows shorter than five are padded with empty entries, which never match.
  if (from == nullptr || next.empty()) return false;
  bool listed = false;
  for (std::string_view candidate : from->next) listed = listed || candidate == next;
  if (!listed) return false;
  // Delete has no weight, so the comparison at the end would refuse it; completed to delete passes
  // here.
  if (next == kDelete && current != kDeleted) return true;
  // Cancel has no weight either and needs the same early answer.
  if (next == kCancel && !from->final) return true;
  // A current request has no weight to compare, so being listed is enough: cancel to canceled
  // passes here.
  if (!from->weight) return true;
  std::optional<int> to_weight = Weight(next);
  // Otherwise the weight must not fall: pending (1) to failed (3) passes.
  return to_weight && *to_weight >= *from->weight;
}

Result<> IsValidJob(const Job* job) {
  if (job == nullptr) return Fail("job is nil");
  if (IsBlank(job->id)) return Fail("job id is empty");
  if (IsBlank(job->name)) return Fail("job name is empty");
  if (Find(job->status) == nullptr) return Failf("unknown job status: {}", job->status);
  if (auto type = ParseJobType(job->type); !type) return std::unexpected(type.error());
  // An empty tag skips the check because the field is optional.
  if (!job->language_tag.empty()) {
    if (auto tag = IsValidLanguageTag(job->language_tag); !tag) return tag;
  }
  if (auto app = IsValidMQTTSingleSegmentName(job->app); !app) {
    return FailWrap(app.error(), "job app name is invalid");
  }
  if (auto controller = IsValidMQTTSingleSegmentName(job->controller); !controller) {
    return FailWrap(controller.error(), "job controller name is invalid");
  }
  if (auto korvel = IsValidMQTTSingleSegmentName(job->korvel); !korvel) {
    return FailWrap(korvel.error(), "job korvel name is invalid");
  }
  if (!job->created_at) return Fail("job created at time is empty");
  if (!job->modified_at) return Fail("job modified at time is empty");
  // Both times are known to be set by now, so they can be dereferenced; equal times pass.
  if (*job->modified_at < *job->created_at) return Fail("job modified at time is before created at time");
  return Ok();
}

}  // namespace korvel::domain::job
