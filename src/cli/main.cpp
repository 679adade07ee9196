// Process entry of the agent: takes over the signals before any thread
// exists, builds the command tree, loads the environment files, installs
// the console logger as the process default and executes the command line.
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/execute.h"
#include "cli/wiring.h"
#include "core/dotenv.h"
#include "logging/logger.h"
#include "logging/text_handler.h"
#include "logging/writer.h"
#include "support/shutdown.h"

int main(int argc, char** argv) {
  namespace cli = korvel::cli;
  namespace logging = korvel::logging;
  // First: every thread started from here on (ours and the libraries')
  // inherits the blocked SIGINT and SIGTERM.
  auto signals = korvel::shutdown::SignalOwner::Start();
  if (!signals) {
    (void)logging::FdWriter(STDERR_FILENO).Write("Error: " + signals.error().Text() + "\n");
    return 1;
  }
  auto root = cli::NewRootCommand(cli::DefaultTreeSetup());
  korvel::InitEnv();
  // Command output and console log lines share one writer, so they never
  // interleave within a line.
  std::shared_ptr<logging::Writer> out = logging::StdoutWriter();
  logging::SetDefault(logging::Logger(logging::NewTextHandler(false, out)));
  logging::FdWriter err(STDERR_FILENO);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::Execute(*root, args, *out, err);
}
