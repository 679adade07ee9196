#include "identity/korvel_identity_provider.h"

#include "domain/request_bodies.h"
#include "domain/text.h"

namespace korvel::identity {

Result<std::unique_ptr<LocalKorvelIdentityProvider>> NewLocalKorvelIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store) {
  auto core = NewProviderCore(std::move(config_store), "identity");
  if (!core) return std::unexpected(core.error());
  return std::unique_ptr<LocalKorvelIdentityProvider>(new LocalKorvelIdentityProvider(std::move(*core)));
}

IdentityResult LocalKorvelIdentityProvider::Register(const Context& ctx) const {
  auto url = BuildCallURL(core_.resolver.URL("/auth/korvels"), "build identity url");
  if (!url) return std::unexpected(url.error());
  auto identity = CallForIdentity(
      ctx, IdentityCall{"POST", *url, std::nullopt, /*authenticated=*/false, "register", /*problem_details=*/false});
  if (!identity) return identity;
  core_.logger.Debug("Korvel successfully registered", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalKorvelIdentityProvider::RegisterWithName(const Context& ctx, std::string_view name) const {
  std::string_view trimmed = domain::TrimSpace(name);
  if (trimmed.empty()) return Fail("name cannot be empty");
  auto url = BuildCallURL(core_.resolver.URL("/auth/korvels"), "build identity url");
  if (!url) return std::unexpected(url.error());
  std::string body = domain::MarshalBody(domain::RegisterKorvelBody{std::string(trimmed)});
  auto identity =
      CallForIdentity(ctx, IdentityCall{"POST", *url, std::move(body), /*authenticated=*/false, "register",
                                        /*problem_details=*/false});
  if (!identity) return identity;
  core_.logger.Debug("Korvel successfully registered", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalKorvelIdentityProvider::SubjectCall(const Context& ctx, std::string_view method,
                                                        std::string_view path, std::string_view subject,
                                                        std::string_view operation) const {
  auto url = BuildCallURL(core_.resolver.URLWithSubject(path, subject), "build identity url");
  if (!url) return std::unexpected(url.error());
  return CallForIdentity(ctx, IdentityCall{std::string(method), *url, std::nullopt, /*authenticated=*/true,
                                           std::string(operation), /*problem_details=*/false});
}

IdentityResult LocalKorvelIdentityProvider::Get(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "GET", "/auth/korvels/{subject}", subject, "get");
  if (!identity) return identity;
  core_.logger.Debug("Korvel identity successfully requested", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalKorvelIdentityProvider::Refresh(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "POST", "/auth/korvels/{subject}/refresh", subject, "refresh");
  if (!identity) return identity;
  core_.logger.Debug("Korvel identity successfully refreshed", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalKorvelIdentityProvider::Presentation(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "GET", "/auth/korvels/{subject}/presentation", subject, "renew");
  if (!identity) return identity;
  core_.logger.Debug("Korvel presentation identity successfully requested",
                     domain::LogAttr("presentation", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalKorvelIdentityProvider::Remove(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "DELETE", "/auth/korvels/{subject}", subject, "remove");
  if (!identity) return identity;
  core_.logger.Debug("Korvel identity successfully removed", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

Result<bool> LocalKorvelIdentityProvider::Has(const Context& ctx, std::string_view subject) const {
  auto identity = Get(ctx, subject);
  if (!identity) return std::unexpected(identity.error());
  return identity->has_value();
}

}  // namespace korvel::identity
