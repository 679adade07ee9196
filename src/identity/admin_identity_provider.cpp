/*
 * Sends the administrator operations to Central as HTTP requests. Registration posts a JSON body
 * to the collection, while the other operations name one subject in the path and send no body.
 * Each result passes through Logged together with its success message, and Has is built on Get.
 */
#include "identity/admin_identity_provider.h"

#include <utility>

#include "domain/request_bodies.h"

namespace korvel::identity {

Result<std::unique_ptr<LocalAdminIdentityProvider>> NewLocalAdminIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const net::HttpClient> http_client) {
  auto core = NewProviderCore(std::move(config_store), std::move(http_client), "identity-admin");
  if (!core) return std::unexpected(core.error());
  // The constructor is private, so std::make_unique could not call it; this friend uses new and
  // hands ownership over at once.
  return std::unique_ptr<LocalAdminIdentityProvider>(new LocalAdminIdentityProvider(std::move(*core)));
}

LocalAdminIdentityProvider::LocalAdminIdentityProvider(ProviderCore core)
    : IdentityProviderBase(std::move(core), "build identity url", /*problem_details=*/true) {}

IdentityResult LocalAdminIdentityProvider::RegisterWithNameAndEmail(const Context& ctx, std::string_view name,
                                                                    std::string_view email) const {
  // MarshalBody replaces invalid UTF-8 in the name or email with U+FFFD, so such input does not
  // make the JSON dump throw.
  std::string body = domain::MarshalBody(domain::RegisterAdminBody{std::string(name), std::string(email)});
  return Logged(
      Send(ctx, core_.resolver.URL("/auth/admins"), {.method = "POST", .name = "register", .body = std::move(body)}),
      "Admin successfully registered");
}

IdentityResult LocalAdminIdentityProvider::Get(const Context& ctx, std::string_view subject) const {
  return Logged(SendForSubject(ctx, "/auth/admins/{subject}", subject, {.method = "GET", .name = "get"}),
                "Admin identity successfully requested");
}

IdentityResult LocalAdminIdentityProvider::Refresh(const Context& ctx, std::string_view subject) const {
  return Logged(SendForSubject(ctx, "/auth/admins/{subject}/refresh", subject, {.method = "POST", .name = "refresh"}),
                "Admin identity successfully refreshed");
}

IdentityResult LocalAdminIdentityProvider::Remove(const Context& ctx, std::string_view subject) const {
  // The path is the same as in Get; only the method makes this a removal.
  return Logged(SendForSubject(ctx, "/auth/admins/{subject}", subject, {.method = "DELETE", .name = "remove"}),
                "Admin identity successfully removed");
}

Result<bool> LocalAdminIdentityProvider::Has(const Context& ctx, std::string_view subject) const {
  // This costs a full Get request, as nothing is cached here.
  return Holds(Get(ctx, subject));
}

}  // namespace korvel::identity
