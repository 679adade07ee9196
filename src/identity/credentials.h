// The credential store of the agent: the CredentialStore over the backend
// that the process's probe chose. The fallback file is only for machines
// without a Secret Service: no session bus, nobody owning the service's name,
// or a service that refuses us (a collection that stays locked). A service
// that is there but does not answer is waited for (KeyringWaitLimit: long
// enough for a person at a terminal to answer an unlock prompt, bounded
// without one) and then the operation fails with an error naming the
// keyring; a token never silently changes store. The probe runs on the first
// operation of the first store; its choice is shared by every store of the
// process, so commands that never touch credentials never load libsecret and
// the user's keyring is probed once (again only after a probe that timed
// out). A Store is safe from any thread.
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
#include "core/mutex.h"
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
// How long a Secret Service that is there but silent is waited for: with a
// terminal on standard input a person may be answering the keyring's
// unlock prompt; without one nobody is, and the command should not hang.
inline constexpr std::chrono::milliseconds kKeyringWaitOnTerminal{std::chrono::minutes(5)};
inline constexpr std::chrono::milliseconds kKeyringWaitWithoutTerminal{std::chrono::seconds(30)};
// Sets the wait in duration text ("10s", "2m"), for a service whose keyring
// is known to be quicker or slower than the defaults assume; a value that
// is not a positive duration of at least a millisecond is ignored.
inline constexpr char kKeyringWaitEnv[] = "KORVEL_KEYRING_WAIT";
// The wait for this process: $KORVEL_KEYRING_WAIT when set, otherwise
// kKeyringWaitOnTerminal when standard input is a terminal and
// kKeyringWaitWithoutTerminal when not.
std::chrono::milliseconds KeyringWaitLimit();

// The phrase before the probe's error when the keyring did not answer.
inline constexpr std::string_view kKeyringSilent =
    "the keyring (Secret Service) is there but did not answer, and the fallback file does not stand in for it";

// Writes and deletes a probe entry (key: the prefix followed by the current
// time in nanoseconds since 1970); the first error ends the probe.
Result<> ProbeCredentialBackend(CredentialStore& backend);

// The outcome of a backend selection: a backend, or (backend null) the
// error of a keyring that did not answer.
struct BackendChoice {
  std::shared_ptr<CredentialStore> backend;
  bool fallback = false;
  std::filesystem::path fallback_path;
  std::optional<Error> probe_error;  // set when fallback or failed
};

// Probes os_backend: passed, it is chosen. Failed because the keyring did
// not answer in time (deadline exceeded, or cancelled), nothing is chosen
// and probe_error is that error under kKeyringSilent, with its condition;
// failed otherwise (no bus, no service, refused), the fallback is chosen.
BackendChoice SelectBackendWithProbe(std::shared_ptr<CredentialStore> os_backend,
                                     std::shared_ptr<CredentialStore> fallback_backend,
                                     std::filesystem::path fallback_path);

// Makes the selection and hands its backend to every store that asks. A
// selection without backend is not kept: the next caller probes again. The
// first caller that gets the fallback logs the warning; nobody else does.
// Thread-safe; callers wait while another one probes.
class BackendSelector {
 public:
  using Select = std::function<BackendChoice()>;
  explicit BackendSelector(Select select) : select_(std::move(select)) {}

  // The chosen backend; selects on the first call. "credential backend is
  // nil" when the selection gives neither a backend nor an error.
  Result<std::shared_ptr<CredentialStore>> Backend(const logging::Logger& logger);

  // The selector of the process: the Secret Service (waited for up to
  // KeyringWaitLimit()) or the file at DefaultFallbackPath().
  static BackendSelector& Process();

 private:
  Select select_;
  Mutex mu_;
  std::shared_ptr<CredentialStore> backend_ KORVEL_GUARDED_BY(mu_);
  bool warned_ KORVEL_GUARDED_BY(mu_) = false;
};

// Wraps every backend error, and the error of a selection that found the
// keyring silent: "read credential secret for service "<s>" and key "<k>":
// ...", and "write ..." and "delete ..." likewise; the conditions stay.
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
  // The backend; a failed selection comes back under phrase, a missing
  // backend as "credential backend is nil".
  Result<std::shared_ptr<CredentialStore>> Backend(std::string_view phrase);

  logging::Logger logger_;
  BackendSelector* selector_ = nullptr;
  Mutex mu_;
  std::shared_ptr<CredentialStore> backend_ KORVEL_GUARDED_BY(mu_);
};

// A store over the process's backend, with the named logger "credentials".
// A null factory fails with "credentials logger factory is nil".
Result<std::unique_ptr<Store>> NewStore(const std::shared_ptr<logging::LoggerFactory>& logger_factory);

}  // namespace korvel::identity::credentials
