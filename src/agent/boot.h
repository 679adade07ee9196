// The agent object a command builds before it works, in three levels:
// plain (configuration may not exist yet), with the agent identity (the
// agent is registered) and with the admin identity (an administrator is
// configured on this machine), plus the checks that a stored token belongs
// to the configured subject, the start-up banner and the job handler list.
// An Agent belongs to one command invocation and is used from the
// command's main thread only.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "domain/job_handler.h"
#include "identity/admin_identity_service.h"
#include "identity/app_identity_provider.h"
#include "identity/identity_parser.h"
#include "identity/identity_runtime.h"
#include "identity/korvel_identity_service.h"
#include "identity/url_resolver.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"
#include "net/http_client.h"

namespace korvel::logging {
class Writer;
}

namespace korvel::agent {

struct Agent {
  // Built from the configuration file name the command was given.
  std::shared_ptr<config::LocalConfigStore> config_store;
  // Shared with the configuration store, which reconfigures it on every load.
  std::shared_ptr<logging::LoggerFactory> logger_factory;
  // Every call to Central goes through it; libcurl loads on its first call.
  std::shared_ptr<const net::HttpClient> http_client;
  std::shared_ptr<identity::KorvelIdentityService> korvel_identity_service;
  std::shared_ptr<identity::AdminIdentityService> admin_identity_service;
  identity::IdentityRuntime korvel_runtime;
  identity::IdentityRuntime admin_runtime;
  // Null until loaded.
  std::shared_ptr<config::LocalAppConfig> app_config;
  // Set by the identity boot, over the live agent section.
  std::shared_ptr<identity::URLResolver> central_api_url_resolver;
  logging::Logger logger;
  // Reading only at first; the identity boot puts the verifying one here.
  std::shared_ptr<const identity::IdentityParser> identity_parser;
  std::shared_ptr<identity::LocalAppIdentityProvider> app_identity_provider;
  // The request context of Central calls; carries the acting identity.
  Context ctx;
  std::vector<std::shared_ptr<domain::handler::JobHandler>> handlers;

  // The identity recorded in the runtime, or null.
  std::shared_ptr<const domain::Identity> KorvelIdentity() const { return korvel_runtime.Identity(); }
  std::shared_ptr<const domain::Identity> AdminIdentity() const { return admin_runtime.Identity(); }

  // The agent section of the loaded configuration, or null.
  config::KorvelAgentConfig* AgentSection() const { return app_config ? &app_config->korvel : nullptr; }
};

// Configuration store over config_name (a file name or a path, as the
// --config flag gives it), logger factory, identity stores and services
// over a reading-only parser, job handlers. Reads no configuration.
Result<std::unique_ptr<Agent>> BootAgent(std::string_view config_name);
// Plain boot, configuration loaded, stored tokens checked against the
// configured subjects, Central providers and the verifying parser wired,
// agent identity loaded and made the context's identity.
Result<std::unique_ptr<Agent>> BootAgentWithIdentity(std::string_view config_name);
// Identity boot, then the admin identity loaded and made the acting one.
Result<std::unique_ptr<Agent>> BootAgentWithAdminIdentity(std::string_view config_name);

// The stored agent (admin) identity, checked for its role and against the
// configured subject.
Result<domain::Identity> EnsureConfiguredKorvelIdentity(const Agent* agent);
Result<domain::Identity> EnsureConfiguredAdminIdentity(const Agent* agent);
// The checks above, only when the configuration names a subject (admin
// subject).
Result<> LoadKorvelIdentityTokenIfConfigured(const Agent* agent);
Result<> LoadAdminIdentityTokenIfConfigured(const Agent* agent);

// The attachment condition of the admin-only commands: an administrator is
// configured in the default configuration file and their stored token
// checks out. Without a configuration file nothing but a file-status call
// is made.
bool HasAdminIdentity();
// The pre-help check of the root and help commands.
Result<> ValidateConfiguredIdentityTokens(std::string_view config_name);
// True when err, or an error it wraps, is "file does not exist".
bool IsConfigNotFoundError(const Error& err);

// The start-up banner: version, configuration path, log directory and,
// when a configuration is loaded, the Central address.
Result<> IndicateMetaData(config::LocalConfigStore& config_store, const logging::LoggerFactory& logger_factory,
                          logging::Writer& out);

// The job handlers of this build: the demonstration handler alone when
// DUMMY_HANDLERS is set to anything but the empty text, else the
// production handler, the marking print handler. KORVEL_DUMMY_PAUSE (a
// duration text such as "0s" or "5ms") shortens the demonstration
// handler's pauses for load tests; a text that does not parse, or a
// negative one, keeps the 2 s.
std::vector<std::shared_ptr<domain::handler::JobHandler>> Handlers();

// Registers this agent at Central under name (blank: Central picks one)
// with the services of the plain boot plus the agent identity provider, and
// saves the new identity. The configuration must be initialised.
Result<domain::Identity> RegisterKorvelIdentity(Agent& agent, std::string_view name);

// Renews the agent identity at Central and makes the renewed one the
// context's identity.
Result<> RenewKorvelIdentity(Agent& agent);

}  // namespace korvel::agent
