// The bodies of the set-up and identity commands: init (register at
// Korvel Central and create the configuration), idy (show the identity),
// present (write a presentation token file), remove (unregister) and
// update-config (the automatic update dialogue). Each boots the agent at
// its level first; every failure is returned to the entry point, which
// prints it. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/boot.h"
#include "cli/command.h"
#include "core/error.h"

namespace korvel::cli {

// The agent as boot (one of the agent::BootAgent... levels) builds it from
// the command's --config, after the meta data header on the command's
// output.
Result<std::unique_ptr<agent::Agent>> BootAndIndicate(Command& command,
                                                      Result<std::unique_ptr<agent::Agent>> (*boot)(std::string_view));

Result<> RunInit(Command& command, const std::vector<std::string>& args);
Result<> RunIdy(Command& command, const std::vector<std::string>& args);
Result<> RunPresent(Command& command, const std::vector<std::string>& args);
Result<> RunRemove(Command& command, const std::vector<std::string>& args);
Result<> RunUpdateConfig(Command& command, const std::vector<std::string>& args);

}  // namespace korvel::cli
