// The credential backend over the freedesktop Secret Service on the
// session D-Bus, through libsecret. Each entry is one item in the "login"
// collection (or the collection of the "default" alias when there is no
// login collection) with the attributes "service" and "username", the
// label "Password for '<key>' on '<service>'" and a text/plain secret.
//
// libsecret (with GLib) is loaded with dlopen on the first call, so a
// command that never touches credentials does not pay for loading it.
// Every call runs within a time limit: an unlock prompt nobody answers, or a
// keyring that does not reply, fails the call when the limit passes instead
// of hanging. Errors carry their condition from where they start: a missing
// item is not found; no session bus, nobody owning the service's name (the
// service is never started by D-Bus activation) or a vanished service is
// unavailable; a locked collection that stays locked or a denied access is
// forbidden; the limit passing (or D-Bus giving up on a silent keyring) is
// deadline exceeded. The service and the collection stay open for the life
// of the store; a call that fails on them opens them afresh and runs once
// more, and again while the keyring is only slow and the limit allows.
// Calls are serialised; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "identity/credential_store.h"

namespace korvel::identity {

inline constexpr std::string_view kSecretServiceName = "org.freedesktop.secrets";
inline constexpr std::string_view kSecretContentType = "text/plain; charset=utf8";
inline constexpr std::string_view kLoginCollectionPath = "/org/freedesktop/secrets/collection/login";
inline constexpr std::string_view kDefaultCollectionPath = "/org/freedesktop/secrets/aliases/default";

// "Password for '<key>' on '<service>'"
std::string SecretItemLabel(std::string_view service, std::string_view key);

class SecretServiceStore final : public CredentialStore {
 public:
  // A limit that lets a person answer a desktop unlock prompt.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{std::chrono::seconds(60)};

  explicit SecretServiceStore(std::chrono::milliseconds time_limit = kDefaultTimeLimit);
  ~SecretServiceStore() override;

  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  // The limit of each later call (the whole call: connection, collection,
  // unlock and the item operation).
  void SetTimeLimit(std::chrono::milliseconds time_limit);
  std::chrono::milliseconds TimeLimit() const;

  Result<std::string> Get(std::string_view service, std::string_view key) override;
  Result<> Set(std::string_view service, std::string_view key, std::string_view secret) override;
  Result<> Delete(std::string_view service, std::string_view key) override;

  // What the store keeps open between calls (defined with the backend).
  struct Session;

 private:
  std::atomic<std::int64_t> time_limit_ms_;
  std::mutex mu_;
  std::unique_ptr<Session> session_;  // guarded by mu_
};

}  // namespace korvel::identity
