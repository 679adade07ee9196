/*
 * Carries out the set-up and identity commands on a freshly booted agent. Each body first calls
 * BootAndIndicate with the boot level it needs, then works through the agent's services and
 * returns the first failure, so later steps can rely on earlier ones. The agent is owned by the
 * local result of that call and ends with the body. Output goes through the command's own writer,
 * and the update dialogue is shared by RunInit and RunUpdateConfig.
 */
#include "cli/identity_commands.h"

#include <memory>

#include <fmt/format.h>

#include "agent/boot.h"
#include "cli/commands.h"
#include "config/update_config.h"
#include "core/colour.h"
#include "domain/text.h"
#include "logging/writer.h"
#include "util/file_utils.h"
#include "util/forms.h"

namespace korvel::cli {
namespace {

using agent::Agent;

// The update dialogue on the command's own output, so that its lines and
// the command's lines share one ordered stream.
Result<> InitUpdateConfig(Command& command, const std::filesystem::path& config_dir) {
  // Only the output is replaced; the rest of the standard dialogue streams stays as it is.
  forms::FormIO io = forms::StandardIO();
  io.out = &command.Out();
  if (auto done = update::Init(config_dir, io); !done) {
    return FailWrap(done.error(), "failed to initialize update configuration");
  }
  return Ok();
}

Result<> EnsureUserCanSave(Agent& agent) {
  if (auto possible = agent.config_store->EnsureSavePossible(); !possible) {
    return FailWrap(possible.error(), "configuration cannot be saved for the current user");
  }
  return Ok();
}

}  // namespace

// The boot function decides how far the agent is built, so a body that reads the identity must
// pass BootAgentWithIdentity. If the header cannot be written, the booted agent is dropped and the
// command fails.
Result<std::unique_ptr<Agent>> BootAndIndicate(Command& command,
                                               Result<std::unique_ptr<Agent>> (*boot)(std::string_view)) {
  auto booted = boot(ConfigFileOf(command.options));
  if (!booted) return Fail(booted.error());
  const Agent& agent = **booted;
  if (auto shown = agent::IndicateMetaData(*agent.config_store, *agent.logger_factory, command.OutWriter()); !shown) {
    return Fail(shown.error());
  }
  return booted;
}

Result<> RunInit(Command& command, const std::vector<std::string>&) {
  auto booted = BootAndIndicate(command, agent::BootAgent);
  if (!booted) return Fail(booted.error());
  Agent& agent = **booted;
  // Checked before the handlers, the store and the registration, so that a user who cannot save is
  // stopped before those steps run.
  if (auto possible = EnsureUserCanSave(agent); !possible) return possible;
  for (const auto& handler : agent.handlers) {
    if (auto done = handler->Init(agent.config_store->ConfigDir()); !done) {
      return FailWrap(done.error(), fmt::format("failed to initialize handler {}", handler->JobType()));
    }
  }
  auto app = agent.config_store->Init();
  if (!app) return FailWrap(app.error(), "configuration could not be initialized");
  // The store can succeed and still yield no configuration; that counts as a failure here, and the
  // dereference below depends on it.
  if (!*app) return Fail("korvel_agent configuration is not initialized");
  // Stored before the agent is handed to the registration, which gets the whole agent; keep this
  // order.
  agent.app_config = *app;

  auto identity = agent::RegisterKorvelIdentity(agent, command.Options<InitOptions>().name);
  if (!identity) return Fail(identity.error());

  // Comes after the registration, so a failure here suppresses the closing message but does not
  // undo the identity.
  if (auto updated = InitUpdateConfig(command, agent.config_store->ConfigDir()); !updated) return updated;
  return command.OutWriter().Write(
      fmt::format("Korvel has been registered under the subject {}\nConfiguration initialized successfully\n"
                  "Start up your Korvel with the {} command\n",
                  Cyan(identity->subject), Cyan("run")));
}

Result<> RunIdy(Command& command, const std::vector<std::string>&) {
  auto booted = BootAndIndicate(command, agent::BootAgentWithIdentity);
  if (!booted) return Fail(booted.error());
  Agent& agent = **booted;
  // Dereferenced below without a test, which relies on the boot level chosen above.
  auto identity = agent.KorvelIdentity();
  return command.OutWriter().Write(fmt::format("This Korvel {} has the following identity information:\n{}\n",
                                               Cyan(identity->subject), identity->String()));
}

Result<> RunPresent(Command& command, const std::vector<std::string>&) {
  auto booted = BootAndIndicate(command, agent::BootAgentWithIdentity);
  if (!booted) return Fail(booted.error());
  Agent& agent = **booted;
  auto identity = agent.KorvelIdentity();
  // Three outcomes are told apart below: a failed call, a call that answers with no identity, and
  // an identity whose token is blank. Only a token with visible content reaches the file.
  auto presentation = agent.korvel_identity_service->Presentation(agent.ctx, identity->subject);
  if (!presentation) return FailWrap(presentation.error(), "failed to get presentation token");
  // Central answering null, or an identity without a token, leaves nothing
  // to hand over; an empty token file would only mislead the app.
  if (!presentation->has_value()) return Fail("failed to get presentation token: Central returned no identity");
  if (domain::IsBlank((*presentation)->token_string)) {
    return Fail("failed to get presentation token: the presentation identity has no token");
  }
  // The token goes into the file alone; the message shows just the path, so the secret does not
  // appear in the terminal output.
  auto path = util::WriteTokenFileWithExtension(identity->subject, (*presentation)->token_string, "presentation.token");
  if (!path) return Fail(path.error());
  return command.OutWriter().Write(fmt::format(
      "{}\nThe presentation token for {} on {} has been written to {}\n",
      Red("\n!!!\nYou absolutely have to treat the presentation token as a secret.\nDo not give it to someone else "
          "and do not store it, except of presenting it to the target app!\n!!!\n"),
      Cyan(identity->subject), Cyan(identity->issuer), Cyan(path->string())));
}

Result<> RunRemove(Command& command, const std::vector<std::string>&) {
  auto booted = BootAndIndicate(command, agent::BootAgentWithIdentity);
  if (!booted) return Fail(booted.error());
  Agent& agent = **booted;
  if (auto possible = EnsureUserCanSave(agent); !possible) return possible;
  // Copied rather than referenced, so the closing message can still name the subject whatever the
  // removal does to the agent's identity.
  const std::string subject = agent.KorvelIdentity()->subject;
  if (auto removed = agent.korvel_identity_service->Remove(agent.ctx, subject); !removed) {
    return Fail(removed.error());
  }
  return command.OutWriter().Write(
      fmt::format("The Korvel identity {} has been removed from Korvel Central.\n", Cyan(subject)));
}

Result<> RunUpdateConfig(Command& command, const std::vector<std::string>&) {
  // update-config has no --config flag; the store reads an empty name as
  // the default file.
  auto booted = BootAndIndicate(command, agent::BootAgent);
  if (!booted) return Fail(booted.error());
  Agent& agent = **booted;
  // The dialogue's result is the command's result; no closing line is added here.
  return InitUpdateConfig(command, agent.config_store->ConfigDir());
}

}  // namespace korvel::cli
