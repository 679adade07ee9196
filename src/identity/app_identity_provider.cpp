#include "identity/app_identity_provider.h"

#include "domain/request_bodies.h"
#include "identity/url.h"
#include "logging/logger.h"

namespace korvel::identity {

Result<std::unique_ptr<LocalAppIdentityProvider>> NewLocalAppIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const IdentityParser> identity_parser) {
  if (!config_store) return Fail("config store is nil");
  if (!identity_parser) return Fail("identityParser is nil");
  auto core = NewProviderCore(std::move(config_store), "app_identity");
  if (!core) return std::unexpected(core.error());
  return std::unique_ptr<LocalAppIdentityProvider>(
      new LocalAppIdentityProvider(std::move(*core), std::move(identity_parser)));
}

IdentityResult LocalAppIdentityProvider::RegisterWithName(const Context& ctx, std::string_view name) const {
  if (name.empty()) return Fail("name cannot be blank");
  auto url = BuildCallURL(core_.resolver.URL("/auth/apps"), "build app register url");
  if (!url) return std::unexpected(url.error());
  std::string body = domain::MarshalBody(domain::RegisterAppBody{std::string(name)});
  auto identity = CallForIdentity(ctx, IdentityCall{"POST", *url, std::move(body), true, "register app"});
  if (!identity) return identity;
  core_.logger.Debug("App successfully registered", logging::String("name", std::string(name)),
                     domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAppIdentityProvider::SubjectCall(const Context& ctx, std::string_view method,
                                                     std::string_view path, std::string_view subject,
                                                     std::string_view operation,
                                                     std::string_view parse_phrase) const {
  auto raw = core_.resolver.URLWithSubject(path, subject);
  if (!raw) return FailWrap(raw.error(), "build app identity url");
  auto url = BuildCallURL(raw, parse_phrase);
  if (!url) return std::unexpected(url.error());
  return CallForIdentity(ctx, IdentityCall{std::string(method), *url, std::nullopt, true, std::string(operation)});
}

IdentityResult LocalAppIdentityProvider::Get(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "GET", "/auth/apps/{subject}", subject, "get app identity", "build app identity url");
  if (!identity) return identity;
  core_.logger.Debug("App identity fetched", logging::String("subject", std::string(subject)),
                     domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAppIdentityProvider::Refresh(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "POST", "/auth/apps/{subject}/refresh", subject, "refresh app identity",
                              "build app refresh url");
  if (!identity) return identity;
  core_.logger.Debug("App identity refreshed", logging::String("subject", std::string(subject)),
                     domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAppIdentityProvider::Remove(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "DELETE", "/auth/apps/{subject}", subject, "remove app", "build app remove url");
  if (!identity) return identity;
  core_.logger.Debug("App identity successfully removed", logging::String("subject", std::string(subject)),
                     domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAppIdentityProvider::AccessToken(const Context& ctx, std::string_view app_token,
                                                     std::string_view controller,
                                                     const std::vector<std::string>& korvel_presentation_tokens) const {
  if (controller.empty()) return Fail("controller is blank");
  if (!FromContext(ctx)) return Fail("requester is nil");
  if (auto app = parser_->Parse(app_token); !app) return FailWrap(app.error(), "invalid app token");
  auto url = BuildCallURL(core_.resolver.URL("/auth/apps/token"), "build token exchange url");
  if (!url) return std::unexpected(url.error());
  std::string body = domain::MarshalBody(
      domain::ControllerTokenRequestBody{korvel_presentation_tokens, std::string(controller)});
  auto identity = CallForIdentity(ctx, IdentityCall{"POST", *url, std::move(body), true, "token exchange"});
  if (!identity) return identity;
  core_.logger.Debug("Controller token acquired", logging::String("controller", std::string(controller)),
                     domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

Result<bool> LocalAppIdentityProvider::Has(const Context& ctx, std::string_view subject) const {
  auto identity = Get(ctx, subject);
  if (!identity) return std::unexpected(identity.error());
  return identity->has_value();
}

}  // namespace korvel::identity
