// The bodies of the set-up and identity commands: init (register at
// Korvel Central and create the configuration), idy (show the identity),
// present (write a presentation token file), remove (unregister) and
// update-config (the automatic update dialogue). Each boots the agent at
// its level first; every failure is returned to the entry point, which
// prints it. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace korvel::cli {

Result<> RunInit(Command& command, const std::vector<std::string>& args);
Result<> RunIdy(Command& command, const std::vector<std::string>& args);
Result<> RunPresent(Command& command, const std::vector<std::string>& args);
Result<> RunRemove(Command& command, const std::vector<std::string>& args);
Result<> RunUpdateConfig(Command& command, const std::vector<std::string>& args);

}  // namespace korvel::cli
