#include "cli/marking_print_command.h"

#include "agent/boot.h"
#include "cli/options.h"
#include "marking/marking_print_job_handler.h"
#include "util/forms.h"

namespace korvel::cli {

Result<> RunMarkingPrint(Command& command, const std::vector<std::string>&) {
  auto booted = agent::BootAgent(ConfigFileOf(command.options));
  if (!booted) return Fail(booted.error());
  agent::Agent& agent = **booted;
  if (auto shown = agent::IndicateMetaData(*agent.config_store, *agent.logger_factory, command.OutWriter()); !shown) {
    return Fail(shown.error());
  }
  // The dialogue writes to the command's output, so that its lines and the
  // banner share one ordered stream.
  forms::FormIO io = forms::StandardIO();
  io.out = &command.Out();
  marking::MarkingPrintJobHandler handler(marking::MarkingPrintJobHandlerOptions{.io = io});
  if (auto done = handler.Init(agent.config_store->ConfigDir()); !done) {
    return FailWrap(done.error(), "failed to init or modify marking print configuration");
  }
  return Ok();
}

}  // namespace korvel::cli
