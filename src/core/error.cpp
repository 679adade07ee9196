/*
 * Builds error texts and answers questions about a chain of errors linked through cause_,
 * outermost layer first. Text joins the messages of the whole chain, while the lookups follow the
 * same links and stop at the first layer that answers. Wrap puts a new layer in front and leaves
 * code and condition in the inner one, where those lookups still find them.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace korvel {

std::string_view ConditionName(ErrorCondition condition) {
  switch (condition) {
    case ErrorCondition::kNone: return "none";
    case ErrorCondition::kCancelled: return "cancelled";
    case ErrorCondition::kDeadlineExceeded: return "deadline exceeded";
    case ErrorCondition::kUnavailable: return "unavailable";
    case ErrorCondition::kUnauthenticated: return "unauthenticated";
    case ErrorCondition::kForbidden: return "forbidden";
    case ErrorCondition::kNotFound: return "not found";
    case ErrorCondition::kInvalidInput: return "invalid input";
    case ErrorCondition::kConflict: return "conflict";
  }
  return "none";
}

ErrorCondition ConditionOf(std::error_code code) {
  // The values below are errno numbers only in these two categories; another category may use the
  // same number for something else.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return ErrorCondition::kNone;
  }
  switch (code.value()) {
    case ECANCELED: return ErrorCondition::kCancelled;
    case ETIMEDOUT: return ErrorCondition::kDeadlineExceeded;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EPIPE: return ErrorCondition::kUnavailable;
    case EACCES:
    case EPERM: return ErrorCondition::kForbidden;
    case ENOENT: return ErrorCondition::kNotFound;
    case EINVAL: return ErrorCondition::kInvalidInput;
    case EEXIST: return ErrorCondition::kConflict;
    default: return ErrorCondition::kNone;
  }
}

std::string OsErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// An empty what gives the bare reason, without a leading ": ".
Error Error::FromErrno(int errnum, std::string_view what) {
  std::error_code code(errnum, std::generic_category());
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += OsErrorText(errnum);
  return Error(std::move(text), code);
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    text += ": ";
    text += cause->message_;
  }
  return text;
}

std::optional<std::error_code> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

bool Error::Is(std::errc condition) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Unlike Code, the search goes on past a code that does not match, so a matching one deeper in
    // the chain is still found.
    if (e->code_ && *e->code_ == std::make_error_condition(condition)) return true;
  }
  return false;
}

ErrorCondition Error::Condition() const {
  // The whole chain is searched for a set condition before any code counts, so kInvalidInput on an
  // inner layer beats ENOENT on an outer one. A layer holding kNone does not hide the condition of
  // a layer below.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->condition_ != ErrorCondition::kNone) return e->condition_;
  }
  if (auto code = Code()) return ConditionOf(*code);
  return ErrorCondition::kNone;
}

Error Error::WithCondition(ErrorCondition condition) const& {
  Error copy = *this;
  copy.condition_ = condition;
  return copy;
}

// On a temporary, the error is changed in place and moved out, which saves copying its message.
Error Error::WithCondition(ErrorCondition condition) && {
  condition_ = condition;
  return std::move(*this);
}

Error Wrap(Error inner, std::string_view phrase) {
  Error outer{std::string(phrase)};
  // Copies of the outer error share this one inner object; it is const, so no copy can alter what
  // another sees.
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

}  // namespace korvel
