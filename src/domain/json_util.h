// Shared helpers of the domain's JSON forms: parsing without exceptions,
// typed member reads with Go-like leniency (absent or null members leave the
// field as it is, unknown members are ignored, wrong types are errors), and
// writing with ill-formed UTF-8 replaced by U+FFFD. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "domain/job.h"

namespace korvel::domain::json_util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The largest JSON text accepted for a small record (jobs, signals,
// identities, problem details): far beyond any real one, and it keeps a
// hostile peer from making the agent build huge strings.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Parses text as one JSON value. Ill-formed JSON (ill-formed UTF-8 in
// strings included) and text longer than max_bytes are errors.
Result<Json> Parse(std::string_view text, std::size_t max_bytes);

// Fails when text is longer than max_bytes.
Result<> CheckSize(std::string_view text, std::size_t max_bytes);

// The text of a parser exception without nlohmann's "[json.exception...] " tag.
std::string ExceptionText(const std::exception& e);

// "member \"<key>\": expected <expected>, got <got>"
Error WrongType(std::string_view key, std::string_view expected, std::string_view got);

// The JSON type of v in words: "null", "boolean", "number", "string",
// "array", "object".
std::string_view TypeName(const Json& v);

// Fails with "expected a JSON object, got <type>" unless doc is an object.
Result<> ExpectObject(const Json& doc);

// Member readers: absent or null leaves out unchanged; a member of another
// type fails with "member \"<key>\": expected <type>, got <type>".
Result<> ReadString(const Json& obj, std::string_view key, std::string& out);
Result<> ReadInt(const Json& obj, std::string_view key, std::int64_t& out);
Result<> ReadStringList(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out);
Result<> ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>& out);
// RFC 3339 text; "0001-01-01T00:00:00Z" (the wire's zero time) is unset.
Result<> ReadTime(const Json& obj, std::string_view key, OptionalTime& out);
// The same for a member's text already in hand.
Result<> ParseTimeMember(std::string_view key, std::string_view text, OptionalTime& out);
// Standard base64 with padding.
Result<> ReadBase64(const Json& obj, std::string_view key, std::string& out);

// The wire's zero time, which reads back as unset.
inline constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// True for RFC 3339 texts of the zero time ("0001-01-01T00:00:00Z", also
// with a zero fraction or a zero offset).
bool IsZeroTimeText(std::string_view text);

// RFC 3339 text of a set time with as many fractional digits as needed:
// in UTC ("Z"), or with the local zone's offset at that moment.
std::string FormatTimeUTC(TimePoint time);
std::string FormatTimeLocal(TimePoint time);

// Compact JSON text (indent < 0) or indented text; ill-formed UTF-8 in
// strings is written as U+FFFD.
std::string Dump(const OrderedJson& v, int indent = -1);
std::string Dump(const Json& v, int indent = -1);

}  // namespace korvel::domain::json_util
