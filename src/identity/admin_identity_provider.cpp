#include "identity/admin_identity_provider.h"

#include "domain/request_bodies.h"

namespace korvel::identity {

Result<std::unique_ptr<LocalAdminIdentityProvider>> NewLocalAdminIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store) {
  auto core = NewProviderCore(std::move(config_store), "identity-admin");
  if (!core) return std::unexpected(core.error());
  return std::unique_ptr<LocalAdminIdentityProvider>(new LocalAdminIdentityProvider(std::move(*core)));
}

IdentityResult LocalAdminIdentityProvider::RegisterWithNameAndEmail(const Context& ctx, std::string_view name,
                                                                    std::string_view email) const {
  auto url = BuildCallURL(core_.resolver.URL("/auth/admins"), "build identity url");
  if (!url) return std::unexpected(url.error());
  std::string body = domain::MarshalBody(domain::RegisterAdminBody{std::string(name), std::string(email)});
  auto identity = CallForIdentity(ctx, IdentityCall{"POST", *url, std::move(body), true, "register"});
  if (!identity) return identity;
  core_.logger.Debug("Admin successfully registered", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAdminIdentityProvider::SubjectCall(const Context& ctx, std::string_view method,
                                                       std::string_view path, std::string_view subject,
                                                       std::string_view operation) const {
  auto url = BuildCallURL(core_.resolver.URLWithSubject(path, subject), "build identity url");
  if (!url) return std::unexpected(url.error());
  return CallForIdentity(ctx, IdentityCall{std::string(method), *url, std::nullopt, true, std::string(operation)});
}

IdentityResult LocalAdminIdentityProvider::Get(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "GET", "/auth/admins/{subject}", subject, "get");
  if (!identity) return identity;
  core_.logger.Debug("Admin identity successfully requested", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAdminIdentityProvider::Refresh(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "POST", "/auth/admins/{subject}/refresh", subject, "refresh");
  if (!identity) return identity;
  core_.logger.Debug("Admin identity successfully refreshed", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

IdentityResult LocalAdminIdentityProvider::Remove(const Context& ctx, std::string_view subject) const {
  auto identity = SubjectCall(ctx, "DELETE", "/auth/admins/{subject}", subject, "remove");
  if (!identity) return identity;
  core_.logger.Debug("Admin identity successfully removed", domain::LogAttr("identity", IdentityPtr(*identity)));
  return identity;
}

Result<bool> LocalAdminIdentityProvider::Has(const Context& ctx, std::string_view subject) const {
  auto identity = Get(ctx, subject);
  if (!identity) return std::unexpected(identity.error());
  return identity->has_value();
}

}  // namespace korvel::identity
