// App identities at Korvel Central (register, get, refresh, remove) and
// the exchange of an app token plus agents' presentation tokens for a
// controller's access identity. Every operation is authenticated with the
// identity carried by the context; a failed status becomes the error of
// its problem details. Stateless; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "identity/identity_call.h"
#include "identity/identity_parser.h"
#include "identity/identity_provider_ports.h"

namespace korvel::identity {

class LocalAppIdentityProvider final : public IdentityProviderBase {
 public:
  // POST /auth/apps with {"name": name}; an empty name fails with "name
  // cannot be blank" (the name is sent as given).
  IdentityResult RegisterWithName(const Context& ctx, std::string_view name) const;
  // GET /auth/apps/{subject}.
  IdentityResult Get(const Context& ctx, std::string_view subject) const;
  // POST /auth/apps/{subject}/refresh.
  IdentityResult Refresh(const Context& ctx, std::string_view subject) const;
  // DELETE /auth/apps/{subject}.
  IdentityResult Remove(const Context& ctx, std::string_view subject) const;
  // POST /auth/apps/token with the presentation tokens and the controller.
  // Checks first: "controller is blank" (empty), "requester is nil" (no
  // identity in the context), "invalid app token: ..." (app_token must
  // parse; it is only read, the request carries the context's identity).
  IdentityResult AccessToken(const Context& ctx, std::string_view app_token, std::string_view controller,
                             const std::vector<std::string>& korvel_presentation_tokens) const;
  // True when Get answers an identity; false with Get's error, if any.
  Result<bool> Has(const Context& ctx, std::string_view subject) const;

 private:
  friend Result<std::unique_ptr<LocalAppIdentityProvider>> NewLocalAppIdentityProvider(
      std::shared_ptr<config::LocalConfigStore>, std::shared_ptr<const IdentityParser>,
      std::shared_ptr<const net::HttpClient>);
  LocalAppIdentityProvider(ProviderCore core, std::shared_ptr<const IdentityParser> parser);

  std::shared_ptr<const IdentityParser> parser_;
};

// Checks in order: "config store is nil", "identityParser is nil", "http
// client is nil", "access app config: ...", "local app config is not
// initialized", "logger factory is nil". Named logger "app_identity".
Result<std::unique_ptr<LocalAppIdentityProvider>> NewLocalAppIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const IdentityParser> identity_parser,
    std::shared_ptr<const net::HttpClient> http_client);

}  // namespace korvel::identity
