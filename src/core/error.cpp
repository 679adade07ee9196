#include "core/error.h"

#include <cstring>

namespace korvel {

Error Error::FromErrno(int errnum, std::string_view what) {
  std::error_code code(errnum, std::generic_category());
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum);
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
    if (e->code_ && *e->code_ == std::make_error_condition(condition)) return true;
  }
  return false;
}

Error Wrap(Error inner, std::string_view phrase) {
  Error outer{std::string(phrase)};
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

}  // namespace korvel
