// The port through which the identity services read, write and delete the
// token string of one identity; the agent identity store
// (identity_store.h) and the admin identity store (admin_identity_store.h)
// implement it. Both bind the stored token to the subject recorded in the
// configuration. Used from the command's main thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::identity {

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // The token of the subject that the configuration names.
  virtual Result<std::string> GetTokenString() = 0;
  virtual Result<> SetTokenString(std::string_view subject, std::string_view token_string) = 0;
  virtual Result<> DeleteTokenString(std::string_view subject) = 0;
};

}  // namespace korvel::identity
