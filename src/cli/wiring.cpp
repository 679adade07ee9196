#include "cli/wiring.h"

#include "agent/boot.h"
#include "cli/admin_commands.h"
#include "cli/identity_commands.h"
#include "cli/marking_print_command.h"
#include "cli/run_command.h"
#include "config/local_file_config_store.h"
#include "support/sbom_provider.h"
#include "support/shutdown.h"
#include "support/version.h"

namespace korvel::cli {

// Each module that implements a command body adds one line here:
//   setup.bodies["version"] = RunVersionCommand;
// The boot layer sets setup.admin_condition and setup.pre_help_check.
TreeSetup DefaultTreeSetup() {
  TreeSetup setup;
  // Asked at most once per program start, and only by a command line whose
  // outcome depends on it; the answer serves all admin-only commands.
  setup.admin_condition = agent::HasAdminIdentity;
  // The root and help have no --config flag: the default file.
  setup.pre_help_check = []() -> Result<> {
    auto checked = agent::ValidateConfiguredIdentityTokens(config::kDefaultConfigName);
    if (!checked && agent::IsConfigNotFoundError(checked.error())) return Ok();
    return checked;
  };
  setup.bodies["init"] = RunInit;
  setup.bodies["idy"] = RunIdy;
  setup.bodies["present"] = RunPresent;
  setup.bodies["remove"] = RunRemove;
  setup.bodies["update-config"] = RunUpdateConfig;
  setup.bodies["run"] = RunRun;
  setup.bodies["control"] = RunControl;
  setup.bodies["marking-print"] = RunMarkingPrint;
  AddAdminCommandBodies(setup);
  setup.bodies["stop"] = [](Command& command, const std::vector<std::string>&) {
    return shutdown::RunStopCommand(command.Out());
  };
  setup.bodies["version"] = [](Command& command, const std::vector<std::string>&) {
    return version::WriteVersion(&command.Out());
  };
  setup.bodies["sbom"] = [](Command& command, const std::vector<std::string>&) {
    return sbom::WriteSbomCommand(&command.Out(), command.Options<SbomOptions>().short_form);
  };
  return setup;
}

}  // namespace korvel::cli
