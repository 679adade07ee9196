// A shared library loaded at run time (dlopen) and the binding of its entry
// points, for the backends that load their library on first use so that
// commands which never need it never pay for loading it. The library is
// never unloaded. Used from the one-time initialisation of a function-local
// static; not internally locked.
//
// A backend writes its symbols once, as an X-macro list, and gets from it
// both the table of function pointers and the code that fills it:
//
//   #define KORVEL_FOO_SYMBOLS(X) X(foo_open) X(foo_close)
//   KORVEL_LIBRARY_API(FooApi, KORVEL_FOO_SYMBOLS);
//   ...
//   FooApi api;
//   SharedLibrary library("libfoo.so.1");
//   api.BindAll(library);
//   if (auto failure = library.Failure()) ...
//   api.foo_open(...);
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace korvel {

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

// A struct Name with one function pointer per symbol of LIST, typed after
// the symbol's declaration in the library's header and named like it, and
// BindAll(library), which points each of them at the loaded symbol.
#define KORVEL_LIBRARY_API(Name, LIST)                                                \
  struct Name {                                                                       \
    LIST(KORVEL_LIBRARY_API_MEMBER_)                                                  \
    void BindAll(::korvel::SharedLibrary& library) { LIST(KORVEL_LIBRARY_API_BIND_) } \
  }

#define KORVEL_LIBRARY_API_MEMBER_(symbol) decltype(&::symbol) symbol = nullptr;
#define KORVEL_LIBRARY_API_BIND_(symbol) library.Bind(#symbol, this->symbol);

}  // namespace korvel
