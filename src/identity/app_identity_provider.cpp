/*
 * Turns each app operation into one authenticated HTTP call and logs its outcome. The methods
 * describe the request, Send or SendForSubject from the base class carries it out, and Logged
 * takes the result with a success message and one identifying field. Has builds on Get, and
 * AccessToken alone uses the parser, to reject a bad app token before anything is sent.
 */
#include "identity/app_identity_provider.h"

#include <utility>

#include "domain/request_bodies.h"
#include "logging/logger.h"

namespace korvel::identity {

Result<std::unique_ptr<LocalAppIdentityProvider>> NewLocalAppIdentityProvider(
    std::shared_ptr<config::LocalConfigStore> config_store, std::shared_ptr<const IdentityParser> identity_parser,
    std::shared_ptr<const net::HttpClient> http_client) {
  if (!config_store) return Fail("config store is nil");
  if (!identity_parser) return Fail("identityParser is nil");
  // The two checks above guard the arguments this function owns; the HTTP client and the
  // configuration's content are left to NewProviderCore, which gives the documented order of
  // errors.
  auto core = NewProviderCore(std::move(config_store), std::move(http_client), "app_identity");
  if (!core) return std::unexpected(core.error());
  // The constructor is private and std::make_unique cannot reach it, so this friend function calls
  // new itself and hands the object straight to the unique_ptr.
  return std::unique_ptr<LocalAppIdentityProvider>(
      new LocalAppIdentityProvider(std::move(*core), std::move(identity_parser)));
}

LocalAppIdentityProvider::LocalAppIdentityProvider(ProviderCore core, std::shared_ptr<const IdentityParser> parser)
    : IdentityProviderBase(std::move(core), "build app identity url", /*problem_details=*/true),
      parser_(std::move(parser)) {}

IdentityResult LocalAppIdentityProvider::RegisterWithName(const Context& ctx, std::string_view name) const {
  if (name.empty()) return Fail("name cannot be blank");
  std::string body = domain::MarshalBody(domain::RegisterAppBody{std::string(name)});
  return Logged(
      Send(ctx, core_.resolver.URL("/auth/apps"),
           {.method = "POST", .name = "register app", .body = std::move(body), .url_phrase = "build app register url"}),
      "App successfully registered", logging::String("name", std::string(name)));
}

IdentityResult LocalAppIdentityProvider::Get(const Context& ctx, std::string_view subject) const {
  // The subject is passed apart from the path template, so filling in "{subject}" is the job of
  // SendForSubject alone and not of each caller.
  return Logged(SendForSubject(ctx, "/auth/apps/{subject}", subject, {.method = "GET", .name = "get app identity"}),
                "App identity fetched", logging::String("subject", std::string(subject)));
}

IdentityResult LocalAppIdentityProvider::Refresh(const Context& ctx, std::string_view subject) const {
  return Logged(
      SendForSubject(ctx, "/auth/apps/{subject}/refresh", subject,
                     {.method = "POST", .name = "refresh app identity", .url_phrase = "build app refresh url"}),
      "App identity refreshed", logging::String("subject", std::string(subject)));
}

IdentityResult LocalAppIdentityProvider::Remove(const Context& ctx, std::string_view subject) const {
  return Logged(SendForSubject(ctx, "/auth/apps/{subject}", subject,
                               {.method = "DELETE", .name = "remove app", .url_phrase = "build app remove url"}),
                "App identity successfully removed", logging::String("subject", std::string(subject)));
}

IdentityResult LocalAppIdentityProvider::AccessToken(const Context& ctx, std::string_view app_token,
                                                     std::string_view controller,
                                                     const std::vector<std::string>& korvel_presentation_tokens) const {
  if (controller.empty()) return Fail("controller is blank");
  if (!FromContext(ctx)) return Fail("requester is nil");
  // Only the success of the parse matters: the parsed value ends with this statement, and
  // app_token goes into neither the body nor the Send call. The check runs before the body is
  // built, so a malformed token costs no request.
  if (auto app = parser_->Parse(app_token); !app) return FailWrap(app.error(), "invalid app token");
  std::string body =
      domain::MarshalBody(domain::ControllerTokenRequestBody{korvel_presentation_tokens, std::string(controller)});
  // The log field carries the controller's name only; the presentation tokens travel in the body.
  return Logged(Send(ctx, core_.resolver.URL("/auth/apps/token"),
                     {.method = "POST",
                      .name = "token exchange",
                      .body = std::move(body),
                      .url_phrase = "build token exchange url"}),
                "Controller token acquired", logging::String("controller", std::string(controller)));
}

// Runs the full Get, its logging included, so each call costs a request; nothing is cached between
// calls.
Result<bool> LocalAppIdentityProvider::Has(const Context& ctx, std::string_view subject) const {
  return Holds(Get(ctx, subject));
}

}  // namespace korvel::identity
