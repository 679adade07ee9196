/*
 * Carries out the administrator and app credential commands, each in one straight course of boot,
 * operation and report. Commands that change a credential through the dialogue pass a lambda to
 * AsAdmin, which boots with the admin identity, runs it and lets AnsweredIdentity reduce the
 * answer to a usable identity or an error. ReportIssued or ReportRemoved then prints the outcome
 * and writes the token file. Showing the administrator and importing a token boot for themselves
 * instead. The first failure ends a command and is returned.
 */
#include "cli/admin_commands.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/identity_commands.h"
#include "core/colour.h"
#include "domain/text.h"
#include "logging/writer.h"
#include "util/file_utils.h"

namespace korvel::cli {
namespace {

using agent::Agent;
using domain::Identity;

constexpr std::string_view kAdminWarning =
    "\n!!!\nYou absolutely have to treat the admin token as a secret.\nOnly the intended person is allowed to get "
    "it!\n!!!\n";
constexpr std::string_view kAppWarning =
    "\n!!!\nYou absolutely have to treat the app token as a secret.\nDo not give it to someone else and do not "
    "store it, except of presenting it to the target app!\n!!!\n";

// "<subject> on <issuer>", both in cyan.
std::string SubjectOn(const Identity& identity) {
  return fmt::format("{} on {}", Cyan(identity.subject), Cyan(identity.issuer));
}

Result<std::filesystem::path> WriteTokenFile(const Identity& identity) {
  return util::WriteTokenFileWithExtension(identity.subject, identity.token_string, "token");
}

// The course after a credential was issued (registered or refreshed): the
// outcome line, the red warning, the token file and where it is.
Result<> ReportIssued(Command& command, const Identity& identity, std::string_view kind, std::string_view done,
                      std::string_view warning) {
  // kind and done are words set into the texts: "app" and "refreshed" give "The app token for ...
  // has been refreshed." and later "The refreshed app token for ... has been written to ...".
  logging::Writer& out = command.OutWriter();
  if (auto shown = out.Write(fmt::format("The {} token for {} has been {}.\n", kind, SubjectOn(identity), done));
      !shown) {
    return shown;
  }
  // A failed write ends the course here, so the token file is written only after both the outcome
  // line and the warning went out.
  if (auto shown = out.Write(Red(warning) + "\n"); !shown) return shown;
  auto path = WriteTokenFile(identity);
  if (!path) return Fail(path.error());
  return out.Write(fmt::format("The {} {} token for {} has been written to {}\n", done, kind, SubjectOn(identity),
                               Cyan(path->string())));
}

// The course after a credential was removed: the outcome line, then the
// token file of the removed identity as Central returned it.
Result<> ReportRemoved(Command& command, const Identity& identity, std::string_view kind) {
  logging::Writer& out = command.OutWriter();
  if (auto shown = out.Write(fmt::format("The {} token for {} has been removed.\n", kind, SubjectOn(identity)));
      !shown) {
    return shown;
  }
  auto path = WriteTokenFile(identity);
  if (!path) return Fail(path.error());
  return out.Write(fmt::format("The removed {} token has been written to {}\n", kind, Cyan(path->string())));
}

// Boots with the admin identity and runs operation through the
// one-time-password dialogue; answers the operation's identity.
template <typename Operation>
Result<Identity> AsAdmin(Command& command, std::string_view what, Operation operation) {
  // booted owns the agent; a and the running operation refer into it, so it has to live until the
  // answer is in.
  auto booted = BootAndIndicate(command, agent::BootAgentWithAdminIdentity);
  if (!booted) return Fail(booted.error());
  const Agent& a = **booted;
  const identity::OTPDialog dialog = CommandOTPDialog(command, a);
  // The wrapper lambda fixes the return type, so an operation may answer anything that converts to
  // IdentityResult. The dialogue can run it again, so operations must not move from their captured
  // arguments.
  auto answer = identity::WithOTPRetry(
      a.ctx, a.central_api_url_resolver.get(), [&]() -> identity::IdentityResult { return operation(a); }, dialog);
  return AnsweredIdentity(std::move(answer), what);
}

}  // namespace

// The checks go from outside in: the call's error, then the empty optional, then the blank fields,
// since each later one reads what an earlier one proved present. With what as "app refresh", a
// blank token gives "app refresh returned an identity without token".
Result<Identity> AnsweredIdentity(identity::IdentityResult answer, std::string_view what) {
  if (!answer) return Fail(std::move(answer.error()));
  std::optional<Identity>& answered = *answer;
  if (!answered.has_value()) return Failf("{} returned no identity", what);
  Identity& identity = *answered;
  if (domain::IsBlank(identity.subject)) return Failf("{} returned an identity without subject", what);
  if (domain::IsBlank(identity.token_string)) return Failf("{} returned an identity without token", what);
  return std::move(identity);
}

identity::OTPDialog CommandOTPDialog(Command& command, const Agent& agent) {
  identity::OTPDialog dialog;
  dialog.out = &command.OutWriter();
  dialog.prompt = [](logging::Writer& out) { return identity::PromptUserForOTP(out); };
  // The copied shared pointer keeps the HTTP client alive as long as the dialogue exists. Null is
  // checked at verification time, so a missing client fails only when a code is verified.
  dialog.verify = [http = agent.http_client](const Context& ctx, const identity::URLResolver* resolver,
                                             std::string_view code) -> Result<> {
    if (!http) return Fail("http client is nil");
    return identity::VerifyOTP(ctx, *http, resolver, code);
  };
  // The red notice is out (every write goes out at once); an expired
  // challenge is over for this command line, without an error line.
  dialog.exit = [] { std::exit(1); };
  return dialog;
}

Result<> RunAdminIdy(Command& command, const std::vector<std::string>&) {
  auto booted = BootAndIndicate(command, agent::BootAgentWithAdminIdentity);
  if (!booted) return Fail(booted.error());
  const Agent& agent = **booted;
  // Neither pointer is checked before use because the admin boot succeeds only with both
  // identities loaded. The local shared pointers keep them alive while the text is built.
  const auto admin = agent.AdminIdentity();
  const auto korvel = agent.KorvelIdentity();
  return command.OutWriter().Write(
      fmt::format("The admin {}, configured on the Korvel {}, has the following identity information:\n{}\n",
                  Cyan(admin->subject), Cyan(korvel->subject), admin->String()));
}

Result<> RunAdminImport(Command& command, const std::vector<std::string>& args) {
  // The identity boot is enough: no administrator has to be configured yet, so this command can
  // bring in the first one.
  auto booted = BootAndIndicate(command, agent::BootAgentWithIdentity);
  if (!booted) return Fail(booted.error());
  const Agent& agent = **booted;
  // at throws on a missing argument, so the bodies rely on the argument count having been checked
  // before they run.
  auto imported = agent.admin_identity_service->Import(agent.ctx, agent.AgentSection(), args.at(0));
  if (!imported) return Fail(imported.error());
  return command.OutWriter().Write(
      fmt::format("The admin token for {} has been imported. Please delete the token file.\n", SubjectOn(*imported)));
}

Result<> RunAdminRefresh(Command& command, const std::vector<std::string>& args) {
  // Only the subject is filled in, to name the credential to refresh. It lives outside the lambda,
  // so a repeated run passes the same object.
  Identity wanted;
  wanted.subject = args.at(0);
  // Refresh answers a plain identity, so the value is wrapped in an optional here. The return type
  // is spelled out because the two return statements have different types.
  auto refreshed = AsAdmin(command, "admin refresh", [&](const Agent& a) -> identity::IdentityResult {
    auto identity = a.admin_identity_service->Refresh(a.ctx, &wanted);
    if (!identity) return Fail(std::move(identity.error()));
    return std::optional<Identity>(std::move(*identity));
  });
  if (!refreshed) return Fail(refreshed.error());
  return ReportIssued(command, *refreshed, "admin", "refreshed", kAdminWarning);
}

Result<> RunAdminRegister(Command& command, const std::vector<std::string>& args) {
  auto registered = AsAdmin(command, "admin registration", [&](const Agent& a) {
    return a.admin_identity_service->RegisterWithNameAndEmail(a.ctx, args.at(0), args.at(1));
  });
  if (!registered) return Fail(registered.error());
  return ReportIssued(command, *registered, "admin", "registered", kAdminWarning);
}

Result<> RunAdminRemove(Command& command, const std::vector<std::string>& args) {
  auto removed = AsAdmin(command, "admin removal",
                         [&](const Agent& a) { return a.admin_identity_service->Remove(a.ctx, args.at(0)); });
  if (!removed) return Fail(removed.error());
  return ReportRemoved(command, *removed, "admin");
}

Result<> RunAppRefresh(Command& command, const std::vector<std::string>& args) {
  // The app commands differ from their admin counterparts in the provider called and the words
  // shown; the acting identity is still the administrator's.
  auto refreshed = AsAdmin(command, "app refresh",
                           [&](const Agent& a) { return a.app_identity_provider->Refresh(a.ctx, args.at(0)); });
  if (!refreshed) return Fail(refreshed.error());
  return ReportIssued(command, *refreshed, "app", "refreshed", kAppWarning);
}

Result<> RunAppRegister(Command& command, const std::vector<std::string>& args) {
  auto registered = AsAdmin(command, "app registration", [&](const Agent& a) {
    return a.app_identity_provider->RegisterWithName(a.ctx, args.at(0));
  });
  if (!registered) return Fail(registered.error());
  return ReportIssued(command, *registered, "app", "registered", kAppWarning);
}

Result<> RunAppRemove(Command& command, const std::vector<std::string>& args) {
  auto removed = AsAdmin(command, "app removal",
                         [&](const Agent& a) { return a.app_identity_provider->Remove(a.ctx, args.at(0)); });
  if (!removed) return Fail(removed.error());
  return ReportRemoved(command, *removed, "app");
}

// Each key has to match the name under which the command tree looks its body up; an entry already
// stored under a key is replaced.
void AddAdminCommandBodies(TreeSetup& setup) {
  setup.bodies["admin-idy"] = RunAdminIdy;
  setup.bodies["admin-import"] = RunAdminImport;
  setup.bodies["admin-refresh"] = RunAdminRefresh;
  setup.bodies["admin-register"] = RunAdminRegister;
  setup.bodies["admin-remove"] = RunAdminRemove;
  setup.bodies["app-refresh"] = RunAppRefresh;
  setup.bodies["app-register"] = RunAppRegister;
  setup.bodies["app-remove"] = RunAppRemove;
}

}  // namespace korvel::cli
