// The body of the marking-print command: the configuration dialogue of the
// marking print handler alone, on the command's own output. Main thread
// only.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace korvel::cli {

Result<> RunMarkingPrint(Command& command, const std::vector<std::string>& args);

}  // namespace korvel::cli
