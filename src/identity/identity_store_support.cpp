/*
 * Ties a credential entry to the subject held in one configuration field, for stores that differ
 * in their StoreKind. Each public operation, and BeginSet for the derived SetTokenString, starts
 * with EnsureConfig and then works on the configuration object it returned. StoreToken,
 * DeleteToken and SaveSubject are the single steps from which the operations are put together, and
 * their order decides what remains after a failure.
 */
#include "identity/identity_store_support.h"

#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "domain/text.h"
#include "identity/credentials.h"

namespace korvel::identity::store_support {

using domain::TrimSpace;

namespace {

Result<std::shared_ptr<config::LocalAppConfig>> EnsureConfig(config::LocalConfigStore* config_store,
                                                             const CredentialStore* credentials) {
  if (config_store == nullptr) return Fail("config store is nil");
  if (credentials == nullptr) return Fail("credential store is nil");
  auto config = config_store->Config();
  // Two different cases: the load failed, or it succeeded but gave a null configuration. Past both
  // checks callers can dereference the pointer freely.
  if (!config) return FailWrap(config.error(), "configuration could not be loaded");
  if (!*config) return Fail("korvel configuration is not initialized");
  return *config;
}

}  // namespace

// The kind is copied, but its texts are string views, so the characters behind them must outlive
// the store; string literals do.
SubjectBoundStore::SubjectBoundStore(const StoreKind& kind, std::shared_ptr<config::LocalConfigStore> config_store,
                                     std::shared_ptr<CredentialStore> credentials)
    : kind_(kind), config_store_(std::move(config_store)), credentials_(std::move(credentials)) {}

Result<std::string> SubjectBoundStore::GetTokenString() {
  auto config = EnsureConfig(config_store_.get(), credentials_.get());
  if (!config) return Fail(config.error());
  // This is a view, not a copy; config is held until the method returns and keeps the field behind
  // it alive.
  const std::string_view subject = TrimSpace(SubjectField(**config));
  if (subject.empty()) return Fail(std::string(kind_.not_initialized));
  auto token = credentials_->Get(kind_.service_name, subject);
  if (!token) {
    return FailWrap(token.error(), fmt::format("{} {}", kind_.not_accessible, QuoteForMessage(subject)));
  }
  return token;
}

Result<> SubjectBoundStore::DeleteTokenString(std::string_view subject_arg) {
  auto config = EnsureConfig(config_store_.get(), credentials_.get());
  if (!config) return Fail(config.error());
  const std::string subject(TrimSpace(subject_arg));
  if (subject.empty()) return Fail("subject is blank");
  // The credential is deleted before the subject is cleared, so after a failed delete the
  // configuration still names the subject and the call can be repeated.
  if (auto deleted = DeleteToken(subject, kind_.delete_failed); !deleted) return deleted;
  // A field that is already blank is left alone, which spares a save of the configuration.
  if (!TrimSpace(SubjectField(**config)).empty()) return SaveSubject(**config, "");
  return Ok();
}

Result<SubjectBoundStore::SetRequest> SubjectBoundStore::BeginSet(std::string_view subject_arg,
                                                                  std::string_view token_string) {
  auto config = EnsureConfig(config_store_.get(), credentials_.get());
  if (!config) return Fail(config.error());
  std::string subject(TrimSpace(subject_arg));
  if (subject.empty()) return Fail("subject is blank");
  // Trimming serves the blank check alone; the request carries no token, and the caller passes its
  // own untrimmed text to StoreToken.
  if (TrimSpace(token_string).empty()) return Fail("token string is blank");
  return SetRequest{std::move(*config), std::move(subject)};
}

Result<> SubjectBoundStore::StoreToken(std::string_view subject, std::string_view token_string) {
  if (auto stored = credentials_->Set(kind_.service_name, subject, token_string); !stored) {
    return FailWrap(stored.error(), kind_.store_failed);
  }
  return Ok();
}

Result<> SubjectBoundStore::DeleteToken(std::string_view subject, std::string_view wrap_phrase) {
  if (auto deleted = credentials_->Delete(kind_.service_name, subject); !deleted) {
    return FailWrap(deleted.error(), wrap_phrase);
  }
  return Ok();
}

Result<> SubjectBoundStore::SaveSubject(config::LocalAppConfig& config, std::string_view value) {
  // Asked before the field is touched, so that a refusal leaves the configuration in memory as it
  // was.
  if (auto possible = config_store_->EnsureSavePossible(); !possible) return possible;
  SubjectField(config) = std::string(value);
  return config_store_->Save();
}

Result<std::shared_ptr<CredentialStore>> NewCredentialStore(
    const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  auto credentials = credentials::NewStore(logger_factory);
  if (!credentials) return Fail(credentials.error());
  return std::shared_ptr<CredentialStore>(std::move(*credentials));
}

}  // namespace korvel::identity::store_support
