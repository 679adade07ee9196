// One identity call to Korvel Central as the three identity providers make
// it: the request (bearer token of the acting identity when authenticated),
// the shared HTTP client, and the identity read from the answer; and the
// collaborators every provider holds. Internal to the providers; stateless
// and safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/context.h"
#include "core/error.h"
#include "identity/identity_provider_ports.h"
#include "identity/url_resolver.h"
#include "logging/logger.h"

namespace korvel::identity {

// Identity calls that get no complete answer in this time fail, so that an
// unresponsive Central cannot hang a command forever.
inline constexpr std::chrono::seconds kIdentityCallTimeout{60};

struct IdentityCall {
  std::string method;
  std::string url;  // already parsed and normalized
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

// Sends the call and reads the identity of the answer. Errors, in order:
// "no identity in context", "set authorization header: ...", the transport
// failure as it is, the status error, "reading <op> response: ...",
// "<op> response is empty", "unmarshal <op> response: ...".
IdentityResult CallForIdentity(const Context& ctx, const IdentityCall& call);

// The identity of an answer, or nullptr for none (for the log form).
inline const domain::Identity* IdentityPtr(const std::optional<domain::Identity>& identity) {
  return identity ? &*identity : nullptr;
}

// What every provider holds: the URL resolver over the agent section read
// at construction, the store it came from and its named logger.
struct ProviderCore {
  URLResolver resolver;
  std::shared_ptr<config::LocalConfigStore> config_store;
  logging::Logger logger;
};

// Checks, in order: "config store is nil", "access app config: ...",
// "local app config is not initialized", "logger factory is nil".
Result<ProviderCore> NewProviderCore(std::shared_ptr<config::LocalConfigStore> config_store,
                                     std::string_view logger_name);

}  // namespace korvel::identity
