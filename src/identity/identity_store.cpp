/*
 * Supplies the texts and the configuration field that make the shared subject-bound store the
 * agent's store, and adds the one operation the base leaves open, storing a token. SetTokenString
 * runs the base's checks, compares subjects, writes the credential, and then records a first
 * subject.
 */
#include "identity/identity_store.h"

#include <utility>

#include "core/quote.h"
#include "domain/text.h"

namespace korvel::identity::identity_store {
namespace {

constexpr store_support::StoreKind kKind{
    .service_name = kServiceName,
    .subject_field = &config::KorvelAgentConfig::subject,
    .not_initialized = "korvel identity is not initialized",
    .not_accessible = "korvel identity token is not accessible from credential store for subject",
    .store_failed = "store korvel token in credential store",
    .delete_failed = "delete korvel token from credential store",
};

}  // namespace

Store::Store(std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<CredentialStore> credentials)
    : SubjectBoundStore(kKind, std::move(config_store), std::move(credentials)) {}

Result<> Store::SetTokenString(std::string_view subject, std::string_view token_string) {
  auto request = BeginSet(subject, token_string);
  if (!request) return Fail(request.error());
  const std::string configured(domain::TrimSpace(SubjectField(*request->config)));
  // Both sides are trimmed, so a configured " a1 " accepts "a1", while "b2" is refused before
  // anything is written.
  if (!configured.empty() && configured != request->subject) {
    return Failf("configured korvel subject {} does not match refreshed identity subject {}",
                 QuoteForMessage(configured), QuoteForMessage(request->subject));
  }
  // The token goes first: if this write fails, the configuration does not yet name a subject whose
  // entry is absent.
  if (auto stored = StoreToken(request->subject, token_string); !stored) return stored;
  if (configured.empty()) return SaveSubject(*request->config, request->subject);
  return Ok();
}

Result<std::unique_ptr<Store>> NewStore(std::shared_ptr<config::LocalConfigStore> config_store,
                                        const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  return store_support::NewStoreOver<Store>(std::move(config_store), logger_factory);
}

}  // namespace korvel::identity::identity_store
