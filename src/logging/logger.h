// Structured logging: a log call carries a level, a message and key/value
// attributes; a Handler renders the record. Logger is a cheap, copyable
// value around a shared Handler and may be used from any thread; handlers
// must be thread-safe. Default()/SetDefault() hold the process default logger.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvel::logging {

// Levels are plain integers; values between the named ones are legal and
// print as an offset from the level below ("INFO+2").
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or e.g. "WARN+1" / "DEBUG-2" for others.
std::string LevelText(Level level);

struct Attr;

enum class ValueKind : std::uint8_t {
  kNull,
  kBool,
  kInt64,
  kUint64,
  kDouble,
  kString,
  kTime,
  kDuration,
  kGroup,
  kJson,
};

// The value of an attribute. Immutable once built; copies share group and
// JSON payloads.
class Value {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Value() = default;  // null
  static Value OfBool(bool v);
  static Value OfInt64(std::int64_t v);
  static Value OfUint64(std::uint64_t v);
  static Value OfDouble(double v);
  static Value OfString(std::string v);
  static Value OfTime(TimePoint v);
  static Value OfDuration(std::chrono::nanoseconds v);
  static Value OfGroup(std::vector<Attr> attrs);
  static Value OfJson(nlohmann::json v);

  ValueKind Kind() const { return static_cast<ValueKind>(v_.index()); }
  bool IsNull() const { return Kind() == ValueKind::kNull; }

  // Accessors: calling the one that does not match Kind() is a programming
  // error (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t AsUint64() const { return std::get<std::uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  TimePoint AsTime() const { return std::get<TimePoint>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const std::vector<Attr>& AsGroup() const;
  const nlohmann::json& AsJson() const;

  // Plain text form: strings unquoted, times in RFC 3339 (UTC), durations as
  // "1.5s", groups and JSON as compact JSON.
  std::string ToString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, TimePoint,
                               std::chrono::nanoseconds, std::shared_ptr<const std::vector<Attr>>,
                               std::shared_ptr<const nlohmann::json>>;
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;

  friend bool operator==(const Attr& a, const Attr& b) = default;
};

Attr String(std::string key, std::string v);
Attr Int(std::string key, std::int64_t v);
Attr Uint(std::string key, std::uint64_t v);
Attr Bool(std::string key, bool v);
Attr Float(std::string key, double v);
Attr Time(std::string key, std::chrono::system_clock::time_point v);
Attr Duration(std::string key, std::chrono::nanoseconds v);
Attr Group(std::string key, std::vector<Attr> attrs);
Attr Json(std::string key, nlohmann::json v);
Attr Any(std::string key, Value v);
// key "error", value the error's full text (with its causes).
Attr Err(const korvel::Error& error);

// One log call as handed to a handler. Views are valid only during Handle.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  std::source_location source;  // line 0 when unknown
  std::span<const Attr> attrs;
};

// Renders records. Implementations are thread-safe; WithAttrs/WithGroup
// return new handlers and leave this one unchanged.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // An error means the record was dropped; loggers ignore it.
  virtual Result<> Handle(const Record& record) const = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// The message of a log call; converts implicitly from any string-like value
// and records where the call was made.
class Message {
 public:
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> Message(
      const T& text, std::source_location location = std::source_location::current())  // NOLINT
      : text_(text), location_(location) {}

  std::string_view Text() const { return text_; }
  const std::source_location& Location() const { return location_; }

 private:
  std::string_view text_;
  std::source_location location_;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  template <typename... A>
  requires(std::convertible_to<A, Attr>&&...) void Debug(Message msg, A&&... attrs) const {
    LogVariadic(Level::kDebug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  requires(std::convertible_to<A, Attr>&&...) void Info(Message msg, A&&... attrs) const {
    LogVariadic(Level::kInfo, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  requires(std::convertible_to<A, Attr>&&...) void Warn(Message msg, A&&... attrs) const {
    LogVariadic(Level::kWarn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  requires(std::convertible_to<A, Attr>&&...) void Error(Message msg, A&&... attrs) const {
    LogVariadic(Level::kError, msg, std::forward<A>(attrs)...);
  }

  void Log(Level level, Message msg, std::vector<Attr> attrs) const;
  void LogAttrs(Level level, const Message& msg, std::span<const Attr> attrs) const;

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  bool Enabled(Level level) const;

  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  template <typename... A>
  void LogVariadic(Level level, const Message& msg, A&&... attrs) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      LogAttrs(level, msg, {});
    } else {
      const std::array<Attr, sizeof...(A)> list{Attr(std::forward<A>(attrs))...};
      LogAttrs(level, msg, list);
    }
  }

  std::shared_ptr<Handler> handler_;
};

// The process default logger. Before SetDefault it is a console text logger
// on standard output without colour at level INFO.
Logger Default();
void SetDefault(Logger logger);

}  // namespace korvel::logging
