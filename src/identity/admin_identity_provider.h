// Administrator identities at Korvel Central: register another
// administrator, get, refresh, remove. Every operation is authenticated
// with the identity carried by the context; a failed status becomes the
// error of its problem details (so a one-time-password challenge reads
// "auth.otp_required: ..."). Stateless; safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "config/app_config.h"
#include "identity/identity_call.h"
#include "identity/identity_provider_ports.h"

namespace korvel::identity {

class LocalAdminIdentityProvider final : public AdminIdentityProvider, public IdentityProviderBase {
 public:
  // POST /auth/admins with {"name", "email"} as given.
  IdentityResult RegisterWithNameAndEmail(const Context& ctx, std::string_view name,
                                          std::string_view email) const override;
  // GET /auth/admins/{subject}.
  IdentityResult Get(const Context& ctx, std::string_view subject) const;
  // POST /auth/admins/{subject}/refresh.
  IdentityResult Refresh(const Context& ctx, std::string_view subject) const override;
  // DELETE /auth/admins/{subject}.
  IdentityResult Remove(const Context& ctx, std::string_view subject) const override;
  // True when Get answers an identity; false with Get's error, if any.
  Result<bool> Has(const Context& ctx, std::string_view subject) const;

 private:
  friend Result<std::unique_ptr<LocalAdminIdentityProvider>> NewLocalAdminIdentityProvider(
      std::shared_ptr<config::LocalConfigStore>, std::shared_ptr<const net::HttpClient>);
  explicit LocalAdminIdentityProvider(ProviderCore core);
};

// Checks as NewLocalKorvelIdentityProvider; named logger "identity-admin".
Result<std::unique_ptr<LocalAdminIdentityProvider>> NewLocalAdminIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const net::HttpClient> http_client);

}  // namespace korvel::identity
