// What the agent and the admin identity stores share: the configuration
// check made at the start of every operation, the reading and deleting of
// the configured subject's token, and the change of that subject. The two
// stores differ in their credential service, the configuration field that
// holds their subject, their error texts and how they store a token
// (SetTokenString). Used from the command's main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"
#include "identity/credential_store.h"
#include "identity/identity_store_port.h"
#include "logging/logger_factory.h"

namespace korvel::identity::store_support {

// The texts and places that make one identity store.
struct StoreKind {
  std::string_view service_name;  // the credential store's service
  std::string config::KorvelAgentConfig::*subject_field;
  std::string_view not_initialized;  // the error when no subject is configured
  // The error of a failed read, followed by the quoted subject.
  std::string_view not_accessible;
  std::string_view store_failed;   // wraps the error of a failed write
  std::string_view delete_failed;  // wraps the error of a failed delete
};

// An identity store whose token is the credential entry of the subject
// that the configuration names. Reads the configuration at every call;
// every operation first checks, in order: "config store is nil",
// "credential store is nil", "configuration could not be loaded: ...",
// "korvel configuration is not initialized".
class SubjectBoundStore : public IdentityStore {
 public:
  // kind.not_initialized without a configured subject; kind.not_accessible
  // wrapping the credential store's error when the read fails.
  Result<std::string> GetTokenString() final;
  // Refuses a blank subject; deletes the entry of subject, then clears the
  // configured subject.
  Result<> DeleteTokenString(std::string_view subject) final;

 protected:
  SubjectBoundStore(const StoreKind& kind, std::shared_ptr<config::LocalConfigStore> config_store,
                    std::shared_ptr<CredentialStore> credentials);

  // What SetTokenString works on once its checks have passed.
  struct SetRequest {
    std::shared_ptr<config::LocalAppConfig> config;
    std::string subject;  // trimmed, not blank
  };
  // The checks that open SetTokenString, in order: the configuration,
  // "subject is blank", "token string is blank".
  Result<SetRequest> BeginSet(std::string_view subject, std::string_view token_string);
  // The configuration field that holds this store's subject.
  std::string& SubjectField(config::LocalAppConfig& config) const { return config.korvel.*kind_.subject_field; }
  // Writes the credential entry of subject; kind.store_failed wraps a failure.
  Result<> StoreToken(std::string_view subject, std::string_view token_string);
  // Deletes the credential entry of subject; wrap_phrase wraps a failure.
  Result<> DeleteToken(std::string_view subject, std::string_view wrap_phrase);
  // EnsureSavePossible, subject field of config = value, Save; their
  // errors as they are.
  Result<> SaveSubject(config::LocalAppConfig& config, std::string_view value);

 private:
  StoreKind kind_;
  std::shared_ptr<config::LocalConfigStore> config_store_;
  std::shared_ptr<CredentialStore> credentials_;
};

// A Store over its own credential store (credentials::NewStore with
// logger_factory, whose failure is returned as it is).
Result<std::shared_ptr<CredentialStore>> NewCredentialStore(
    const std::shared_ptr<logging::LoggerFactory>& logger_factory);

template <typename Store>
Result<std::unique_ptr<Store>> NewStoreOver(std::shared_ptr<config::LocalConfigStore> config_store,
                                            const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  auto credentials = NewCredentialStore(logger_factory);
  if (!credentials) return Fail(credentials.error());
  return std::make_unique<Store>(std::move(config_store), std::move(*credentials));
}

}  // namespace korvel::identity::store_support
