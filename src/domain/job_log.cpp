/*
 * Builds the log attributes of jobs and payloads. The LogValue functions produce the attribute
 * lists, and the LogAttr functions wrap such a list in a group under the caller's key. A job's
 * status selects between a full and a short list, and a payload's content contributes only its
 * size.
 */
#include "domain/job_log.h"

namespace korvel::domain::job {
namespace {

void AddText(std::vector<logging::Attr>& attrs, const char* key, const std::string& value) {
  if (!value.empty()) attrs.push_back(logging::String(key, value));
}

void AddTime(std::vector<logging::Attr>& attrs, const char* key, const OptionalTime& value) {
  if (value) attrs.push_back(logging::Time(key, *value));
}

}  // namespace

std::vector<logging::Attr> LogValue(const Job& job) {
  std::vector<logging::Attr> attrs;
  // Pending and failed jobs get the full list; the early return keeps them out of the short one.
  if (job.status == kPending || job.status == kFailed) {
    // Matches the number of Add calls that follow, as does the 6 below, so the vector allocates
    // once. Adjust it when adding a field.
    attrs.reserve(12);
    AddText(attrs, "id", job.id);
    AddText(attrs, "name", job.name);
    AddText(attrs, "app", job.app);
    AddText(attrs, "controller", job.controller);
    AddText(attrs, "status", job.status);
    AddText(attrs, "status_text", job.status_text);
    AddText(attrs, "type", job.type);
    AddText(attrs, "device", job.device);
    AddText(attrs, "korvel", job.korvel);
    AddText(attrs, "language_tag", job.language_tag);
    AddTime(attrs, "created_at", job.created_at);
    AddTime(attrs, "modified_at", job.modified_at);
    return attrs;
  }
  attrs.reserve(6);
  AddText(attrs, "id", job.id);
  AddText(attrs, "name", job.name);
  AddText(attrs, "status", job.status);
  AddText(attrs, "status_text", job.status_text);
  AddText(attrs, "type", job.type);
  AddText(attrs, "device", job.device);
  return attrs;
}

logging::Attr LogAttr(std::string key, const Job* job) {
  // The null test is made here because the job's LogValue takes a reference; the payload's takes a
  // pointer and handles null itself.
  return logging::Group(std::move(key), job != nullptr ? LogValue(*job) : std::vector<logging::Attr>{});
}

std::vector<logging::Attr> LogValue(const Payload* payload) {
  if (payload == nullptr) return {logging::Bool("present", false)};
  return {logging::String("file_name", payload->file_name), logging::String("content_type", payload->content_type),
          logging::Int("content_size_bytes", static_cast<std::int64_t>(payload->content.size()))};
}

logging::Attr LogAttr(std::string key, const Payload* payload) {
  return logging::Group(std::move(key), LogValue(payload));
}

}  // namespace korvel::domain::job
