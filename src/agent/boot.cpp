/*
 * Builds an Agent in stages and ties the identities in its credential store to the subjects named
 * in its configuration. BootAgentFor makes a bare agent whose identity services have no providers;
 * BootAgentWithIdentity loads the configuration, checks the stored identities, and then rebuilds
 * the services with a provider and a new parser; BootAgentWithAdminIdentity goes on from there.
 * The configuration must be loaded before its agent section is read, and a stage that fails
 * returns an error in place of the agent. The other functions run the same checks alone, register
 * or renew an identity, or choose the job handlers.
 */
#include "agent/boot.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "config/local_file_config_store.h"
#include "core/colour.h"
#include "core/duration.h"
#include "core/quote.h"
#include "domain/text.h"
#include "identity/admin_identity_provider.h"
#include "identity/admin_identity_store.h"
#include "identity/identity_service.h"
#include "identity/identity_store.h"
#include "identity/jwt_identity_parser.h"
#include "identity/korvel_identity_provider.h"
#include "jobs/dummy_print_handler.h"
#include "logging/writer.h"
#include "marking/marking_print_job_handler.h"
#include "net/curl_http_client.h"
#include "support/version.h"
#include "util/file_utils.h"

namespace korvel::agent {
namespace {

// The two identity services over fresh identity stores; the provider of
// either may be null.
Result<> BuildIdentityServices(Agent& agent, std::shared_ptr<const identity::KorvelIdentityProvider> korvel_provider,
                               std::shared_ptr<const identity::AdminIdentityProvider> admin_provider) {
  // Both stores are opened before either service is assigned, so a failure here leaves the agent's
  // present services as they were.
  auto korvel_store = identity::identity_store::NewStore(agent.config_store, agent.logger_factory);
  if (!korvel_store) return FailWrap(korvel_store.error(), "korvel_agent identity store could not be initialized");
  auto admin_store = identity::admin_identity_store::NewStore(agent.config_store, agent.logger_factory);
  if (!admin_store) return FailWrap(admin_store.error(), "admin identity store could not be initialized");
  // The services take the parser the agent has at this moment. Replacing agent.identity_parser
  // later does not reach them, so they have to be built again after such a change.
  agent.korvel_identity_service = std::make_shared<identity::KorvelIdentityService>(
      std::make_shared<identity::IdentityService>(agent.identity_parser, std::move(*korvel_store)),
      std::move(korvel_provider));
  agent.admin_identity_service = std::make_shared<identity::AdminIdentityService>(
      std::make_shared<identity::IdentityService>(agent.identity_parser, std::move(*admin_store)),
      std::move(admin_provider));
  return Ok();
}

// Makes the parts in the order they depend on each other: the stores need the logger factory, and
// the identity services need the config store and the parser. The factory is a parameter so that
// HasAdminIdentity can pass one that writes without colour. app_config is not filled here.
Result<std::unique_ptr<Agent>> BootAgentFor(std::string_view config_name,
                                            std::shared_ptr<logging::LoggerFactory> logger_factory) {
  auto agent = std::make_unique<Agent>();
  agent->ctx = Context();
  // Both runtimes start with a context but no identity; the later boot stages set the loaded one.
  agent->korvel_runtime.Set(Context(), nullptr);
  agent->admin_runtime.Set(Context(), nullptr);
  agent->logger_factory = std::move(logger_factory);
  agent->logger = agent->logger_factory->NewNamedLogger("agent");
  agent->http_client = std::make_shared<net::CurlHttpClient>();
  agent->identity_parser = identity::NewIdentityParser();
  auto store = config::NewLocalFileConfigStore(config_name, agent->logger_factory);
  if (!store) return FailWrap(store.error(), "config store could not be initialized");
  agent->config_store = std::move(*store);
  // No providers yet. BootAgentWithIdentity builds the services again once it has one, and
  // RegisterKorvelIdentity makes a service of its own.
  if (auto services = BuildIdentityServices(*agent, nullptr, nullptr); !services) return Fail(services.error());
  agent->handlers = Handlers();
  return agent;
}

// The configuration, recorded in the agent.
Result<> LoadConfig(Agent& agent) {
  auto app = agent.config_store->Config();
  if (!app) return FailWrap(app.error(), "configuration could not be loaded");
  // The store can answer without an error and still have no configuration. Refusing that here lets
  // callers read the agent section without a null check once LoadConfig has succeeded.
  if (!*app) return Fail("configuration is not initialized");
  agent.app_config = *app;
  return Ok();
}

// Messages for one kind of identity. They are formatted through fmt::runtime, so the compiler does
// not check their placeholders: role_missing takes the stored subject, and mismatch takes the
// configured subject first and the stored one second.
struct IdentityCheck {
  const char* service_missing;
  const char* role_missing;
  const char* mismatch;
};

// Loads the stored korvel or admin identity and compares it with the configuration. The role is
// tested before the subject, so a stored identity of the wrong kind is reported as such even when
// its subject differs too.
Result<domain::Identity> EnsureConfigured(const Agent* agent, bool admin, const IdentityCheck& texts) {
  if (agent == nullptr || agent->AgentSection() == nullptr) return Fail("korvel configuration is not initialized");
  const bool has_service = admin ? agent->admin_identity_service != nullptr : agent->korvel_identity_service != nullptr;
  if (!has_service) return Fail(texts.service_missing);
  const config::KorvelAgentConfig& section = *agent->AgentSection();
  const std::string configured(domain::TrimSpace(admin ? section.admin_subject : section.subject));
  auto identity = admin ? agent->admin_identity_service->Load() : agent->korvel_identity_service->Load();
  if (!identity) return Fail(identity.error());
  const bool has_role = admin ? identity->IsAdmin() : identity->IsKorvel();
  if (!has_role) return Failf(fmt::runtime(texts.role_missing), QuoteForMessage(identity->subject));
  // With no subject configured there is nothing to compare, and a stored identity with the right
  // role is accepted.
  if (configured.empty()) return identity;
  // Both sides are trimmed, so a configured " k1 " matches a stored "k1". The message quotes the
  // stored subject untrimmed.
  if (domain::TrimSpace(identity->subject) != configured) {
    return Failf(fmt::runtime(texts.mismatch), QuoteForMessage(configured), QuoteForMessage(identity->subject));
  }
  return identity;
}

constexpr IdentityCheck kKorvelCheck{
    "korvel identity service is not initialized", "configured korvel identity {} does not have korvel role",
    "configured korvel subject {} does not match credential store identity subject {}"};
constexpr IdentityCheck kAdminCheck{"admin identity service is not initialized",
                                    "configured admin identity {} does not have admin role",
                                    "configured admin subject {} does not match credential store identity subject {}"};

}  // namespace

// The result has no app_config yet; the functions here that need it call LoadConfig next.
Result<std::unique_ptr<Agent>> BootAgent(std::string_view config_name) {
  return BootAgentFor(config_name, std::make_shared<logging::LoggerFactoryAdapter>());
}

// The agent is returned only with its korvel identity loaded and set in the runtime. A blank
// subject is an error here, unlike in LoadKorvelIdentityTokenIfConfigured.
Result<std::unique_ptr<Agent>> BootAgentWithIdentity(std::string_view config_name) {
  auto booted = BootAgent(config_name);
  if (!booted) return booted;
  Agent& agent = **booted;
  if (auto loaded = LoadConfig(agent); !loaded) return Fail(loaded.error());
  auto section = identity::AgentSection(agent.app_config);
  agent.central_api_url_resolver = std::make_shared<identity::URLResolver>(section);
  if (domain::IsBlank(section->subject)) {
    return Failf("this Korvel does not have an identity; please run the {} command before starting up this Korvel",
                 Cyan("init"));
  }
  // The services without providers are enough for these checks, so a wrong role or subject ends
  // the start before a provider is made. The admin check passes when no admin subject is
  // configured.
  if (auto checked = LoadKorvelIdentityTokenIfConfigured(&agent); !checked) return Fail(checked.error());
  if (auto checked = LoadAdminIdentityTokenIfConfigured(&agent); !checked) return Fail(checked.error());

  auto korvel_provider = identity::NewLocalKorvelIdentityProvider(agent.config_store, agent.http_client);
  if (!korvel_provider) {
    return FailWrap(korvel_provider.error(), "korvel_agent identity provider could not be initialized");
  }
  // This provider is given the parser from BootAgentFor, because the agent's parser is replaced
  // only afterwards. Changing the order would hand it the other one.
  auto app_provider =
      identity::NewLocalAppIdentityProvider(agent.config_store, agent.identity_parser, agent.http_client);
  if (!app_provider) return FailWrap(app_provider.error(), "app identity provider could not be initialized");
  agent.app_identity_provider = std::move(*app_provider);
  auto parser = identity::NewLocalIdentityParser(section, agent.http_client);
  if (!parser) return FailWrap(parser.error(), "identity parser could not be initialized");
  agent.identity_parser = std::move(*parser);
  // Replaces the services made by BootAgentFor, which still hold the first parser and have no
  // korvel provider. The admin service stays without one at this stage.
  if (auto services = BuildIdentityServices(agent, std::move(*korvel_provider), nullptr); !services) {
    return Fail(services.error());
  }
  // Loaded again through the rebuilt service, so the runtime gets its identity from there and not
  // from the earlier check.
  auto identity = agent.korvel_identity_service->Load();
  if (!identity) return Fail(identity.error());
  agent.ctx = agent.korvel_runtime.Set(agent.ctx, *identity);
  return booted;
}

// Includes the whole korvel boot, so a host without a korvel identity fails before its admin
// subject is looked at.
Result<std::unique_ptr<Agent>> BootAgentWithAdminIdentity(std::string_view config_name) {
  auto booted = BootAgentWithIdentity(config_name);
  if (!booted) return booted;
  Agent& agent = **booted;
  if (domain::IsBlank(agent.AgentSection()->admin_subject)) {
    return Failf(
        "this Korvel does not have an admin identity; please run the {} command on the central host to register "
        "an admin",
        Cyan("admin-register"));
  }
  auto admin_provider = identity::NewLocalAdminIdentityProvider(agent.config_store, agent.http_client);
  if (!admin_provider) return FailWrap(admin_provider.error(), "admin identity provider could not be initialized");
  // Both services are replaced again: now the admin service has a provider and the korvel service
  // has none.
  if (auto services = BuildIdentityServices(agent, nullptr, std::move(*admin_provider)); !services) {
    return Fail(services.error());
  }
  auto identity = agent.admin_identity_service->Load();
  if (!identity) return Fail(identity.error());
  // The admin context starts from a fresh Context, not from the korvel one, and takes its place as
  // agent.ctx. korvel_runtime is left as the previous stage set it.
  agent.ctx = agent.admin_runtime.Set(Context(), *identity);
  return booted;
}

// The strict form: a missing agent or section is an error, and a blank subject still needs a
// stored identity with the korvel role.
Result<domain::Identity> EnsureConfiguredKorvelIdentity(const Agent* agent) {
  return EnsureConfigured(agent, false, kKorvelCheck);
}

Result<domain::Identity> EnsureConfiguredAdminIdentity(const Agent* agent) {
  return EnsureConfigured(agent, true, kAdminCheck);
}

// The lenient form: a null agent, a missing section and a blank subject all count as nothing to
// check. The loaded identity is dropped; only success or the error is passed on.
Result<> LoadKorvelIdentityTokenIfConfigured(const Agent* agent) {
  if (agent == nullptr || agent->AgentSection() == nullptr || domain::IsBlank(agent->AgentSection()->subject)) {
    return Ok();
  }
  if (auto identity = EnsureConfiguredKorvelIdentity(agent); !identity) return Fail(identity.error());
  return Ok();
}

// Follows the same rule for the admin subject, which lets BootAgentWithIdentity call it on hosts
// that have no admin.
Result<> LoadAdminIdentityTokenIfConfigured(const Agent* agent) {
  if (agent == nullptr || agent->AgentSection() == nullptr || domain::IsBlank(agent->AgentSection()->admin_subject)) {
    return Ok();
  }
  if (auto identity = EnsureConfiguredAdminIdentity(agent); !identity) return Fail(identity.error());
  return Ok();
}

// Every failure on the way counts as no, so a caller cannot tell a missing admin from a
// configuration or credential store that could not be read.
bool HasAdminIdentity() {
  // Runs at every start, before flags are parsed: always the default file.
  // Without that file nothing is built; without an admin subject in it the
  // answer is no before the credential store (D-Bus) is touched.
  // The environment files are not loaded yet, so the process colour rule
  // (NO_COLOR may come from .env) must not be decided here: whatever this
  // check logs is written without colour.
  logging::LoggerFactoryOptions options;
  options.color_enabled = [] { return false; };
  auto logger_factory = std::make_shared<logging::LoggerFactoryAdapter>(std::move(options));
  auto probe = config::NewLocalFileConfigStore(config::kDefaultConfigName, logger_factory);
  if (!probe || !util::FileExists((*probe)->ConfigFilePath())) return false;
  // This opens the config store a second time, with the same factory, so that the agent's own
  // logging is without colour as well.
  auto booted = BootAgentFor(config::kDefaultConfigName, logger_factory);
  if (!booted) return false;
  Agent& agent = **booted;
  if (!LoadConfig(agent)) return false;
  if (domain::IsBlank(agent.AgentSection()->admin_subject)) return false;
  return EnsureConfiguredAdminIdentity(&agent).has_value();
}

// Stops at the first failure, so an admin error shows only once the korvel identity passes. A
// configuration that names neither subject is valid.
Result<> ValidateConfiguredIdentityTokens(std::string_view config_name) {
  auto booted = BootAgent(config_name);
  if (!booted) return Fail(booted.error());
  Agent& agent = **booted;
  if (auto loaded = LoadConfig(agent); !loaded) return loaded;
  if (auto checked = LoadKorvelIdentityTokenIfConfigured(&agent); !checked) return checked;
  return LoadAdminIdentityTokenIfConfigured(&agent);
}

// Goes by the kind of error and not its text, so a not-found error from another source counts too.
bool IsConfigNotFoundError(const Error& err) { return err.IsNotFound(); }

// The text is gathered first and written in one call. A configuration that cannot be read only
// leaves out the Central line; the result reports nothing but the write.
Result<> IndicateMetaData(config::LocalConfigStore& config_store, const logging::LoggerFactory& logger_factory,
                          logging::Writer& out) {
  std::string text;
  text += fmt::format("Version: {}\n", Cyan(version::NewVersionProviderForComponent(version::kKorvelAgent).Release()));
  text += fmt::format("Configuration: {}\n", Cyan(config_store.ConfigFilePath().string()));
  text += fmt::format("Logging: {}\n", Cyan(logger_factory.LogDir()));
  if (auto app = config_store.Config(); app && *app) {
    text += fmt::format("Korvel Central: {}\n", Cyan((*app)->korvel.central_address));
  }
  return out.Write(text);
}

std::vector<std::shared_ptr<domain::handler::JobHandler>> Handlers() {
  std::vector<std::shared_ptr<domain::handler::JobHandler>> handlers;
  // The demonstration handler replaces every production handler.
  if (const char* dummy = std::getenv("DUMMY_HANDLERS"); dummy != nullptr && *dummy != '\0') {
    // Load tests and the latency bench run thousands of jobs through it; the
    // 2 s demonstration pauses would hide what they measure.
    std::chrono::milliseconds pause = std::chrono::seconds(2);
    if (const char* text = std::getenv("KORVEL_DUMMY_PAUSE"); text != nullptr && *text != '\0') {
      // Text that does not parse, or a negative duration, keeps the 2 s pause; zero is accepted
      // and means no pause. The cast drops fractions of a millisecond, so 1500 microseconds become
      // 1 ms.
      if (auto parsed = ParseDuration(text); parsed && parsed->count() >= 0) {
        pause = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
      }
    }
    handlers.push_back(
        std::make_shared<jobs::DummyPrintHandler>(jobs::kDummyDeviceName, domain::device::kReady, pause));
    return handlers;
  }
  handlers.push_back(std::make_shared<marking::MarkingPrintJobHandler>());
  return handlers;
}

// Uses a service of its own, with a provider, so it also works on an agent from BootAgent. The
// agent's services and runtime are not changed; the new identity is only returned.
Result<domain::Identity> RegisterKorvelIdentity(Agent& agent, std::string_view name) {
  auto provider = identity::NewLocalKorvelIdentityProvider(agent.config_store, agent.http_client);
  if (!provider) return FailWrap(provider.error(), "identity provider could not be initialized");
  auto store = identity::identity_store::NewStore(agent.config_store, agent.logger_factory);
  if (!store) return FailWrap(store.error(), "korvel_agent identity store could not be initialized");
  identity::KorvelIdentityService service(
      std::make_shared<identity::IdentityService>(agent.identity_parser, std::move(*store)), std::move(*provider));
  return service.Register(agent.ctx, name);
}

Result<> RenewKorvelIdentity(Agent& agent) {
  if (!agent.korvel_identity_service) return Fail("korvel identity service is not initialized");
  // Held in a local for the length of the call, because Refresh is given only the raw pointer.
  auto current = agent.KorvelIdentity();
  auto identity = agent.korvel_identity_service->Refresh(agent.ctx, current.get());
  if (!identity) return Fail(identity.error());
  // Reached only after a successful refresh; on an error the runtime and agent.ctx keep the
  // identity they had.
  agent.ctx = agent.korvel_runtime.Set(agent.ctx, *identity);
  agent.logger.Info("Refreshed identity with Korvel Central");
  return Ok();
}

}  // namespace korvel::agent
