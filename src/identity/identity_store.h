// The agent identity store: the agent's token string in the credential
// store under the service "korvel-agent", keyed by the subject that the
// configuration names (korvel.subject). The first stored token records its
// subject in the configuration; after that the subject never changes
// through this store. Reads the configuration at every call; used from the
// command's main thread.
#pragma once

#include <memory>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"
#include "identity/credential_store.h"
#include "identity/identity_store_support.h"
#include "logging/logger_factory.h"

namespace korvel::identity::identity_store {

inline constexpr std::string_view kServiceName = "korvel-agent";

// GetTokenString: "korvel identity is not initialized" without a
// configured subject; "korvel identity token is not accessible from
// credential store for subject "<s>": ..." when the credential store
// fails. DeleteTokenString deletes the entry of subject, then clears the
// configured subject.
class Store final : public store_support::SubjectBoundStore {
 public:
  Store(std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<CredentialStore> credentials);

  // Refuses a blank subject or token and a subject other than the
  // configured one; stores the token, then records the subject when none
  // was configured (the token stays stored if that fails).
  Result<> SetTokenString(std::string_view subject, std::string_view token_string) override;
};

// A store over its own credential store (credentials::NewStore with
// logger_factory, whose failure is returned as it is).
Result<std::unique_ptr<Store>> NewStore(std::shared_ptr<config::LocalConfigStore> config_store,
                                        const std::shared_ptr<logging::LoggerFactory>& logger_factory);

}  // namespace korvel::identity::identity_store
