// The port for secrets kept outside the configuration file, addressed by a
// service name and a key: the identity stores keep token strings through
// it. Implementations: the process's credential store (credentials.h) over
// the Secret Service (secret_service_store.h) or the fallback file
// (file_credential_store.h). Implementations are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::identity {

// The text of the error that every backend gives for a missing entry.
inline constexpr std::string_view kSecretNotFoundMessage = "secret not found in keyring";

// The not-found error: its text is kSecretNotFoundMessage and its condition
// not found. It carries a code of its own, so Error::IsNotFound() (a missing
// file) is false for it.
Error SecretNotFoundError();

// True when err, or an error it wraps, is the not-found error.
bool IsSecretNotFound(const Error& err);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of key within service; the not-found error when missing.
  virtual Result<std::string> Get(std::string_view service, std::string_view key) = 0;
  // Creates or replaces the entry.
  virtual Result<> Set(std::string_view service, std::string_view key, std::string_view secret) = 0;
  // Removes the entry; the not-found error when missing.
  virtual Result<> Delete(std::string_view service, std::string_view key) = 0;
};

}  // namespace korvel::identity
