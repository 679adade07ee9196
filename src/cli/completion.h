// The hidden `completion` command: prints a shell completion script for the
// visible commands and their flags of the tree it is attached to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace korvel::cli {

std::unique_ptr<Command> NewCompletionCommand();

// The script for `shell` ("bash", "zsh" or "fish") completing the tree of `root`.
std::string CompletionScript(const Command& root, std::string_view shell);

}  // namespace korvel::cli
