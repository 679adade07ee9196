/*
 * Picks the backend for secrets once per process and passes each read, write and delete on to it.
 * A Store asks its selector on first use, the selector probes the keyring and may settle on the
 * fallback file, and both then remember the backend. Errors gain a phrase naming the operation,
 * service and key on the way out.
 */
#include "identity/credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/quote.h"
#include "identity/file_credential_store.h"
#include "identity/secret_service_store.h"

namespace korvel::identity::credentials {
namespace {

std::string Subject(std::string_view service, std::string_view key) {
  return fmt::format("credential secret for service {} and key {}", QuoteForMessage(service), QuoteForMessage(key));
}

}  // namespace

Result<> ProbeCredentialBackend(CredentialStore& backend) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time makes the key differ between runs. With a fixed key, two processes probing together
  // could delete each other's entry, and the slower one would see a not-found error from a working
  // keyring.
  const std::string key = fmt::format("{}{}", kProbeKeyPrefix, now.count());
  if (auto set = backend.Set(kProbeService, key, kProbeValue); !set) return set;
  return backend.Delete(kProbeService, key);
}

std::chrono::milliseconds KeyringWaitLimit() {
  if (const char* wait = std::getenv(kKeyringWaitEnv); wait != nullptr && *wait != '\0') {
    auto parsed = ParseDuration(wait);
    if (parsed) {
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
      // The cast cuts off fractions: "10s" gives 10000 ms, while "500us" gives 0 and falls through
      // to the terminal check, as does text that does not parse.
      if (limit.count() > 0) return limit;
    }
  }
  return ::isatty(STDIN_FILENO) == 1 ? kKeyringWaitOnTerminal : kKeyringWaitWithoutTerminal;
}

BackendChoice SelectBackendWithProbe(std::shared_ptr<CredentialStore> os_backend,
                                     std::shared_ptr<CredentialStore> fallback_backend,
                                     std::filesystem::path fallback_path) {
  BackendChoice choice;
  choice.fallback_path = std::move(fallback_path);
  // A null keyring backend becomes an ordinary probe error, which is neither a timeout nor a
  // cancellation and so leads to the fallback.
  Result<> probe = os_backend ? ProbeCredentialBackend(*os_backend) : Fail("OS credential backend is nil");
  if (probe) {
    choice.backend = std::move(os_backend);
    return choice;
  }
  // A keyring that is there but silent (an unlock prompt being answered, a
  // stalled daemon) holds the user's tokens or should: writing them in the
  // clear elsewhere, or reading an empty file instead, would be wrong.
  if (probe.error().Is(ErrorCondition::kDeadlineExceeded) || probe.error().Is(ErrorCondition::kCancelled)) {
    choice.probe_error = Wrap(probe.error(), kKeyringSilent);
    return choice;
  }
  // The fallback is not probed itself; trouble with its file shows up at the first real operation.
  choice.backend = std::move(fallback_backend);
  choice.fallback = true;
  choice.probe_error = probe.error();
  return choice;
}

Result<std::shared_ptr<CredentialStore>> BackendSelector::Backend(const logging::Logger& logger) {
  // Held during the probe too, which can last as long as the keyring wait. Threads arriving
  // meanwhile find the finished choice instead of raising a second unlock prompt.
  MutexLock guard(mu_);
  if (backend_) return backend_;
  // Calling an empty std::function would throw; the empty choice leads to the "credential backend
  // is nil" error instead.
  BackendChoice choice = select_ ? select_() : BackendChoice{};
  if (!choice.backend) {
    if (choice.probe_error) return Fail(*choice.probe_error);
    return Fail("credential backend is nil");
  }
  if (choice.fallback && !warned_) {
    warned_ = true;
    logger.Warn(kFallbackWarning, logging::String("path", choice.fallback_path.string()),
                logging::Err(choice.probe_error ? *choice.probe_error : Error("unknown probe failure")));
  }
  backend_ = std::move(choice.backend);
  return backend_;
}

BackendSelector& BackendSelector::Process() {
  // Building the selector runs no probe. The lambda's static store is made at the first selection,
  // so the wait limit is read from the environment once, at that moment, and kept for later
  // probes.
  static BackendSelector selector([] {
    // One keyring store for every probe of the process: a probe that timed
    // out leaves the store's session to be reopened by the next one.
    static const auto os = std::make_shared<SecretServiceStore>(KeyringWaitLimit());
    std::filesystem::path path = DefaultFallbackPath();
    return SelectBackendWithProbe(os, std::make_shared<FileCredentialStore>(path), path);
  });
  return selector;
}

Store::Store(logging::Logger logger, std::shared_ptr<CredentialStore> backend)
    : logger_(std::move(logger)), backend_(std::move(backend)) {}

Store::Store(logging::Logger logger, BackendSelector* selector) : logger_(std::move(logger)), selector_(selector) {}

// Locks are taken in one order, the store's and then the selector's, and the selector never calls
// back into a store. Keep it so, or two threads could block each other.
Result<std::shared_ptr<CredentialStore>> Store::Backend(std::string_view phrase) {
  MutexLock guard(mu_);
  if (!backend_ && selector_ != nullptr) {
    auto selected = selector_->Backend(logger_);
    if (!selected) return FailWrap(selected.error(), phrase);
    backend_ = std::move(*selected);
  }
  if (!backend_) return Fail("credential backend is nil");
  return backend_;
}

Result<std::string> Store::Get(std::string_view service, std::string_view key) {
  const std::string phrase = "read " + Subject(service, key);
  auto backend = Backend(phrase);
  // The phrase was already added to a failed selection inside Backend, so the error passes on
  // unwrapped; a second wrap would repeat it.
  if (!backend) return Fail(backend.error());
  auto secret = (*backend)->Get(service, key);
  // Wrapping keeps the backend's error as the cause, which lets IsSecretNotFound still recognize a
  // missing entry.
  if (!secret) return FailWrap(secret.error(), phrase);
  return secret;
}

Result<> Store::Set(std::string_view service, std::string_view key, std::string_view secret) {
  const std::string phrase = "write " + Subject(service, key);
  auto backend = Backend(phrase);
  if (!backend) return Fail(backend.error());
  if (auto set = (*backend)->Set(service, key, secret); !set) return FailWrap(set.error(), phrase);
  return Ok();
}

Result<> Store::Delete(std::string_view service, std::string_view key) {
  const std::string phrase = "delete " + Subject(service, key);
  auto backend = Backend(phrase);
  if (!backend) return Fail(backend.error());
  if (auto deleted = (*backend)->Delete(service, key); !deleted) return FailWrap(deleted.error(), phrase);
  return Ok();
}

Result<std::unique_ptr<Store>> NewStore(const std::shared_ptr<logging::LoggerFactory>& logger_factory) {
  if (!logger_factory) return Fail("credentials logger factory is nil");
  // The selector is a function-local static, so the store can hold a plain pointer to it without
  // owning it.
  return std::make_unique<Store>(logger_factory->NewNamedLogger(kLoggerName), &BackendSelector::Process());
}

}  // namespace korvel::identity::credentials
