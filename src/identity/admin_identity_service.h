// The administrator's identity service: import of an administrator token
// handed over as a file, registration of other administrators, refresh and
// removal at Korvel Central, each combined with the matching local step in
// a fixed order. An administrator must be an admin issued by the
// configured Central, and only one is configured at a time. Stateless
// besides its collaborators; used from the command's main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "identity/identity_provider_ports.h"
#include "identity/identity_service.h"

namespace korvel::identity {

// An identity file larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxIdentityFileSize = 1 << 20;
// How long a pipe given as the identity file may take to deliver it.
inline constexpr std::chrono::seconds kIdentityPipeTimeout{30};

// The issuer that tokens of the configured Central carry: the origin
// (lower-cased scheme, "://", host with port) of central_protocol + "://" +
// central_address. Errors: "korvel configuration is not initialized",
// "central protocol is blank", "central address is blank", "invalid
// origin: <raw>".
Result<std::string> ExpectedCentralIssuer(const config::KorvelAgentConfig* config);

class AdminIdentityService {
 public:
  // provider may be null for boot variants that never reach Central.
  AdminIdentityService(std::shared_ptr<IdentityService> identity_service,
                       std::shared_ptr<const AdminIdentityProvider> provider);

  // The local operations of IdentityService; without one, "admin identity
  // service is not initialized".
  Result<domain::Identity> Load() const;
  Result<> Save(const domain::Identity* identity) const;
  Result<> RemoveLocal(std::string_view subject) const;

  // Makes the token in file_path this agent's administrator: refused while
  // an administrator is configured, then the token is read, verified, must
  // carry the role "admin" and the issuer of the configured Central, and is
  // saved (recording the admin subject). Needs no provider.
  Result<domain::Identity> Import(const Context& ctx, const config::KorvelAgentConfig* config,
                                  const std::filesystem::path& file_path) const;

  // The operations below fail first with "admin identity provider is nil"
  // without a provider.

  // Registers another administrator; straight from Central, nothing stored.
  IdentityResult RegisterWithNameAndEmail(const Context& ctx, std::string_view name, std::string_view email) const;
  // Renews the credential of identity->subject (nothing else is used). The
  // stored token is replaced only when ctx's acting identity has that
  // subject (the administrator refreshed their own credential).
  Result<domain::Identity> Refresh(const Context& ctx, const domain::Identity* identity) const;
  // Removes subject at Central; when it is the stored administrator, also
  // the stored token and the configured admin subject.
  IdentityResult Remove(const Context& ctx, std::string_view subject) const;

  const std::shared_ptr<IdentityService>& Service() const { return identity_service_; }
  const std::shared_ptr<const AdminIdentityProvider>& Provider() const { return provider_; }

 private:
  std::shared_ptr<IdentityService> identity_service_;
  std::shared_ptr<const AdminIdentityProvider> provider_;
};

}  // namespace korvel::identity
