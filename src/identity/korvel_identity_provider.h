// The agent's own identity at Korvel Central: register (with or without a
// name), get, refresh, remove, and the presentation identity handed to
// controllers. One HTTP request per operation, ended at once by a stop of
// the context it is made with, nothing kept between calls;
// authenticated operations send the bearer token of the identity carried
// by the context. A failed status is reported by its status line alone.
// Stateless; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "identity/identity_call.h"
#include "identity/identity_provider_ports.h"

namespace korvel::identity {

class LocalKorvelIdentityProvider final : public KorvelIdentityProvider, public IdentityProviderBase {
 public:
  // POST /auth/korvels without body, Content-Type or Authorization.
  IdentityResult Register(const Context& ctx) const override;
  // POST /auth/korvels with {"name": <trimmed name>}; a blank name fails
  // with "name cannot be empty".
  IdentityResult RegisterWithName(const Context& ctx, std::string_view name) const override;
  // GET /auth/korvels/{subject}.
  IdentityResult Get(const Context& ctx, std::string_view subject) const;
  // POST /auth/korvels/{subject}/refresh.
  IdentityResult Refresh(const Context& ctx, std::string_view subject) const override;
  // GET /auth/korvels/{subject}/presentation.
  IdentityResult Presentation(const Context& ctx, std::string_view subject) const override;
  // DELETE /auth/korvels/{subject}.
  IdentityResult Remove(const Context& ctx, std::string_view subject) const override;
  // True when Get answers an identity; false with Get's error, if any.
  Result<bool> Has(const Context& ctx, std::string_view subject) const;

 private:
  friend Result<std::unique_ptr<LocalKorvelIdentityProvider>> NewLocalKorvelIdentityProvider(
      std::shared_ptr<config::LocalConfigStore>, std::shared_ptr<const net::HttpClient>);
  explicit LocalKorvelIdentityProvider(ProviderCore core);

  // The unauthenticated registration, with or without a body.
  IdentityResult RegisterWithBody(const Context& ctx, std::optional<std::string> body) const;
};

// Checks in order: "config store is nil", "http client is nil", "access app
// config: ...", "local app config is not initialized", "logger factory is
// nil". Named logger "identity". Every call goes through http_client.
Result<std::unique_ptr<LocalKorvelIdentityProvider>> NewLocalKorvelIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const net::HttpClient> http_client);

}  // namespace korvel::identity
