// The bodies of the administrator and app credential commands: admin-idy,
// admin-import, admin-refresh, admin-register, admin-remove, app-refresh,
// app-register and app-remove. All but admin-import act as the configured
// administrator, and every Central operation of theirs runs through the
// one-time-password dialogue. Resulting tokens go to private token files in
// the current directory, never to the console. Main thread only; every
// failure is returned to the entry point, which prints it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/boot.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "core/error.h"
#include "domain/identity.h"
#include "identity/identity_provider_ports.h"
#include "identity/otp.h"

namespace korvel::cli {

Result<> RunAdminIdy(Command& command, const std::vector<std::string>& args);
Result<> RunAdminImport(Command& command, const std::vector<std::string>& args);
Result<> RunAdminRefresh(Command& command, const std::vector<std::string>& args);
Result<> RunAdminRegister(Command& command, const std::vector<std::string>& args);
Result<> RunAdminRemove(Command& command, const std::vector<std::string>& args);
Result<> RunAppRefresh(Command& command, const std::vector<std::string>& args);
Result<> RunAppRegister(Command& command, const std::vector<std::string>& args);
Result<> RunAppRemove(Command& command, const std::vector<std::string>& args);

// The identity a Central operation answered. Central may answer the JSON
// literal null, and an identity without subject or token cannot be handed
// over as a token file: each fails ("<what> returned no identity", "...
// an identity without subject", "... without token"), so that the command
// ends before any outcome line claims a success nobody can use. An error
// is returned unchanged.
Result<domain::Identity> AnsweredIdentity(identity::IdentityResult answer, std::string_view what);

// The dialogue the commands answer challenges with: prompt on standard
// input, verification through the agent's HTTP client, and an expired
// challenge ending the process with exit status 1 after its red notice.
identity::OTPDialog CommandOTPDialog(Command& command, const agent::Agent& agent);

// Adds the eight bodies to setup.
void AddAdminCommandBodies(TreeSetup& setup);

}  // namespace korvel::cli
