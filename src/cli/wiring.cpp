#include "cli/wiring.h"

#include "support/shutdown.h"

namespace korvel::cli {

// Each module that implements a command body adds one line here:
//   setup.bodies["version"] = RunVersionCommand;
// The boot layer sets setup.admin_condition and setup.pre_help_check.
TreeSetup DefaultTreeSetup() {
  TreeSetup setup;
  setup.bodies["stop"] = [](Command& command, const std::vector<std::string>&) {
    return shutdown::RunStopCommand(command.Out());
  };
  return setup;
}

}  // namespace korvel::cli
