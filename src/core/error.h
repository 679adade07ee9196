// Error values and Result<T>. Every fallible operation returns a Result;
// each layer wraps the error of the layer below with a short lower-case
// phrase ("open config: <inner>"). Errors are immutable values and may be
// copied between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace korvel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An error for a failed system call: errno is kept so that callers can
  // test for conditions such as "does not exist" through any number of wraps.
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

  friend Error Wrap(Error inner, std::string_view phrase);

 private:
  std::string message_;
  std::optional<std::error_code> code_;
  std::shared_ptr<const Error> cause_;
};

// Returns an error whose text is phrase + ": " + inner.Text().
Error Wrap(Error inner, std::string_view phrase);

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> FailWrap(Error inner, std::string_view phrase) {
  return std::unexpected<Error>(Wrap(std::move(inner), phrase));
}

inline Result<> Ok() { return {}; }

}  // namespace korvel
