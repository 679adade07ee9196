// JSON forms of the job records. Writers never fail (ill-formed UTF-8 in a
// text is written as U+FFFD). Readers follow the wire rules: unknown
// members are ignored, absent or null members leave the field empty (the
// validators report what is missing), a member of the wrong type, a time
// that is not RFC 3339 text, base64 that does not decode, ill-formed JSON
// or UTF-8 and oversized input are errors. Nothing throws. Pure functions;
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "domain/job.h"

namespace korvel::domain::job {

// The largest payload document accepted: the content travels base64-encoded
// inside it.
inline constexpr std::size_t kMaxPayloadJSONBytes = std::size_t{256} << 20;

// Times are RFC 3339 text in UTC with as many fractional digits as needed
// (none when the fraction is zero); an unset time is "0001-01-01T00:00:00Z".
std::string FormatTime(const OptionalTime& time);

nlohmann::ordered_json ToJson(const Job& job);
nlohmann::ordered_json ToJson(const Payload& payload);
nlohmann::ordered_json ToJson(const Assignment& assignment);
nlohmann::ordered_json ToJson(const StatusSignal& signal);

std::string MarshalJob(const Job& job);
std::string MarshalPayload(const Payload& payload);
std::string MarshalAssignment(const Assignment& assignment);
std::string MarshalStatusSignal(const StatusSignal& signal);

// From a parsed document (a member of a larger one); null gives an empty record.
Result<Job> JobFromJson(const nlohmann::json& doc);
Result<Payload> PayloadFromJson(const nlohmann::json& doc);
Result<Assignment> AssignmentFromJson(const nlohmann::json& doc);
Result<StatusSignal> StatusSignalFromJson(const nlohmann::json& doc);

// From JSON text. Errors read "decode job: ...", "decode payload: ...",
// "decode job assignment: ...", "decode job status signal: ...".
Result<Job> UnmarshalJob(std::string_view text);
Result<Payload> UnmarshalPayload(std::string_view text);
Result<Assignment> UnmarshalAssignment(std::string_view text);
Result<StatusSignal> UnmarshalStatusSignal(std::string_view text);

}  // namespace korvel::domain::job
