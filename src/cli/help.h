// The help renderer of every command and the small output helpers the
// command bodies share. Writes to the command's standard output; main thread
// only, like the command tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace korvel::cli {

// Renders the help of `command` to its standard output: use line, short
// text, example, long text, the visible sub-commands with dot leaders and the
// flags. Colour codes only when colour is enabled. A failed write is logged
// as "Failure formatting help", never returned. `args` is not used.
void CustomHelpFormat(Command& command, const std::vector<std::string>& args);

// The help text CustomHelpFormat writes.
std::string RenderHelp(const Command& command);

// Shows the help of `command` unless it is hidden.
void PrintHelp(Command& command);

// `name` padded to `width` with a blank, dot leaders and a blank (a single
// blank when only one column is left).
std::string PadWithLeaders(std::string_view name, std::size_t width);

// "Bye 👋" on the command's standard output when `outcome` is a success.
Result<> GoodBye(Command& command, const Result<>& outcome);

}  // namespace korvel::cli
