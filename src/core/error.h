// Error values and Result<T>. Every fallible operation returns a Result;
// each layer wraps the error of the layer below with a short lower-case
// phrase ("open config: <inner>"). An error carries a condition that callers
// branch on (retry when unavailable, stop when cancelled, ...); it is set
// where the error starts and survives any number of wraps. Errors are
// immutable values and may be copied between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace korvel {

// What kind of failure an error is, independent of its text.
enum class ErrorCondition : std::uint8_t {
  kNone,              // no particular condition: look at the text
  kCancelled,         // the caller asked to stop
  kDeadlineExceeded,  // a time limit ran out
  kUnavailable,       // the peer could not be reached: refused, reset, DNS, no service
  kUnauthenticated,   // credentials missing, expired or rejected
  kForbidden,         // authenticated, but not allowed
  kNotFound,          // the thing asked for does not exist
  kInvalidInput,      // malformed or unacceptable input
  kConflict,          // the thing exists already or is in another state
};

// "cancelled", "deadline exceeded", ...; "none" for kNone.
std::string_view ConditionName(ErrorCondition condition);

// strerror(errnum) starting with a lower-case letter, as error texts do
// ("no such file or directory").
std::string OsErrorText(int errnum);

// The condition an operating-system error stands for (ENOENT: not found,
// ECONNREFUSED: unavailable, ETIMEDOUT: deadline exceeded, ...), kNone when
// it stands for none of them.
ErrorCondition ConditionOf(std::error_code code);

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorCondition condition) : message_(std::move(message)), condition_(condition) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An error for a failed system call, "<what>: <OsErrorText>": errno is
  // kept so that callers can test for conditions such as "does not exist"
  // through any number of wraps.
  static Error FromErrno(int errnum, std::string_view what);

  // The message of this layer only.
  const std::string& Message() const { return message_; }
  // The full text: this layer's message, then ": " and the cause's text.
  std::string Text() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The first OS error code found along the cause chain.
  std::optional<std::error_code> Code() const;
  // True when the chain carries an error code equal to the condition.
  bool Is(std::errc condition) const;
  bool IsNotFound() const { return Is(std::errc::no_such_file_or_directory); }

  // The condition of the outermost layer that set one; failing that, the
  // condition of the first OS error code along the chain; else kNone.
  ErrorCondition Condition() const;
  bool Is(ErrorCondition condition) const { return Condition() == condition; }
  // This error with its own layer's condition replaced (a wrapping layer
  // may classify what the layer below could not).
  Error WithCondition(ErrorCondition condition) const&;
  Error WithCondition(ErrorCondition condition) &&;

  friend Error Wrap(Error inner, std::string_view phrase);

 private:
  std::string message_;
  ErrorCondition condition_ = ErrorCondition::kNone;
  std::optional<std::error_code> code_;
  std::shared_ptr<const Error> cause_;
};

// Returns an error whose text is phrase + ": " + inner.Text(); the
// condition is the inner one.
Error Wrap(Error inner, std::string_view phrase);

// std::expected whose result must not be ignored: an error dropped on the
// floor is a fault the compiler reports.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

inline std::unexpected<Error> Fail(ErrorCondition condition, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), condition));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<Error> Failf(ErrorCondition condition, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...), condition));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> FailWrap(Error inner, std::string_view phrase) {
  return std::unexpected<Error>(Wrap(std::move(inner), phrase));
}

inline Result<> Ok() { return {}; }

}  // namespace korvel
