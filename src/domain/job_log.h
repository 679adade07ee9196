// Log forms of the job records: what a job or payload looks like as an
// attribute of a log line. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "domain/job.h"
#include "logging/logger.h"

namespace korvel::domain::job {

// A pending or failed job shows every non-empty field (times when set):
// id, name, app, controller, status, status_text, type, device, korvel,
// language_tag, created_at, modified_at. Any other status shows the short
// form: id, name, status, status_text, type, device (each when non-empty).
std::vector<logging::Attr> LogValue(const Job& job);
// The group under key; an absent job is an empty group.
logging::Attr LogAttr(std::string key, const Job* job);
inline logging::Attr LogAttr(std::string key, const Job& job) { return LogAttr(std::move(key), &job); }

// file_name (also when empty), content_type, content_size_bytes; an absent
// payload is { present: false }. The content is never logged.
std::vector<logging::Attr> LogValue(const Payload* payload);
logging::Attr LogAttr(std::string key, const Payload* payload);
inline logging::Attr LogAttr(std::string key, const Payload& payload) { return LogAttr(std::move(key), &payload); }

}  // namespace korvel::domain::job
