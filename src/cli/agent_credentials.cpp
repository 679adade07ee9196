#include "cli/agent_credentials.h"

#include <utility>

namespace korvel::cli {

AgentCredentialsProvider::AgentCredentialsProvider(CurrentIdentity current, RenewIdentity renew)
    : current_(std::move(current)), renew_(std::move(renew)) {}

Result<std::optional<messaging::ConnectionCredentials>> AgentCredentialsProvider::Credentials(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto identity = current_ ? current_() : nullptr;
  if (stale_ && (!identity || identity->token_string == answered_)) {
    if (!renew_) return Fail(ErrorCondition::kUnauthenticated, "renew agent identity: no renewal configured");
    if (auto renewed = renew_(ctx); !renewed) return FailWrap(renewed.error(), "renew agent identity");
    identity = current_();
  }
  if (!identity) return Fail(ErrorCondition::kUnauthenticated, "agent identity is not loaded");
  stale_ = false;
  answered_ = identity->token_string;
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
