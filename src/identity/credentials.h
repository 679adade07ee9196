// The credential store of the agent: the CredentialStore over the backend
// that the process's probe chose (the Secret Service when it works, the
// fallback file otherwise). The probe runs at most once per process, on
// the first operation of the first store, and every store shares its
// answer, so commands that never touch credentials never load libsecret
// and the user's keyring is probed once. A Store is safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "identity/credential_store.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"

namespace korvel::identity::credentials {

inline constexpr std::string_view kLoggerName = "credentials";
inline constexpr std::string_view kProbeService = "__korvel_probe_service__";
inline constexpr std::string_view kProbeKeyPrefix = "__korvel_probe_key__";
inline constexpr std::string_view kProbeValue = "__korvel_probe_value__";
inline constexpr std::string_view kFallbackWarning =
    "OS credential store not available, using UNPROTECTED fallback file store";
// How long the probe may wait for the Secret Service: a locked keyring
// whose unlock prompt nobody answers means the fallback file, not a hang.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{std::chrono::seconds(4)};

// Writes and deletes a probe entry (key: the prefix followed by the current
// time in nanoseconds since 1970); the first error ends the probe.
Result<> ProbeCredentialBackend(CredentialStore& backend);

// The outcome of a backend selection.
struct BackendChoice {
  std::shared_ptr<CredentialStore> backend;
  bool fallback = false;
  std::filesystem::path fallback_path;
  std::optional<Error> probe_error;  // set when fallback
};

// Probes os_backend: passed, it is chosen; failed, the fallback is.
BackendChoice SelectBackendWithProbe(std::shared_ptr<CredentialStore> os_backend,
                                     std::shared_ptr<CredentialStore> fallback_backend,
                                     std::filesystem::path fallback_path);

// Makes the selection once and hands its backend to every store that asks.
// The first caller that gets the fallback logs the warning; nobody else
// does. Thread-safe.
class BackendSelector {
 public:
  using Select = std::function<BackendChoice()>;
  explicit BackendSelector(Select select) : select_(std::move(select)) {}

  // The chosen backend; selects on the first call.
  std::shared_ptr<CredentialStore> Backend(const logging::Logger& logger);

  // The selector of the process: the Secret Service (probed within
  // kProbeTimeLimit) or the file at DefaultFallbackPath().
  static BackendSelector& Process();

 private:
  Select select_;
  std::once_flag once_;
  std::shared_ptr<CredentialStore> backend_;
};

// Wraps every backend error: "read credential secret for service "<s>" and
// key "<k>": ...", and "write ..." and "delete ..." likewise.
class Store final : public CredentialStore {
 public:
  // Over a fixed backend (nullptr: every operation fails with "credential
  // backend is nil").
  Store(logging::Logger logger, std::shared_ptr<CredentialStore> backend);
  // Over the backend that selector chooses on first use.
  Store(logging::Logger logger, BackendSelector* selector);

  Result<std::string> Get(std::string_view service, std::string_view key) override;
  Result<> Set(std::string_view service, std::string_view key, std::string_view secret) override;
  Result<> Delete(std::string_view service, std::string_view key) override;

 private:
  std::shared_ptr<CredentialStore> Backend();

  logging::Logger logger_;
  BackendSelector* selector_ = nullptr;
  std::mutex mu_;
  std::shared_ptr<CredentialStore> backend_;
};

// A store over the process's backend, with the named logger "credentials".
// A null factory fails with "credentials logger factory is nil".
Result<std::unique_ptr<Store>> NewStore(const std::shared_ptr<logging::LoggerFactory>& logger_factory);

}  // namespace korvel::identity::credentials
