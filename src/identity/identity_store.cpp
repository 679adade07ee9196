#include "identity/identity_store.h"

#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "domain/text.h"
#include "identity/credentials.h"
#include "identity/identity_store_support.h"

namespace korvel::identity::identity_store {

using domain::TrimSpace;

Store::Store(std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<CredentialStore> credentials)
    : config_store_(std::move(config_store)), credentials_(std::move(credentials)) {}

Result<std::string> Store::GetTokenString() {
  auto config = store_support::EnsureConfig(config_store_.get(), credentials_.get());
  if (!config) return Fail(config.error());
  const std::string_view subject = TrimSpace((*config)->korvel.subject);
  if (subject.empty()) return Fail("korvel identity is not initialized");
  auto token = credentials_->Get(kServiceName, subject);
  if (!token) {
    return FailWrap(token.error(), fmt::format("korvel identity token is not accessible from credential store for "
                                               "subject {}",
                                               QuoteForMessage(subject)));
  }
  return token;
}

Result<> Store::SetTokenString(std::string_view subject_arg, std::string_view token_string) {
  auto config = store_support::EnsureConfig(config_store_.get(), credentials_.get());
  if (!config) return Fail(config.error());
  const std::string subject(TrimSpace(subject_arg));
  if (subject.empty()) return Fail("subject is blank");
  if (TrimSpace(token_string).empty()) return Fail("token string is blank");
  config::KorvelAgentConfig& korvel = (*config)->korvel;
  const std::string configured(TrimSpace(korvel.subject));
  if (!configured.empty() && configured != subject) {
    return Failf("configured korvel subject {} does not match refreshed identity subject {}",
                 QuoteForMessage(configured), QuoteForMessage(subject));
  }
  if (auto stored = credentials_->Set(kServiceName, subject, token_string); !stored) {
    return FailWrap(stored.error(), "store korvel token in credential store");
  }
  if (configured.empty()) return store_support::SaveSubject(*config_store_, korvel.subject, subject);
  return Ok();
}

Result<> Store::DeleteTokenString(std::string_view subject_arg) {
  auto config = store_support::EnsureConfig(config_store_.get(), credentials_.get());
  if (!config) return Fail(config.error());
  const std::string subject(TrimSpace(subject_arg));
  if (subject.empty()) return Fail("subject is blank");
  if (auto deleted = credentials_->Delete(kServiceName, subject); !deleted) {
    return FailWrap(deleted.error(), "delete korvel token from credential store");
  }
  config::KorvelAgentConfig& korvel = (*config)->korvel;
  if (!TrimSpace(korvel.subject).empty()) return store_support::SaveSubject(*config_store_, korvel.subject, "");
  return Ok();
}

Result<std::unique_ptr<Store>> NewStore(std::shared_ptr<config::LocalConfigStore> config_store,
                                        const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  auto credentials = credentials::NewStore(logger_factory);
  if (!credentials) return Fail(credentials.error());
  return std::make_unique<Store>(std::move(config_store), std::shared_ptr<CredentialStore>(std::move(*credentials)));
}

}  // namespace korvel::identity::identity_store
