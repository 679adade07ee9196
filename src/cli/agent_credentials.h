// The credentials `korvel run` connects to the broker with: the agent's
// subject as client identifier and its current token, renewed at Korvel
// Central when the messaging client asks for a refresh (a minute before the
// token expires, or after the broker refused it). A fixed token would be
// the boot token, which the run replaces right after connecting; a
// reconnect after an outage longer than its life could then never succeed.
// Thread-safe: the messaging client calls it from its own threads while the
// run's main thread renews through it too; renewals never overlap.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "messaging/credentials_provider.h"

namespace korvel::cli {

class AgentCredentialsProvider final : public messaging::CredentialsProvider {
 public:
  // The agent identity in use now, or null when none is loaded.
  using CurrentIdentity = std::function<std::shared_ptr<const domain::Identity>()>;
  // Renews the agent identity at Central under ctx and makes the renewed
  // one current.
  using RenewIdentity = std::function<Result<>(const Context& ctx)>;

  AgentCredentialsProvider(CurrentIdentity current, RenewIdentity renew);

  bool CanRefresh() const override { return true; }
  // The current identity's subject and token. After Invalidate, the token
  // is renewed first, unless the identity was renewed meanwhile (its token
  // differs from the one last answered and expires later). Fails with "renew agent identity:
  // ..." when the renewal fails (nothing cached changes, the next call
  // tries again), "agent identity is not loaded" (kUnauthenticated) without
  // an identity.
  Result<std::optional<messaging::ConnectionCredentials>> Credentials(const Context& ctx) override;
  void Invalidate() override;

  // Renews now, serialised with the renewals the messaging client asks for.
  Result<> Renew(const Context& ctx);

 private:
  const CurrentIdentity current_;
  const RenewIdentity renew_;
  std::mutex mu_;
  bool stale_ = false;
  // The token last answered and its expiry, to tell a renewal made
  // meanwhile.
  std::string answered_;
  domain::OptionalTime answered_expires_at_;
};

}  // namespace korvel::cli
