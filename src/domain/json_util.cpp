/*
 * Provides the parsing, member reading, time and writing helpers that the record converters share.
 * Parse turns exceptions into errors, after which the Read functions pick members out of the
 * object. Each of these reads through an output argument that stays untouched on failure, so
 * defaults set by the caller survive. ParseTimeMember and WrongType also take bare text, which
 * lets a reader without a parsed document give the same results and messages.
 */
#include "domain/json_util.h"

#include <limits>

#include "core/base64.h"
#include "core/time_text.h"

namespace korvel::domain::json_util {
namespace {

Error WrongTypeOf(std::string_view key, std::string_view expected, const Json& got) {
  return WrongType(key, expected, TypeName(got));
}

// The member, or nullptr when absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  // For a value that is not an object, find also returns end(), so it would look like an object
  // with no members. Callers therefore run ExpectObject first.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<> CheckSize(std::string_view text, std::size_t max_bytes) {
  // A text of exactly max_bytes passes: with a limit of 1048576, only 1048577 bytes and up fail.
  if (text.size() > max_bytes) {
    return Failf("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes);
  }
  return Ok();
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the tag
// means nothing to a reader of our errors. A syntax error also quotes the
// input it last read ("; last read: '...'"), which may be part of a token
// or a secret: the position it names is enough, so the excerpt goes.
std::string ExceptionText(const std::exception& e) {
  std::string_view text(e.what());
  if (text.starts_with("[json.exception.")) {
    // The 2 skips the bracket and the space, so "[json.exception.parse_error.101] parse error at
    // ..." becomes "parse error at ...".
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  constexpr std::string_view kExcerpt = "; last read: '";
  const auto excerpt = text.find(kExcerpt);
  if (excerpt == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, excerpt));
  // What the parser expected instead follows the excerpt; keep it.
  constexpr std::string_view kExpected = "'; expected ";
  // Searched from the end, because the quoted input may itself contain this phrase, and a forward
  // search could then let part of it through. Adding 1 skips only the closing quote: "...; last
  // read: 'x'; expected ']'" becomes "...; expected ']'".
  if (auto expected = text.rfind(kExpected); expected != std::string_view::npos && expected > excerpt) {
    out += text.substr(expected + 1);
  }
  return out;
}

Error WrongType(std::string_view key, std::string_view expected, std::string_view got) {
  return Error(fmt::format("member \"{}\": expected {}, got {}", key, expected, got));
}

Result<Json> Parse(std::string_view text, std::size_t max_bytes) {
  if (auto size = CheckSize(text, max_bytes); !size) return std::unexpected(size.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The library's own errors already describe the problem; others, such as a failed allocation,
    // get an introduction below.
    return Fail(ExceptionText(e));
  } catch (const std::exception& e) {
    return Fail("JSON text could not be read: " + ExceptionText(e));
  }
}

// JobSaxDecoder passes the same words for its token types, so change them together.
std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: break;
  }
  return "invalid value";
}

Result<> ExpectObject(const Json& doc) {
  if (!doc.is_object()) return Failf("expected a JSON object, got {}", TypeName(doc));
  return Ok();
}

Result<> ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return std::unexpected(WrongTypeOf(key, "string", *v));
  out = v->get_ref<const std::string&>();
  return Ok();
}

Result<> ReadInt(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  // nlohmann's is_number_integer is true for unsigned values too, and its parser stores
  // non-negative integers as unsigned. So -5 is taken here and 5 in the next branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // Compared before the cast, which would make larger values negative: 9223372036854775807 is
    // accepted, 9223372036854775808 is not.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Failf("member \"{}\": number {} out of range", key, u);
    }
    out = static_cast<std::int64_t>(u);
    return Ok();
  }
  // The parser's number type decides, not the value, so 1.0 is refused just like 1.5.
  if (v->is_number_float()) return Failf("member \"{}\": expected an integer, got {}", key, v->dump());
  return std::unexpected(WrongTypeOf(key, "integer", *v));
}

Result<> ReadStringList(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  // Member is not used because it merges two cases kept apart here: an absent member leaves out as
  // it was, while null resets it. An empty array gives a list that is set but empty.
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  if (it->is_null()) {
    out.reset();
    return Ok();
  }
  if (!it->is_array()) return std::unexpected(WrongTypeOf(key, "array of strings", *it));
  // Collected separately so that a bad element halfway through leaves out unchanged.
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const Json& element : *it) {
    if (!element.is_string()) {
      return Failf("member \"{}\": expected array of strings, got an element of type {}", key, TypeName(element));
    }
    list.push_back(element.get_ref<const std::string&>());
  }
  out = std::move(list);
  return Ok();
}

Result<> ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  if (auto r = ReadStringList(obj, key, list); !r) return r;
  // Absent and null both leave list unset, so out keeps its value; an empty array does replace it.
  if (list) out = std::move(*list);
  return Ok();
}

bool IsZeroTimeText(std::string_view text) {
  constexpr std::string_view kZeroClock = "0001-01-01T00:00:00";
  if (!text.starts_with(kZeroClock)) return false;
  text.remove_prefix(kZeroClock.size());
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] == '0') ++digits;
    // One to nine zeros are accepted, so ".000Z" counts as zero. ".Z" and ".5Z" stop here with no
    // zeros counted, while ".05Z" leaves "5Z", which fails the last comparison.
    if (digits == 0 || digits > 9) return false;
    text.remove_prefix(digits);
  }
  return text == "Z" || text == "+00:00" || text == "-00:00";
}

std::string FormatTimeUTC(TimePoint time) { return FormatRFC3339Nano(time); }

std::string FormatTimeLocal(TimePoint time) { return FormatRFC3339Nano(time, LocalUtcOffset(time)); }

Result<> ReadTime(const Json& obj, std::string_view key, OptionalTime& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return std::unexpected(WrongTypeOf(key, "RFC 3339 time string", *v));
  return ParseTimeMember(key, v->get_ref<const std::string&>(), out);
}

Result<> ParseTimeMember(std::string_view key, std::string_view text, OptionalTime& out) {
  // Tested before parsing, so that the zero time ends up as unset rather than as a real moment in
  // year 1.
  if (IsZeroTimeText(text)) {
    out.reset();
    return Ok();
  }
  auto time = ParseRFC3339(text);
  if (!time) return FailWrap(time.error(), fmt::format("member \"{}\"", key));
  out = *time;
  return Ok();
}

Result<> ReadBase64(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return std::unexpected(WrongTypeOf(key, "base64 string", *v));
  auto bytes = DecodeBase64(v->get_ref<const std::string&>());
  if (!bytes) return FailWrap(bytes.error(), fmt::format("member \"{}\"", key));
  out = std::move(*bytes);
  return Ok();
}

std::string Dump(const OrderedJson& v, int indent) {
  // The replace handler matters: nlohmann's default throws on ill-formed UTF-8. The false leaves
  // non-ASCII characters as they are instead of escaping them.
  return v.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string Dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

}  // namespace korvel::domain::json_util
