/*
 * Keeps the administrator's credential entry and the configured admin subject in step. The kind
 * table hands the field to use and the error texts to the shared base class; SetTokenString then
 * adds the replacement of an earlier administrator, built from the base's own steps.
 */
#include "identity/admin_identity_store.h"

#include <utility>

#include "domain/text.h"

namespace korvel::identity::admin_identity_store {
namespace {

constexpr store_support::StoreKind kKind{
    .service_name = kServiceName,
    .subject_field = &config::KorvelAgentConfig::admin_subject,
    .not_initialized = "admin identity is not initialized",
    .not_accessible = "admin identity token is not accessible from credential store for subject",
    .store_failed = "store admin token in credential store",
    .delete_failed = "delete admin token from credential store",
};

}  // namespace

Store::Store(std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<CredentialStore> credentials)
    : SubjectBoundStore(kKind, std::move(config_store), std::move(credentials)) {}

// Stores first, so that a failed write leaves the previous administrator
// in place.
Result<> Store::SetTokenString(std::string_view subject, std::string_view token_string) {
  auto request = BeginSet(subject, token_string);
  if (!request) return Fail(request.error());
  if (auto stored = StoreToken(request->subject, token_string); !stored) return stored;
  // White space around the configured subject is dropped, so it plays no part in the two
  // comparisons below.
  const std::string previous(domain::TrimSpace(SubjectField(*request->config)));
  if (!previous.empty() && previous != request->subject) {
    if (auto removed = DeleteToken(previous, "remove previous admin token from credential store"); !removed) {
      return removed;
    }
  }
  // With "alice" configured, setting "bob" stores bob's token, deletes alice's and then saves
  // "bob". Setting "alice" again only overwrites the token and leaves the configuration unwritten.
  // A failed delete returns above, so the configuration still names alice.
  if (previous != request->subject) return SaveSubject(*request->config, request->subject);
  return Ok();
}

Result<std::unique_ptr<Store>> NewStore(std::shared_ptr<config::LocalConfigStore> config_store,
                                        const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  return store_support::NewStoreOver<Store>(std::move(config_store), logger_factory);
}

}  // namespace korvel::identity::admin_identity_store
