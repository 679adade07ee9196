#include "identity/credential_store.h"

#include <system_error>

namespace korvel::identity {

Error SecretNotFoundError() {
  return Error(std::string(kSecretNotFoundMessage), std::make_error_code(std::errc::no_such_file_or_directory));
}

bool IsSecretNotFound(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kSecretNotFoundMessage && e->IsNotFound()) return true;
  }
  return false;
}

}  // namespace korvel::identity
