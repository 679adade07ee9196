/*
 * Sends one request to an identity endpoint and decodes the answer into an identity. Send and
 * SendForSubject of the provider base build the URL and hand an IdentityCall to CallForIdentity,
 * which adds the headers, runs the exchange and checks the response. NewProviderCore prepares what
 * a provider works with: resolver, config store, HTTP client and logger. A failure at one step is
 * returned as an error and ends the call there.
 */
#include "identity/identity_call.h"

#include <fmt/format.h>

#include "identity/central_request.h"
#include "identity/request_context.h"
#include "identity/url.h"

namespace korvel::identity {

// Takes the resolver's result unopened, so that a failure there and a failure to parse carry the
// same phrase. On success the caller gets the parsed URL written out again, not the input text.
Result<std::string> BuildCallURL(const Result<std::string>& url, std::string_view phrase) {
  if (!url) return FailWrap(url.error(), phrase);
  auto parsed = ParseURL(*url);
  if (!parsed) return FailWrap(parsed.error(), phrase);
  return parsed->String();
}

IdentityResult CallForIdentity(const Context& ctx, const net::HttpClient& http, const IdentityCall& call) {
  net::HttpRequest request;
  request.method = call.method;
  request.url = call.url;
  request.body = call.body;
  request.timeout = kIdentityCallTimeout;
  if (call.authenticated) {
    auto acting = FromContext(ctx);
    if (!acting) return Fail("no identity in context");
    request.headers.Set("Content-Type", "application/json");
    if (auto set = SetBearerAuthorization(&request, acting->token_string); !set) {
      return FailWrap(set.error(), "set authorization header");
    }
  } else if (call.body) {
    request.headers.Set("Content-Type", "application/json");
  }

  auto response = http.Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  // The status is judged before body_error, so a 500 whose body broke off still takes the
  // error-status path. With a success status, a partial body is an error and never reaches the
  // decoder.
  if (!response->IsSuccess()) {
    if (call.problem_details) return Fail(ResponseError(*response, call.operation));
    return Fail(StatusError(*response, call.operation));
  }
  if (response->body_error) return FailWrap(*response->body_error, fmt::format("reading {} response", call.operation));
  if (response->body.empty()) return Failf("{} response is empty", call.operation);
  auto identity = domain::UnmarshalIdentity(response->body);
  if (!identity) return FailWrap(identity.error(), fmt::format("unmarshal {} response", call.operation));
  return std::move(*identity);
}

Result<ProviderCore> NewProviderCore(std::shared_ptr<config::LocalConfigStore> config_store,
                                     std::shared_ptr<const net::HttpClient> http_client, std::string_view logger_name) {
  if (!config_store) return Fail("config store is nil");
  if (!http_client) return Fail("http client is nil");
  auto app = config_store->Config();
  // Two separate cases: the store failed, or it succeeded and holds a null config. The second must
  // be ruled out before the config is dereferenced.
  if (!app) return FailWrap(app.error(), "access app config");
  if (!*app) return Fail("local app config is not initialized");
  if (!(*app)->logger_factory) return Fail("logger factory is nil");
  logging::Logger logger = (*app)->logger_factory->NewNamedLogger(logger_name);
  return ProviderCore{URLResolver(AgentSection(*app)), std::move(config_store), std::move(http_client),
                      std::move(logger)};
}

IdentityResult IdentityProviderBase::Send(const Context& ctx, const Result<std::string>& url,
                                          Operation operation) const {
  // An authenticated call takes its identity from the context before the
  // request, URL included, is built.
  if (operation.authenticated && !FromContext(ctx)) return Fail("no identity in context");
  auto parsed = BuildCallURL(url, operation.url_phrase.empty() ? url_phrase_ : operation.url_phrase);
  if (!parsed) return std::unexpected(parsed.error());
  return CallForIdentity(ctx, *core_.http,
                         IdentityCall{std::string(operation.method), std::move(*parsed), std::move(operation.body),
                                      operation.authenticated, std::string(operation.name), problem_details_});
}

IdentityResult IdentityProviderBase::SendForSubject(const Context& ctx, std::string_view path, std::string_view subject,
                                                    Operation operation) const {
  // Send repeats this test, but here the URL is built first; without it a bad subject would hide
  // the missing identity.
  if (operation.authenticated && !FromContext(ctx)) return Fail("no identity in context");
  auto url = core_.resolver.URLWithSubject(path, subject);
  if (!url) return FailWrap(url.error(), url_phrase_);
  return Send(ctx, url, std::move(operation));
}

}  // namespace korvel::identity
