/*
 * Loading and lookup failures are recorded rather than returned, so a caller can bind everything
 * and then ask Failure once.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace korvel {

// Only the pointer to name is kept, so its text must outlive this object.
SharedLibrary::SharedLibrary(const char* name) : name_(name), handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    load_error_ = reason == nullptr ? "unknown error" : reason;
  }
}

void* SharedLibrary::Find(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* address = ::dlsym(handle_, symbol);
  // Only the first missing symbol is kept; later ones do not replace it.
  if (address == nullptr && missing_.empty()) missing_ = symbol;
  return address;
}

std::optional<Error> SharedLibrary::Failure() const {
  if (handle_ == nullptr) return Error(fmt::format("load {}: {}", name_, load_error_));
  if (!missing_.empty()) return Error(fmt::format("load {}: symbol {} is missing", name_, missing_));
  return std::nullopt;
}

}  // namespace korvel
