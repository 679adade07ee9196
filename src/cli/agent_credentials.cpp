#include "cli/agent_credentials.h"

#include <utility>

namespace korvel::cli {

AgentCredentialsProvider::AgentCredentialsProvider(CurrentIdentity current, RenewIdentity renew)
    : current_(std::move(current)), renew_(std::move(renew)) {}

Result<std::optional<messaging::ConnectionCredentials>> AgentCredentialsProvider::Credentials(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto identity = current_ ? current_() : nullptr;
  // A token renewed meanwhile that expires no later than the one the client
  // gave up on (tokens count whole seconds: a renewal within the second the
  // boot token was issued in) would be given up on again at once.
  const bool renewed_meanwhile =
      identity && identity->token_string != answered_ &&
      !(identity->expires_at && answered_expires_at_ && *identity->expires_at <= *answered_expires_at_);
  if (stale_ && !renewed_meanwhile) {
    if (!renew_) return Fail(ErrorCondition::kUnauthenticated, "renew agent identity: no renewal configured");
    if (auto renewed = renew_(ctx); !renewed) return FailWrap(renewed.error(), "renew agent identity");
    identity = current_();
  }
  if (!identity) return Fail(ErrorCondition::kUnauthenticated, "agent identity is not loaded");
  stale_ = false;
  answered_ = identity->token_string;
  answered_expires_at_ = identity->expires_at;
  return messaging::ConnectionCredentials{identity->subject, identity->token_string};
}

void AgentCredentialsProvider::Invalidate() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

Result<> AgentCredentialsProvider::Renew(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!renew_) return Fail(ErrorCondition::kUnauthenticated, "no renewal configured");
  return renew_(ctx);
}

}  // namespace korvel::cli
