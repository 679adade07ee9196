// The bodies of `korvel run` (the agent's service mode: connected to
// Central's broker, receiving jobs and reporting their progress until told
// to stop) and `korvel control` (a controller that sends one job through
// Central to the local agent and watches it to its end). Main thread only;
// every failure is returned to the entry point, which prints it.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace korvel::cli {

Result<> RunRun(Command& command, const std::vector<std::string>& args);
Result<> RunControl(Command& command, const std::vector<std::string>& args);

}  // namespace korvel::cli
