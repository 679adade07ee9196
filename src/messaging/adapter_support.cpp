#include "messaging/adapter_support.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domain/text.h"

namespace korvel::messaging::internal {

Result<> CheckCollaborators(const std::shared_ptr<MessageBus>& message_bus, const logging::LoggerFactory* logging) {
  if (!message_bus) return Fail(ErrorCondition::kInvalidInput, "message bus nil");
  if (logging == nullptr) return Fail(ErrorCondition::kInvalidInput, "logger factory nil");
  return Ok();
}

Result<std::string> JobTopicFor(const domain::Identity& identity, const JobTopicMakers& makers) {
  if (identity.IsController()) {
    auto made = makers.controller(identity.app, identity.subject);
    if (!made) return FailWrap(made.error(), makers.controller_phrase);
    return made;
  }
  auto made = makers.korvel(identity.subject);
  if (!made) return FailWrap(made.error(), makers.korvel_phrase);
  return made;
}

Result<domain::Identity> EnsureValidIdentity(const std::optional<domain::Identity>& identity) {
  if (!identity) return Fail(ErrorCondition::kInvalidInput, "identity cannot be nil");
  if (domain::IsBlank(identity->subject)) return Fail(ErrorCondition::kInvalidInput, "identity subject cannot be nil");
  if (!identity->IsController() && !identity->IsKorvel()) {
    return Fail(ErrorCondition::kInvalidInput, "neither korvel nor controller role not found");
  }
  return *identity;
}

Result<domain::Identity> EnsureKorvelIdentity(const std::optional<domain::Identity>& identity) {
  auto valid = EnsureValidIdentity(identity);
  if (!valid) return valid;
  if (!valid->IsKorvel()) return Fail(ErrorCondition::kInvalidInput, "identity korvel role not found");
  return valid;
}

std::string RolesText(const domain::Roles& roles) {
  if (!roles) return "[]";
  return fmt::format("[{}]", fmt::join(*roles, " "));
}

std::string PayloadLogText(std::string_view payload) {
  if (payload.size() <= kMaxLoggedPayload) return std::string(payload);
  return fmt::format("{}... ({} bytes)", payload.substr(0, kMaxLoggedPayload), payload.size());
}

}  // namespace korvel::messaging::internal
