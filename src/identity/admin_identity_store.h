// The admin identity store: the administrator's token string in the
// credential store under the service "korvel-agent-admin", keyed by the
// subject that the configuration names (korvel.admin_subject). An agent has
// at most one administrator: storing another one replaces the previous
// entry and the configured subject. Reads the configuration at every call;
// used from the command's main thread.
#pragma once

#include <memory>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"
#include "identity/credential_store.h"
#include "identity/identity_store_support.h"
#include "logging/logger_factory.h"

namespace korvel::identity::admin_identity_store {

inline constexpr std::string_view kServiceName = "korvel-agent-admin";

// GetTokenString: "admin identity is not initialized" without a configured
// admin subject; "admin identity token is not accessible from credential
// store for subject "<s>": ..." when the credential store fails.
// DeleteTokenString deletes the entry of subject, then clears the
// configured admin subject.
class Store final : public store_support::SubjectBoundStore {
 public:
  Store(std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<CredentialStore> credentials);

  // Stores the token of subject, then deletes the entry of a different
  // previously configured administrator, then records subject as the
  // admin subject when it differs from the configured one.
  Result<> SetTokenString(std::string_view subject, std::string_view token_string) override;
};

// A store over its own credential store (credentials::NewStore with
// logger_factory, whose failure is returned as it is).
Result<std::unique_ptr<Store>> NewStore(std::shared_ptr<config::LocalConfigStore> config_store,
                                        const std::shared_ptr<logging::LoggerFactory>& logger_factory);

}  // namespace korvel::identity::admin_identity_store
