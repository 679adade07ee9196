// One identity call to Korvel Central as the three identity providers make
// it: the request (bearer token of the acting identity when authenticated),
// the HTTP client the provider was given, and the identity read from the
// answer; the
// collaborators every provider holds and the base the providers share.
// Internal to the providers; stateless and safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_config.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "identity/identity_provider_ports.h"
#include "identity/request_context.h"
#include "identity/url_resolver.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace korvel::identity {

// Identity calls that get no complete answer in this time fail, so that an
// unresponsive Central cannot hang a command forever.
inline constexpr std::chrono::seconds kIdentityCallTimeout{60};

struct IdentityCall {
  std::string method;
  std::string url;                  // already parsed and normalized
  std::optional<std::string> body;  // compact JSON
  bool authenticated = true;
  std::string operation;  // the word of the error texts: "register", "get app identity"
  // How a status outside 200-299 becomes an error: the status line alone
  // (agent provider) or the problem details of the body (admin and app).
  bool problem_details = true;
};

// Parses url and returns its normalized text; failures are wrapped with
// phrase ("build identity url").
Result<std::string> BuildCallURL(const Result<std::string>& url, std::string_view phrase);

// Sends the call through http and reads the identity of the answer; a stop
// of ctx ends the exchange. Errors, in order: "no identity in context",
// "set authorization header: ...", the transport failure as it is, the
// status error (with the status's condition), "reading <op> response:
// ...", "<op> response is empty", "unmarshal <op> response: ...".
IdentityResult CallForIdentity(const Context& ctx, const net::HttpClient& http, const IdentityCall& call);

// The identity of an answer, or nullptr for none (for the log form).
inline const domain::Identity* IdentityPtr(const std::optional<domain::Identity>& identity) {
  return identity ? &*identity : nullptr;
}

// What every provider holds: the URL resolver over the agent section read
// at construction, the store it came from, the HTTP client its calls go
// through and its named logger.
struct ProviderCore {
  URLResolver resolver;
  std::shared_ptr<config::LocalConfigStore> config_store;
  std::shared_ptr<const net::HttpClient> http;
  logging::Logger logger;
};

// Checks, in order: "config store is nil", "http client is nil", "access
// app config: ...", "local app config is not initialized", "logger factory
// is nil".
Result<ProviderCore> NewProviderCore(std::shared_ptr<config::LocalConfigStore> config_store,
                                     std::shared_ptr<const net::HttpClient> http_client, std::string_view logger_name);

// What the three providers share: their collaborators, the context helpers
// they expose, and how an operation is sent and its answer logged. A
// provider differs in the phrase that wraps a URL it cannot build and in
// how it reads a failed status (IdentityCall::problem_details).
class IdentityProviderBase {
 public:
  static Context WithIdentity(const Context& ctx, const domain::Identity* identity) {
    return identity::WithIdentity(ctx, identity);
  }
  static std::shared_ptr<const domain::Identity> FromContext(const Context& ctx) { return identity::FromContext(ctx); }

  const URLResolver& Resolver() const { return core_.resolver; }

 protected:
  IdentityProviderBase(ProviderCore core, std::string_view url_phrase, bool problem_details)
      : core_(std::move(core)), url_phrase_(url_phrase), problem_details_(problem_details) {}
  ~IdentityProviderBase() = default;

  // One operation, apart from its URL.
  struct Operation {
    std::string_view method;
    std::string_view name;  // the word of the error texts
    std::optional<std::string> body = std::nullopt;
    // Wraps a URL that does not parse; empty: the provider's phrase.
    std::string_view url_phrase = {};
    bool authenticated = true;
  };

  // Parses url (failures wrapped with the operation's URL phrase) and sends
  // the operation to it.
  IdentityResult Send(const Context& ctx, const Result<std::string>& url, Operation operation) const;
  // Send to path with "{subject}" replaced by the escaped subject; a
  // subject that cannot stand in a URL fails wrapped with the provider's
  // phrase.
  IdentityResult SendForSubject(const Context& ctx, std::string_view path, std::string_view subject,
                                Operation operation) const;

  // Logs message at debug level, with attrs and then the answered identity
  // under "identity", when the call succeeded; returns the answer as it is.
  template <typename... A>
  IdentityResult Logged(IdentityResult identity, logging::Message message, A&&... attrs) const {
    if (identity) {
      core_.logger.Debug(message, std::forward<A>(attrs)..., domain::LogAttr("identity", IdentityPtr(*identity)));
    }
    return identity;
  }

  // Has: true when the answer holds an identity, else its error.
  static Result<bool> Holds(const IdentityResult& identity) {
    if (!identity) return std::unexpected(identity.error());
    return identity->has_value();
  }

  ProviderCore core_;

 private:
  std::string_view url_phrase_;
  bool problem_details_;
};

}  // namespace korvel::identity
