// A shared library loaded at run time (dlopen) and the binding of its entry
// points, for the backends that load their library on first use. The
// library is never unloaded. Used from the one-time initialisation of a
// function-local static; not internally locked.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace korvel::identity {

class SharedLibrary {
 public:
  // Loads name with every symbol resolved now and kept local to it.
  explicit SharedLibrary(const char* name);

  // Points slot at symbol; a symbol the library lacks leaves slot as it is
  // and is reported by Failure (the first one missing).
  template <typename F>
  void Bind(const char* symbol, F& slot) {
    if (void* address = Find(symbol)) slot = reinterpret_cast<F>(address);
  }

  // "load <name>: <reason>" when the library did not load, "load <name>:
  // symbol <symbol> is missing" when a bound symbol was missing, else none.
  std::optional<Error> Failure() const;

 private:
  void* Find(const char* symbol);

  const char* name_;
  void* handle_ = nullptr;
  std::string load_error_;
  std::string missing_;
};

}  // namespace korvel::identity
