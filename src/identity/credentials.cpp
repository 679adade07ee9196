#include "identity/credentials.h"

#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "identity/file_credential_store.h"
#include "identity/secret_service_store.h"

namespace korvel::identity::credentials {
namespace {

// Calls made after a passed probe may have to wait for a person at the
// desktop's unlock prompt.
constexpr std::chrono::milliseconds kCallTimeLimit = SecretServiceStore::kDefaultTimeLimit;

std::string Subject(std::string_view service, std::string_view key) {
  return fmt::format("credential secret for service {} and key {}", QuoteForMessage(service), QuoteForMessage(key));
}

}  // namespace

Result<> ProbeCredentialBackend(CredentialStore& backend) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string key = fmt::format("{}{}", kProbeKeyPrefix, now.count());
  if (auto set = backend.Set(kProbeService, key, kProbeValue); !set) return set;
  return backend.Delete(kProbeService, key);
}

BackendChoice SelectBackendWithProbe(std::shared_ptr<CredentialStore> os_backend,
                                     std::shared_ptr<CredentialStore> fallback_backend,
                                     std::filesystem::path fallback_path) {
  BackendChoice choice;
  choice.fallback_path = std::move(fallback_path);
  Result<> probe = os_backend ? ProbeCredentialBackend(*os_backend) : Fail("OS credential backend is nil");
  if (probe) {
    choice.backend = std::move(os_backend);
    return choice;
  }
  choice.backend = std::move(fallback_backend);
  choice.fallback = true;
  choice.probe_error = probe.error();
  return choice;
}

std::shared_ptr<CredentialStore> BackendSelector::Backend(const logging::Logger& logger) {
  std::call_once(once_, [&] {
    BackendChoice choice = select_ ? select_() : BackendChoice{};
    if (choice.fallback) {
      logger.Warn(kFallbackWarning, logging::String("path", choice.fallback_path.string()),
                  logging::Err(choice.probe_error ? *choice.probe_error : Error("unknown probe failure")));
    }
    backend_ = std::move(choice.backend);
  });
  return backend_;
}

BackendSelector& BackendSelector::Process() {
  static BackendSelector selector([] {
    auto os = std::make_shared<SecretServiceStore>(kProbeTimeLimit);
    std::filesystem::path path = DefaultFallbackPath();
    BackendChoice choice = SelectBackendWithProbe(os, std::make_shared<FileCredentialStore>(path), path);
    if (!choice.fallback) os->SetTimeLimit(kCallTimeLimit);
    return choice;
  });
  return selector;
}

Store::Store(logging::Logger logger, std::shared_ptr<CredentialStore> backend)
    : logger_(std::move(logger)), backend_(std::move(backend)) {}

Store::Store(logging::Logger logger, BackendSelector* selector) : logger_(std::move(logger)), selector_(selector) {}

std::shared_ptr<CredentialStore> Store::Backend() {
  std::lock_guard guard(mu_);
  if (!backend_ && selector_ != nullptr) backend_ = selector_->Backend(logger_);
  return backend_;
}

Result<std::string> Store::Get(std::string_view service, std::string_view key) {
  auto backend = Backend();
  if (!backend) return Fail("credential backend is nil");
  auto secret = backend->Get(service, key);
  if (!secret) return FailWrap(secret.error(), "read " + Subject(service, key));
  return secret;
}

Result<> Store::Set(std::string_view service, std::string_view key, std::string_view secret) {
  auto backend = Backend();
  if (!backend) return Fail("credential backend is nil");
  if (auto set = backend->Set(service, key, secret); !set) {
    return FailWrap(set.error(), "write " + Subject(service, key));
  }
  return Ok();
}

Result<> Store::Delete(std::string_view service, std::string_view key) {
  auto backend = Backend();
  if (!backend) return Fail("credential backend is nil");
  if (auto deleted = backend->Delete(service, key); !deleted) {
    return FailWrap(deleted.error(), "delete " + Subject(service, key));
  }
  return Ok();
}

Result<std::unique_ptr<Store>> NewStore(const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  if (!logger_factory) return Fail("credentials logger factory is nil");
  return std::make_unique<Store>(logger_factory->NewNamedLogger(kLoggerName), &BackendSelector::Process());
}

}  // namespace korvel::identity::credentials
