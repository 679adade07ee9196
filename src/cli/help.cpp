/*
 * Builds the help text of a command as one string and writes it to that command's output.
 * RenderHelp only reads the command; CustomHelpFormat does the writing and logs a failure, since
 * it has no result to return. PrintHelp adds a check for hidden commands, which ExecuteCommand
 * bypasses by calling CustomHelpFormat directly.
 */
#include "cli/help.h"

#include <algorithm>

#include "core/colour.h"
#include "logging/logger.h"
#include "logging/writer.h"
#include "util/cli_text.h"

namespace korvel::cli {

std::string PadWithLeaders(std::string_view name, std::size_t width) {
  std::string out(name);
  if (name.size() >= width) return out;
  // With "run" and width 8 the gap is 5: a blank, three dots and a blank.
  std::size_t gap = width - name.size();
  out.push_back(' ');
  if (gap >= 2) {
    out.append(gap - 2, '.');
    out.push_back(' ');
  }
  return out;
}

std::string RenderHelp(const Command& command) {
  std::string s = "\n";
  s += Cyan(command.use) + "\n";
  if (!command.short_text.empty()) s += util::WordWrap(command.short_text) + "\n";

  // Only newlines at the two ends are trimmed, so indentation and inner blank lines stay.
  std::string_view example = command.example;
  while (!example.empty() && example.front() == '\n') example.remove_prefix(1);
  while (!example.empty() && example.back() == '\n') example.remove_suffix(1);
  if (!example.empty()) {
    s += "\nExample:\n";
    while (true) {
      std::size_t nl = example.find('\n');
      s += Yellow(example.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      example.remove_prefix(nl + 1);
    }
  }

  if (!command.long_text.empty()) s += "\n" + util::WordWrap(command.long_text) + "\n";

  std::vector<const Command*> visible;
  std::size_t width = 0;
  for (const Command* child : command.SortedCommands()) {
    if (child->hidden) continue;
    visible.push_back(child);
    // The widest name must be known before the first line is rendered, hence two loops.
    width = std::max(width, child->Name().size());
  }
  if (!visible.empty()) {
    s += "\nCommands:\n";
    for (const Command* child : visible) {
      // Padding comes before colouring, so colour codes do not count as width. The extra column
      // gives the longest name one blank before its text.
      s += Cyan(PadWithLeaders(child->Name(), width + 1)) + child->short_text + "\n";
    }
  }

  std::vector<const Flag*> flags;
  for (const Flag& flag : command.Flags()) {
    if (flag.name != "help" && !flag.hidden) flags.push_back(&flag);
  }
  // Sorts pointers, so the command's own flag order is untouched.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  if (!flags.empty()) s += "\nFlags:\n";
  for (const Flag* flag : flags) {
    s += "\n" + Cyan("--" + flag->name);
    if (flag->shorthand != '\0') s += ", " + Cyan(std::string("-") + flag->shorthand);
    // A default of "[]" is treated like an empty one and not shown.
    if (!flag->default_text.empty() && flag->default_text != "[]") {
      s += " (Default: " + Cyan(flag->default_text) + ")";
    }
    s += "\n" + util::WordWrap(flag->usage) + "\n";
  }
  s += "\n";
  return s;
}

void CustomHelpFormat(Command& command, const std::vector<std::string>& /*args*/) {
  if (auto written = command.OutWriter().Write(RenderHelp(command)); !written) {
    logging::Default().Error("Failure formatting help", logging::Err(written.error()));
  }
}

void PrintHelp(Command& command) {
  if (command.hidden) return;
  CustomHelpFormat(command, {});
}

Result<> GoodBye(Command& command, const Result<>& outcome) { return util::GoodBye(&command.Out(), outcome); }

}  // namespace korvel::cli
