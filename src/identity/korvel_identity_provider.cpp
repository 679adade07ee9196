/*
 * Builds the HTTP calls for the agent's own identity on top of the shared provider base. Both
 * public registrations meet in one unauthenticated POST; the other operations put the subject into
 * a path and go through SendForSubject. Results pass through Logged, except for the presentation
 * identity, which writes its own log entry. An operation can succeed and still carry no identity,
 * so callers must test both levels of the result.
 */
#include "identity/korvel_identity_provider.h"

#include <utility>

#include "domain/request_bodies.h"
#include "domain/text.h"

namespace korvel::identity {

// The core is built first and its error is handed on unwrapped, so callers see the texts of its
// checks as they are.
Result<std::unique_ptr<LocalKorvelIdentityProvider>> NewLocalKorvelIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const net::HttpClient> http_client) {
  auto core = NewProviderCore(std::move(config_store), std::move(http_client), "identity");
  if (!core) return std::unexpected(core.error());
  // The constructor is private and open to this friend only, which std::make_unique is not; hence
  // the plain new.
  return std::unique_ptr<LocalKorvelIdentityProvider>(new LocalKorvelIdentityProvider(std::move(*core)));
}

LocalKorvelIdentityProvider::LocalKorvelIdentityProvider(ProviderCore core)
    : IdentityProviderBase(std::move(core), "build identity url", /*problem_details=*/false) {}

IdentityResult LocalKorvelIdentityProvider::RegisterWithBody(const Context& ctx,
                                                             std::optional<std::string> body) const {
  // Registration comes before the agent has an identity, so this request must not ask for a bearer
  // token.
  return Logged(Send(ctx, core_.resolver.URL("/auth/korvels"),
                     {.method = "POST", .name = "register", .body = std::move(body), .authenticated = false}),
                "Korvel successfully registered");
}

// nullopt means no body at all, which differs from sending an empty name.
IdentityResult LocalKorvelIdentityProvider::Register(const Context& ctx) const {
  return RegisterWithBody(ctx, std::nullopt);
}

IdentityResult LocalKorvelIdentityProvider::RegisterWithName(const Context& ctx, std::string_view name) const {
  // The trimmed view points into name and is copied into the body. "  edge " is sent as "edge",
  // while "   " fails before any request is made.
  std::string_view trimmed = domain::TrimSpace(name);
  if (trimmed.empty()) return Fail("name cannot be empty");
  return RegisterWithBody(ctx, domain::MarshalBody(domain::RegisterKorvelBody{std::string(trimmed)}));
}

IdentityResult LocalKorvelIdentityProvider::Get(const Context& ctx, std::string_view subject) const {
  return Logged(SendForSubject(ctx, "/auth/korvels/{subject}", subject, {.method = "GET", .name = "get"}),
                "Korvel identity successfully requested");
}

IdentityResult LocalKorvelIdentityProvider::Refresh(const Context& ctx, std::string_view subject) const {
  return Logged(SendForSubject(ctx, "/auth/korvels/{subject}/refresh", subject, {.method = "POST", .name = "refresh"}),
                "Korvel identity successfully refreshed");
}

IdentityResult LocalKorvelIdentityProvider::Presentation(const Context& ctx, std::string_view subject) const {
  auto identity =
      SendForSubject(ctx, "/auth/korvels/{subject}/presentation", subject, {.method = "GET", .name = "renew"});
  // Only success is logged here; an error is returned untouched for the caller to report.
  if (identity) {
    core_.logger.Debug("Korvel presentation identity successfully requested",
                       domain::LogAttr("presentation", IdentityPtr(*identity)));
  }
  return identity;
}

IdentityResult LocalKorvelIdentityProvider::Remove(const Context& ctx, std::string_view subject) const {
  return Logged(SendForSubject(ctx, "/auth/korvels/{subject}", subject, {.method = "DELETE", .name = "remove"}),
                "Korvel identity successfully removed");
}

// Costs a full Get request each time, since no earlier answer is kept.
Result<bool> LocalKorvelIdentityProvider::Has(const Context& ctx, std::string_view subject) const {
  return Holds(Get(ctx, subject));
}

}  // namespace korvel::identity
