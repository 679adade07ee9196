// The local half of an identity service: loads the stored identity through
// the identity store and the parser, saves and removes the stored token.
// Shared by the agent and the admin identity services. Holds no state of
// its own besides its collaborators; used from the command's main thread.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "domain/identity.h"
#include "identity/identity_parser.h"
#include "identity/identity_store_port.h"

namespace korvel::identity {

class IdentityService {
 public:
  IdentityService(std::shared_ptr<const IdentityParser> parser, std::shared_ptr<IdentityStore> store);

  // The stored token (the store's error as it is), parsed; a parse failure
  // is "identity cannot be verified: ...". Guards: "identity parser is
  // nil", "identity store is nil".
  Result<domain::Identity> Load() const;
  // Stores the identity's token, unparsed, under its subject: "identity
  // cannot be persisted in credential store: ...". Guards: "identity store
  // is nil", "identity is nil".
  Result<> Save(const domain::Identity* identity) const;
  // "identity cannot be removed from credential store: ...". Guard:
  // "identity store is nil".
  Result<> RemoveLocal(std::string_view subject) const;

  const std::shared_ptr<const IdentityParser>& Parser() const { return parser_; }
  const std::shared_ptr<IdentityStore>& Store() const { return store_; }

 private:
  std::shared_ptr<const IdentityParser> parser_;
  std::shared_ptr<IdentityStore> store_;
};

}  // namespace korvel::identity
