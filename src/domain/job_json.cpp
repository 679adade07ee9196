#include "domain/job_json.h"

#include "core/base64.h"
#include "domain/device_json.h"
#include "domain/json_util.h"

namespace korvel::domain {
namespace {

using json_util::Json;
using json_util::OrderedJson;

// Runs the member reads in order and stops at the first error.
template <typename... Reads>
Result<> All(Reads&&... reads) {
  Result<> r = Ok();
  ((r = r ? reads() : r), ...);
  return r;
}

// Null is an empty record; anything else must be an object.
template <typename Record, typename Read>
Result<Record> FromJson(const Json& doc, Read read) {
  Record record;
  if (doc.is_null()) return record;
  if (auto r = json_util::ExpectObject(doc); !r) return std::unexpected(r.error());
  if (auto r = read(doc, record); !r) return std::unexpected(r.error());
  return record;
}

template <typename Record>
Result<Record> Unmarshal(std::string_view text, std::size_t limit, std::string_view what,
                         Result<Record> (*from_json)(const Json&)) {
  auto doc = json_util::Parse(text, limit);
  if (!doc) return FailWrap(doc.error(), what);
  auto record = from_json(*doc);
  if (!record) return FailWrap(record.error(), what);
  return record;
}

}  // namespace

namespace job {

std::string FormatTime(const OptionalTime& time) {
  return time ? json_util::FormatTimeUTC(*time) : std::string(json_util::kZeroTimeText);
}

OrderedJson ToJson(const Job& job) {
  OrderedJson doc = OrderedJson::object();
  doc["id"] = job.id;
  doc["name"] = job.name;
  doc["app"] = job.app;
  doc["controller"] = job.controller;
  doc["status"] = job.status;
  if (!job.status_text.empty()) doc["status_text"] = job.status_text;
  doc["type"] = job.type;
  if (!job.device.empty()) doc["device"] = job.device;
  if (!job.language_tag.empty()) doc["language_tag"] = job.language_tag;
  doc["korvel"] = job.korvel;
  doc["created_at"] = FormatTime(job.created_at);
  doc["modified_at"] = FormatTime(job.modified_at);
  return doc;
}

OrderedJson ToJson(const Payload& payload) {
  OrderedJson doc = OrderedJson::object();
  doc["content"] = EncodeBase64(payload.content);
  doc["content_type"] = payload.content_type;
  if (!payload.file_name.empty()) doc["file_name"] = payload.file_name;
  return doc;
}

OrderedJson ToJson(const Assignment& assignment) {
  OrderedJson doc = OrderedJson::object();
  doc["name"] = assignment.name;
  doc["type"] = assignment.type;
  if (!assignment.device.empty()) doc["device"] = assignment.device;
  if (!assignment.korvel.empty()) doc["korvel"] = assignment.korvel;
  if (!assignment.language_tag.empty()) doc["language_tag"] = assignment.language_tag;
  if (assignment.payload) doc["payload"] = ToJson(*assignment.payload);
  return doc;
}

OrderedJson ToJson(const StatusSignal& signal) {
  OrderedJson doc = OrderedJson::object();
  doc["id"] = signal.id;
  doc["status"] = signal.status;
  if (!signal.status_text.empty()) doc["status_text"] = signal.status_text;
  return doc;
}

std::string MarshalJob(const Job& job) { return json_util::Dump(ToJson(job)); }
std::string MarshalPayload(const Payload& payload) { return json_util::Dump(ToJson(payload)); }
std::string MarshalAssignment(const Assignment& assignment) { return json_util::Dump(ToJson(assignment)); }
std::string MarshalStatusSignal(const StatusSignal& signal) { return json_util::Dump(ToJson(signal)); }

Result<Job> JobFromJson(const Json& doc) {
  return FromJson<Job>(doc, [](const Json& d, Job& job) {
    using namespace json_util;
    return All([&] { return ReadString(d, "id", job.id); }, [&] { return ReadString(d, "name", job.name); },
               [&] { return ReadString(d, "app", job.app); },
               [&] { return ReadString(d, "controller", job.controller); },
               [&] { return ReadString(d, "status", job.status); },
               [&] { return ReadString(d, "status_text", job.status_text); },
               [&] { return ReadString(d, "type", job.type); },
               [&] { return ReadString(d, "device", job.device); },
               [&] { return ReadString(d, "language_tag", job.language_tag); },
               [&] { return ReadString(d, "korvel", job.korvel); },
               [&] { return ReadTime(d, "created_at", job.created_at); },
               [&] { return ReadTime(d, "modified_at", job.modified_at); });
  });
}

Result<Payload> PayloadFromJson(const Json& doc) {
  return FromJson<Payload>(doc, [](const Json& d, Payload& payload) {
    using namespace json_util;
    return All([&] { return ReadBase64(d, "content", payload.content); },
               [&] { return ReadString(d, "content_type", payload.content_type); },
               [&] { return ReadString(d, "file_name", payload.file_name); });
  });
}

Result<Assignment> AssignmentFromJson(const Json& doc) {
  return FromJson<Assignment>(doc, [](const Json& d, Assignment& assignment) {
    using namespace json_util;
    return All([&] { return ReadString(d, "name", assignment.name); },
               [&] { return ReadString(d, "type", assignment.type); },
               [&] { return ReadString(d, "device", assignment.device); },
               [&] { return ReadString(d, "korvel", assignment.korvel); },
               [&] { return ReadString(d, "language_tag", assignment.language_tag); },
               [&]() -> Result<> {
                 auto it = d.find("payload");
                 if (it == d.end() || it->is_null()) return Ok();
                 auto payload = PayloadFromJson(*it);
                 if (!payload) return FailWrap(payload.error(), "member \"payload\"");
                 assignment.payload = std::move(*payload);
                 return Ok();
               });
  });
}

Result<StatusSignal> StatusSignalFromJson(const Json& doc) {
  return FromJson<StatusSignal>(doc, [](const Json& d, StatusSignal& signal) {
    using namespace json_util;
    return All([&] { return ReadString(d, "id", signal.id); },
               [&] { return ReadString(d, "status", signal.status); },
               [&] { return ReadString(d, "status_text", signal.status_text); });
  });
}

Result<Job> UnmarshalJob(std::string_view text) {
  return Unmarshal<Job>(text, json_util::kMaxRecordBytes, "decode job", &JobFromJson);
}

Result<Payload> UnmarshalPayload(std::string_view text) {
  return Unmarshal<Payload>(text, kMaxPayloadJSONBytes, "decode payload", &PayloadFromJson);
}

Result<Assignment> UnmarshalAssignment(std::string_view text) {
  return Unmarshal<Assignment>(text, kMaxPayloadJSONBytes, "decode job assignment", &AssignmentFromJson);
}

Result<StatusSignal> UnmarshalStatusSignal(std::string_view text) {
  return Unmarshal<StatusSignal>(text, json_util::kMaxRecordBytes, "decode job status signal",
                                 &StatusSignalFromJson);
}

}  // namespace job

namespace device {

OrderedJson ToJson(const StatusSignal& signal) {
  OrderedJson doc = OrderedJson::object();
  doc["device"] = signal.device;
  doc["status"] = signal.status;
  if (!signal.status_text.empty()) doc["status_text"] = signal.status_text;
  return doc;
}

std::string MarshalStatusSignal(const StatusSignal& signal) { return json_util::Dump(ToJson(signal)); }

Result<StatusSignal> StatusSignalFromJson(const Json& doc) {
  return FromJson<StatusSignal>(doc, [](const Json& d, StatusSignal& signal) {
    using namespace json_util;
    return All([&] { return ReadString(d, "device", signal.device); },
               [&] { return ReadString(d, "status", signal.status); },
               [&] { return ReadString(d, "status_text", signal.status_text); });
  });
}

Result<StatusSignal> UnmarshalStatusSignal(std::string_view text) {
  return Unmarshal<StatusSignal>(text, json_util::kMaxRecordBytes, "decode device status signal",
                                 &StatusSignalFromJson);
}

}  // namespace device
}  // namespace korvel::domain
