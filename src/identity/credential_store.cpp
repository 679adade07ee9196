#include "identity/credential_store.h"

#include <string>
#include <system_error>

namespace korvel::identity {
namespace {

// The not-found error's code lives in a category of its own: a missing
// secret must never read as a missing file, which callers such as the
// pre-help check treat as "nothing is configured yet".
class CredentialsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvel.credentials"; }
  std::string message(int) const override { return std::string(kSecretNotFoundMessage); }
};

const std::error_category& Category() {
  static const CredentialsCategory category;
  return category;
}

constexpr int kSecretNotFoundCode = 1;

}  // namespace

Error SecretNotFoundError() {
  return Error(std::string(kSecretNotFoundMessage), std::error_code(kSecretNotFoundCode, Category()))
      .WithCondition(ErrorCondition::kNotFound);
}

bool IsSecretNotFound(const Error& err) {
  const std::error_code not_found(kSecretNotFoundCode, Category());
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kSecretNotFoundMessage && e->Code() == not_found) return true;
  }
  return false;
}

}  // namespace korvel::identity
