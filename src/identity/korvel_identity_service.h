// The agent's identity service: registration, refresh, removal and the
// presentation identity at Korvel Central (through the provider), each
// combined with the matching local step in a fixed order. The agent keeps
// its subject for life. Stateless besides its collaborators; used from the
// command's main thread (run renews the identity on its own task).
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "identity/identity_provider_ports.h"
#include "identity/identity_service.h"

namespace korvel::identity {

class KorvelIdentityService {
 public:
  // provider may be null for boot variants that never reach Central.
  KorvelIdentityService(std::shared_ptr<IdentityService> identity_service,
                        std::shared_ptr<const KorvelIdentityProvider> provider);

  // The local operations of IdentityService; without one, "korvel identity
  // service is not initialized".
  Result<domain::Identity> Load() const;
  Result<> Save(const domain::Identity* identity) const;
  Result<> RemoveLocal(std::string_view subject) const;

  // The operations below fail first with "korvel identity provider is nil"
  // without a provider.

  // Registers (with the name, unless it is blank) and saves the identity,
  // which records its subject in the configuration.
  Result<domain::Identity> Register(const Context& ctx, std::string_view name) const;
  // Renews identity at Central and replaces the stored token; the subject
  // must come back unchanged. Only identity->subject is used.
  Result<domain::Identity> Refresh(const Context& ctx, const domain::Identity* identity) const;
  // Removes subject at Central, then the stored token and the configured
  // subject. Answers the identity as Central sent it (none for a null body).
  IdentityResult Remove(const Context& ctx, std::string_view subject) const;
  // The presentation identity, straight from Central; nothing is stored.
  IdentityResult Presentation(const Context& ctx, std::string_view subject) const;

  const std::shared_ptr<IdentityService>& Service() const { return identity_service_; }
  const std::shared_ptr<const KorvelIdentityProvider>& Provider() const { return provider_; }

 private:
  std::shared_ptr<IdentityService> identity_service_;
  std::shared_ptr<const KorvelIdentityProvider> provider_;
};

}  // namespace korvel::identity
