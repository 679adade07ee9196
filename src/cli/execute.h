// Execution of a command line against a command tree: finding the command
// from the words, parsing its flags (POSIX short and GNU long forms), then
// help, argument rule, required flags and body, in that order. Main thread
// only, like the tree itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/error.h"

namespace korvel::logging {
class Writer;
}

namespace korvel::cli {

// Runs `args` (the words after the program name) against the tree of `root`,
// with `out` and `err` as standard output and standard error of every
// command. A failure is written once to `err` as "Error: " + text + newline
// and gives exit status 1; success gives 0.
int Execute(Command& root, const std::vector<std::string>& args, logging::Writer& out, logging::Writer& err);

// The same without printing: the error of the parser, the rule or the body.
Result<> ExecuteCommand(Command& root, const std::vector<std::string>& args);

struct FoundCommand {
  Command* command;
  std::vector<std::string> args;  // the words left for the command's flag parsing
};

// Descends from `root` along the command words of `args` (flags and their
// values skipped). A word the root does not know fails with
// "unknown command %q for %q" and, when close names exist, the
// "Did you mean this?" paragraph.
Result<FoundCommand> Find(Command& root, const std::vector<std::string>& args);

// Parses the flags of `command` out of `args` into the bound variables and
// returns the positional arguments. "--" ends the flags.
Result<std::vector<std::string>> ParseFlags(Command& command, const std::vector<std::string>& args);

// Names of the visible children of `parent` close to `typed`: within
// Levenshtein distance 2 (ignoring case) or starting with it.
std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed);

// `text` as a double-quoted literal with escapes, as in the parser's messages.
std::string Quote(std::string_view text);

}  // namespace korvel::cli
