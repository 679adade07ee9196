/*
 * Turns log calls into records and holds the attribute values they carry. A call ends up in
 * Logger::LogAttrs, which asks the handler whether the level is wanted, fills a Record on the
 * stack and hands it over; the record only borrows the caller's message and attributes. A Value is
 * a variant whose index doubles as its ValueKind, so the Storage alternatives and the enumerators
 * must stay in the same order. The process default logger is shared mutable state and is reached
 * only under its mutex.
 */
#include "logging/logger.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/mutex.h"
#include "logging/attr_util.h"
#include "logging/encode.h"
#include "logging/text_handler.h"

namespace korvel::logging {

// Takes the nearest named level at or below the value and appends the signed distance: 5 gives
// "WARN+1". Below kDebug there is no lower name, so the offset turns negative: -6 - (-4) = -2
// gives "DEBUG-2".
std::string LevelText(Level level) {
  const int v = static_cast<int>(level);
  auto with_offset = [](std::string_view base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  if (v < static_cast<int>(Level::kInfo)) return with_offset("DEBUG", v - static_cast<int>(Level::kDebug));
  if (v < static_cast<int>(Level::kWarn)) return with_offset("INFO", v - static_cast<int>(Level::kInfo));
  if (v < static_cast<int>(Level::kError)) return with_offset("WARN", v - static_cast<int>(Level::kWarn));
  return with_offset("ERROR", v - static_cast<int>(Level::kError));
}

// ---- Value ----

Value Value::OfBool(bool v) {
  Value out;
  out.v_ = v;
  return out;
}
Value Value::OfInt64(std::int64_t v) {
  Value out;
  out.v_ = v;
  return out;
}
Value Value::OfUint64(std::uint64_t v) {
  Value out;
  out.v_ = v;
  return out;
}
Value Value::OfDouble(double v) {
  Value out;
  out.v_ = v;
  return out;
}
Value Value::OfString(std::string v) {
  Value out;
  out.v_ = std::move(v);
  return out;
}
Value Value::OfTime(TimePoint v) {
  Value out;
  out.v_ = v;
  return out;
}
Value Value::OfDuration(std::chrono::nanoseconds v) {
  Value out;
  out.v_ = v;
  return out;
}
Value Value::OfGroup(std::vector<Attr> attrs) {
  Value out;
  // Copies of the Value share this one vector, so it is const: a change made through one copy
  // would show in the others.
  out.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return out;
}
Value Value::OfJson(nlohmann::json v) {
  Value out;
  out.v_ = std::make_shared<const nlohmann::json>(std::move(v));
  return out;
}

const std::vector<Attr>& Value::AsGroup() const { return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_); }

const nlohmann::json& Value::AsJson() const { return *std::get<std::shared_ptr<const nlohmann::json>>(v_); }

namespace {

void AppendValueJson(std::string& out, const Value& v);

// Keeps list order, duplicate keys and empty attributes: a=1 and b="x" give {"a":1,"b":"x"}, and
// an empty list gives {}. AppendValueJson calls back here for a nested group, so recursion goes as
// deep as the nesting.
void AppendGroupJson(std::string& out, const std::vector<Attr>& attrs) {
  out += '{';
  bool first = true;
  for (const auto& a : attrs) {
    if (!first) out += ',';
    first = false;
    encode::AppendJsonString(out, a.key);
    out += ':';
    AppendValueJson(out, a.value);
  }
  out += '}';
}

void AppendValueJson(std::string& out, const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kGroup: AppendGroupJson(out, v.AsGroup()); return;
    case ValueKind::kJson: encode::AppendCompactJson(out, v.AsJson()); return;
    // Strings and times need the JSON string encoder here because ToString returns them as bare
    // text.
    case ValueKind::kString: encode::AppendJsonString(out, v.AsString()); return;
    case ValueKind::kTime: encode::AppendJsonString(out, encode::Rfc3339Nano(v.AsTime())); return;
    default: out += v.ToString(); return;
  }
}

}  // namespace

std::string Value::ToString() const {
  switch (Kind()) {
    case ValueKind::kNull: return "<nil>";
    case ValueKind::kBool: return AsBool() ? "true" : "false";
    case ValueKind::kInt64: return std::to_string(AsInt64());
    case ValueKind::kUint64: return std::to_string(AsUint64());
    case ValueKind::kDouble: {
      const double d = AsDouble();
      // A non-empty name marks a value that is not finite; it must be caught before AppendFloat
      // formats the number.
      const auto bad = encode::NonFiniteName(d);
      if (!bad.empty()) return std::string(bad);
      std::string out;
      encode::AppendFloat(out, d);
      return out;
    }
    case ValueKind::kString: return AsString();
    case ValueKind::kTime: return encode::Rfc3339Nano(AsTime());
    case ValueKind::kDuration: return encode::DurationText(AsDuration());
    case ValueKind::kGroup: {
      std::string out;
      AppendGroupJson(out, AsGroup());
      return out;
    }
    case ValueKind::kJson: {
      std::string out;
      encode::AppendCompactJson(out, AsJson());
      return out;
    }
  }
  // Reached only if the variant lost its value to an exception during assignment, when its index
  // matches no enumerator.
  return {};
}

// Groups and JSON are compared by content, since comparing v_ would compare the addresses of the
// shared payloads. Kinds must match first, so OfInt64(1) and OfUint64(1) differ.
bool operator==(const Value& a, const Value& b) {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValueKind::kGroup: return a.AsGroup() == b.AsGroup();
    case ValueKind::kJson: return a.AsJson() == b.AsJson();
    default: return a.v_ == b.v_;
  }
}

// ---- Attr constructors ----

Attr String(std::string key, std::string v) { return Attr{std::move(key), Value::OfString(std::move(v))}; }
Attr Int(std::string key, std::int64_t v) { return Attr{std::move(key), Value::OfInt64(v)}; }
Attr Uint(std::string key, std::uint64_t v) { return Attr{std::move(key), Value::OfUint64(v)}; }
Attr Bool(std::string key, bool v) { return Attr{std::move(key), Value::OfBool(v)}; }
Attr Float(std::string key, double v) { return Attr{std::move(key), Value::OfDouble(v)}; }
Attr Time(std::string key, std::chrono::system_clock::time_point v) { return Attr{std::move(key), Value::OfTime(v)}; }
Attr Duration(std::string key, std::chrono::nanoseconds v) { return Attr{std::move(key), Value::OfDuration(v)}; }
Attr Group(std::string key, std::vector<Attr> attrs) { return Attr{std::move(key), Value::OfGroup(std::move(attrs))}; }
Attr Json(std::string key, nlohmann::json v) { return Attr{std::move(key), Value::OfJson(std::move(v))}; }
Attr Any(std::string key, Value v) { return Attr{std::move(key), std::move(v)}; }
Attr Err(const korvel::Error& error) { return String("error", error.Text()); }

// ---- attribute rules ----

bool IsEmptyAttr(const Attr& a) {
  // A group is judged by its contents and its key is ignored: a group "req" holding nothing but
  // empty groups is empty too. This function and HasNonEmptyAttr call each other down the nesting.
  if (a.value.Kind() == ValueKind::kGroup) return !HasNonEmptyAttr(a.value.AsGroup());
  // Both conditions must hold: key "a" with a null value is not empty, nor is an empty key with
  // the value 0.
  return a.key.empty() && a.value.IsNull();
}

bool HasNonEmptyAttr(std::span<const Attr> attrs) {
  for (const auto& a : attrs) {
    if (!IsEmptyAttr(a)) return true;
  }
  return false;
}

// Names the directory that directly holds the file: "src/logging/logger.cpp" gives "logging".
// Without a slash it falls back to the file name up to its first dot, so "main.cpp" gives "main".
std::string SourcePackage(std::string_view file) {
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos) {
    const auto dot = file.find('.');
    return std::string(file.substr(0, dot));
  }
  std::string_view dir = file.substr(0, slash);
  const auto prev = dir.rfind('/');
  if (prev != std::string_view::npos) dir = dir.substr(prev + 1);
  // These directories carry no name of their own, so the file name is used: "./main.cpp" and
  // "/main.cpp" both give "main".
  if (dir.empty() || dir == "." || dir == "..") {
    const auto base = file.substr(slash + 1);
    return std::string(base.substr(0, base.find('.')));
  }
  return std::string(dir);
}

// ---- Logger ----

bool Logger::Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

void Logger::LogAttrs(Level level, const Message& msg, std::span<const Attr> attrs) const {
  // Also covers a Logger without a handler, so handler_ can be dereferenced below.
  if (!Enabled(level)) return;
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.message = msg.Text();
  record.source = msg.Location();
  record.attrs = attrs;
  // A failing output must not disturb the caller: the record is dropped.
  (void)handler_->Handle(record);
}

// The span made from attrs stays valid through Handle because the vector lives until this call
// returns.
void Logger::Log(Level level, Message msg, std::vector<Attr> attrs) const { LogAttrs(level, msg, attrs); }

// Leaves this logger as it is and returns one around a new handler. The early return avoids both a
// null dereference and a needless new handler; WithGroup follows the same pattern.
Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

// ---- process default ----

namespace {

struct DefaultState {
  Mutex mu;
  Logger logger KORVEL_GUARDED_BY(mu){NewTextHandler(false, nullptr, HandlerOptions{})};
};

// Never destroyed: threads may still log while the process exits.
DefaultState& State() {
  // Initialisation of a local static runs once, even when several threads make the first call
  // together.
  static DefaultState* state = new DefaultState;
  return *state;
}

}  // namespace

// Returns a copy that shares the handler, so the lock is not held while the caller logs. A copy
// taken earlier keeps its old handler after SetDefault.
Logger Default() {
  auto& s = State();
  MutexLock lock(s.mu);
  return s.logger;
}

void SetDefault(Logger logger) {
  auto& s = State();
  MutexLock lock(s.mu);
  s.logger = std::move(logger);
}

}  // namespace korvel::logging
