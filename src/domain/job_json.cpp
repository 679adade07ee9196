/*
 * Converts job, payload, assignment and status signal records to JSON text and back. Writing goes
 * from a ToJson function to json_util::Dump. Reading mostly goes through Unmarshal, which parses a
 * size-limited document, hands it to a FromJson function and prefixes any error with what was
 * being decoded. UnmarshalJob differs: it feeds the tokens to JobSaxDecoder and takes the result
 * from Finish. Because jobs thus have two readers, JobFromJson and the decoder must keep the same
 * fields, in the same order, with the same error texts.
 */
#include "domain/job_json.h"

#include <array>
#include <optional>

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
  // The fold runs left to right. Once r holds an error, the conditional hands r back instead of
  // calling the next read, so with "id" and "type" both wrong only "id" is reported.
  Result<> r = Ok();
  ((r = r ? reads() : r), ...);
  return r;
}

// Null is an empty record; anything else must be an object.
template <typename Record, typename Read>
Result<Record> FromJson(const Json& doc, Read read) {
  Record record;
  // This test has to come before ExpectObject, which would reject null.
  if (doc.is_null()) return record;
  if (auto r = json_util::ExpectObject(doc); !r) return std::unexpected(r.error());
  if (auto r = read(doc, record); !r) return std::unexpected(r.error());
  return record;
}

// Both stages get the same prefix, so a caller sees "decode payload: ..." whether the text was
// ill-formed or a member had the wrong type.
template <typename Record>
Result<Record> Unmarshal(std::string_view text, std::size_t limit, std::string_view what,
                         Result<Record> (*from_json)(const Json&)) {
  auto doc = json_util::Parse(text, limit);
  if (!doc) return FailWrap(doc.error(), what);
  auto record = from_json(*doc);
  if (!record) return FailWrap(record.error(), what);
  return record;
}

// Decodes a job straight from the token stream, without building a
// document: jobs arrive on every message, and this halves their cost. The
// outcome is the same as JobFromJson over a parsed document: the last of
// duplicate members wins, absent and null members leave the field empty,
// unknown members are skipped, a syntax error outranks a member error, and
// of several member errors the one of the earliest field is reported.
class JobSaxDecoder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The event handlers return true even after a member error, so that parsing reaches the end and
  // a later syntax error can still outrank it. Values other than strings are dropped, since no job
  // field takes one; only the type name is needed, for the error text.
  bool null() { return Scalar("null", nullptr); }
  bool boolean(bool) { return Scalar("boolean", nullptr); }
  bool number_integer(Json::number_integer_t) { return Scalar("number", nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar("number", nullptr); }
  bool number_float(Json::number_float_t, const string_t&) { return Scalar("number", nullptr); }
  bool string(string_t& value) { return Scalar("string", &value); }
  bool binary(binary_t&) { return Scalar("binary", nullptr); }

  bool start_object(std::size_t) { return Open("object"); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_array() { return Close(); }

  bool key(string_t& name) {
    // Keys of nested objects are ignored: in {"device":{"id":"x"}} the inner "id" arrives at depth
    // 2 and must not redirect field_ to the job's own id.
    if (depth_ == 1) field_ = FieldOf(name);
    return true;
  }

  // Returning false stops the parser. The text is kept for Finish, which looks at it before any
  // other error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = json_util::ExceptionText(e);
    return false;
  }

  // Call once, after parsing has ended: it moves the job and the errors out of the decoder.
  Result<job::Job> Finish() {
    if (syntax_error_) return Fail(*syntax_error_);
    if (top_error_) return Fail(*top_error_);
    // The slots are in kFields order, not arrival order: {"type":1,"id":2} reports "id", just as
    // JobFromJson would.
    for (auto& error : field_errors_) {
      if (error) return std::unexpected(std::move(*error));
    }
    return std::move(job_);
  }

 private:
  static constexpr int kNone = -1;
  // A field's position here is its number throughout the class: Text, kCreatedAt, kModifiedAt and
  // field_errors_ depend on it. The order also decides which error is reported, so it must match
  // the reads in JobFromJson.
  static constexpr std::array<std::string_view, 12> kFields = {
      "id",   "name",   "app",          "controller", "status",     "status_text",
      "type", "device", "language_tag", "korvel",     "created_at", "modified_at"};
  static constexpr int kCreatedAt = 10;
  static constexpr int kModifiedAt = 11;

  static int FieldOf(std::string_view name) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == name) return static_cast<int>(i);
    }
    return kNone;
  }

  // Text and Time split the field numbers between them: 0 to 9 are strings, 10 and 11 are times.
  // Scalar relies on this when it dereferences Time after Text has returned null.
  std::string* Text(int field) {
    switch (field) {
      case 0: return &job_.id;
      case 1: return &job_.name;
      case 2: return &job_.app;
      case 3: return &job_.controller;
      case 4: return &job_.status;
      case 5: return &job_.status_text;
      case 6: return &job_.type;
      case 7: return &job_.device;
      case 8: return &job_.language_tag;
      case 9: return &job_.korvel;
      default: return nullptr;
    }
  }

  OptionalTime* Time(int field) {
    if (field == kCreatedAt) return &job_.created_at;
    if (field == kModifiedAt) return &job_.modified_at;
    return nullptr;
  }

  // Forgets what an earlier duplicate left behind, both value and error. {"id":1,"id":"x"}
  // therefore decodes without error, and {"id":"x","id":null} leaves id empty.
  void Reset(int field) {
    if (std::string* text = Text(field)) text->clear();
    if (OptionalTime* time = Time(field)) time->reset();
    field_errors_[static_cast<std::size_t>(field)].reset();
  }

  void WrongType(int field, std::string_view got) {
    Reset(field);
    // These are the words ReadString and ReadTime use, which keeps the messages of both job
    // readers identical.
    std::string_view expected = Time(field) != nullptr ? "RFC 3339 time string" : "string";
    field_errors_[static_cast<std::size_t>(field)] =
        json_util::WrongType(kFields[static_cast<std::size_t>(field)], expected, got);
  }

  // Null passes because it decodes to an empty job. Other types are only recorded here, as the
  // rest of the text may still hold a syntax error.
  void TopLevel(std::string_view type) {
    if (type != "null" && type != "object") top_error_ = fmt::format("expected a JSON object, got {}", type);
  }

  // Takes a null value pointer for anything but a string; type then tells a JSON null, which
  // empties the field, from a wrong type.
  bool Scalar(std::string_view type, string_t* value) {
    if (depth_ == 0) {
      TopLevel(type);
      return true;
    }
    // Deeper values belong to a container that Open has already judged. At depth 1, kNone means an
    // unknown member or an element of a top-level array.
    if (depth_ != 1 || field_ == kNone) return true;
    if (value == nullptr) {
      if (type == "null") {
        Reset(field_);
      } else {
        WrongType(field_, type);
      }
      return true;
    }
    // Needed before the time is parsed: ParseTimeMember leaves its output alone on failure, so the
    // value of an earlier duplicate would survive.
    Reset(field_);
    if (std::string* text = Text(field_)) {
      *text = std::move(*value);
    } else if (auto r = json_util::ParseTimeMember(kFields[static_cast<std::size_t>(field_)], *value, *Time(field_));
               !r) {
      field_errors_[static_cast<std::size_t>(field_)] = std::move(r.error());
    }
    return true;
  }

  // Judges the container by the depth of its parent, hence before the increment. For
  // {"name":["a"]} the array opens at depth 1 and marks "name" as wrong; "a" then arrives at depth
  // 2 and is skipped.
  bool Open(std::string_view type) {
    if (depth_ == 0) {
      TopLevel(type);
    } else if (depth_ == 1 && field_ != kNone) {
      WrongType(field_, type);
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  job::Job job_;
  // Number of containers currently open: 0 outside the document, 1 among the members of the job.
  int depth_ = 0;
  int field_ = kNone;
  // One slot per field, so that a later duplicate can clear its own field's error without touching
  // the others.
  std::array<std::optional<Error>, kFields.size()> field_errors_;
  std::optional<std::string> top_error_;
  std::optional<std::string> syntax_error_;
};

}  // namespace

namespace job {

std::string FormatTime(const OptionalTime& time) {
  return time ? json_util::FormatTimeUTC(*time) : std::string(json_util::kZeroTimeText);
}

// OrderedJson keeps insertion order, so the statements below fix the order of members in the text.
// Only status_text, device and language_tag are left out when empty.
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
  // Base64 lets content hold arbitrary bytes; written as a plain string, ill-formed UTF-8 would be
  // replaced by Dump and lost.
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
  // A payload that is set but empty is still written as an object, so it reads back as set.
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
    // Keep this order equal to JobSaxDecoder::kFields; the first failing read is the error
    // reported.
    return All(
        [&] { return ReadString(d, "id", job.id); }, [&] { return ReadString(d, "name", job.name); },
        [&] { return ReadString(d, "app", job.app); }, [&] { return ReadString(d, "controller", job.controller); },
        [&] { return ReadString(d, "status", job.status); },
        [&] { return ReadString(d, "status_text", job.status_text); }, [&] { return ReadString(d, "type", job.type); },
        [&] { return ReadString(d, "device", job.device); },
        [&] { return ReadString(d, "language_tag", job.language_tag); },
        [&] { return ReadString(d, "korvel", job.korvel); }, [&] { return ReadTime(d, "created_at", job.created_at); },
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
                 // Null has to be caught here: PayloadFromJson would turn it into an empty record,
                 // and the assignment would then seem to carry a payload.
                 if (it == d.end() || it->is_null()) return Ok();
                 auto payload = PayloadFromJson(*it);
                 // Errors nest outward, as in: member "payload": member "content": expected base64
                 // string, got number.
                 if (!payload) return FailWrap(payload.error(), "member \"payload\"");
                 assignment.payload = std::move(*payload);
                 return Ok();
               });
  });
}

Result<StatusSignal> StatusSignalFromJson(const Json& doc) {
  return FromJson<StatusSignal>(doc, [](const Json& d, StatusSignal& signal) {
    using namespace json_util;
    return All([&] { return ReadString(d, "id", signal.id); }, [&] { return ReadString(d, "status", signal.status); },
               [&] { return ReadString(d, "status_text", signal.status_text); });
  });
}

Result<Job> UnmarshalJob(std::string_view text) {
  // The SAX parser has no size limit of its own, so the check comes first.
  if (auto size = json_util::CheckSize(text, json_util::kMaxRecordBytes); !size) {
    return FailWrap(size.error(), "decode job");
  }
  JobSaxDecoder decoder;
  try {
    // The returned flag is not needed, because a syntax error is already stored in the decoder
    // through parse_error. The catch below is for other exceptions, such as a failed allocation.
    Json::sax_parse(text.begin(), text.end(), &decoder);
  } catch (const std::exception& e) {
    return FailWrap(Error(json_util::ExceptionText(e)), "decode job");
  }
  auto job = decoder.Finish();
  if (!job) return FailWrap(job.error(), "decode job");
  return job;
}

Result<Payload> UnmarshalPayload(std::string_view text) {
  // The limit applies to the JSON text, not to the decoded bytes. Base64 spends 4 characters on 3
  // bytes, so 256 MiB of text carries a little under 192 MiB of content.
  return Unmarshal<Payload>(text, kMaxPayloadJSONBytes, "decode payload", &PayloadFromJson);
}

Result<Assignment> UnmarshalAssignment(std::string_view text) {
  return Unmarshal<Assignment>(text, kMaxPayloadJSONBytes, "decode job assignment", &AssignmentFromJson);
}

Result<StatusSignal> UnmarshalStatusSignal(std::string_view text) {
  return Unmarshal<StatusSignal>(text, json_util::kMaxRecordBytes, "decode job status signal", &StatusSignalFromJson);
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

// In this namespace StatusSignal is the device's record, identified by "device" where the job's
// signal has "id".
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
