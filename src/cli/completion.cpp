/*
 * Writes shell completion scripts from the command tree and offers them through a hidden command
 * with one child per shell. A script is a snapshot: names and flags are fixed when it is
 * generated, and pending attachment conditions are asked at that moment. Bash and zsh share one
 * script body, while fish gets a list of separate rules.
 */
#include "cli/completion.h"

#include <vector>

#include <fmt/format.h>

#include "logging/writer.h"

namespace korvel::cli {
namespace {

std::vector<const Command*> VisibleChildren(const Command& parent) {
  std::vector<const Command*> visible;
  for (const Command* child : parent.SortedCommands()) {
    if (!child->hidden) visible.push_back(child);
  }
  return visible;
}

// Every word is added with a leading blank and the first blank is cut off at the end, so a lone
// flag short with shorthand s gives "--short -s".
std::string FlagWords(const Command& command) {
  std::string words;
  for (const Flag& flag : command.Flags()) {
    if (flag.hidden && flag.name != "help") continue;
    words += " --" + flag.name;
    if (flag.shorthand != '\0') words += std::string(" -") + flag.shorthand;
  }
  // The empty case is kept apart because substr(1) throws on an empty string.
  return words.empty() ? words : words.substr(1);
}

// Single quotes for a shell word; an embedded quote closes, escapes, reopens.
std::string ShellQuote(std::string_view text) {
  // For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The first word completes to command names and root flags, later words to the flags of the
// command in word 1. For "korvel sbom --s" COMP_CWORD is 2 and the sbom case offers --short. An
// unlisted command yields no words, and "-o default" then falls back to the shell's own
// completion.
std::string BashScript(const Command& root) {
  const std::string name = root.Name();
  std::string commands;
  std::string cases;
  for (const Command* child : VisibleChildren(root)) {
    commands += (commands.empty() ? "" : " ") + child->Name();
    cases += fmt::format("    {}) words={} ;;\n", child->Name(), ShellQuote(FlagWords(*child)));
  }
  // Doubled braces come out as single ones; braces inside the inserted values are not interpreted
  // again.
  return fmt::format(
      "# bash completion for {0}\n"
      "_{0}_complete() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" words\n"
      "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      "    words={1}\n"
      "  else\n"
      "    case \"${{COMP_WORDS[1]}}\" in\n"
      "{2}"
      "    *) words='' ;;\n"
      "    esac\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _{0}_complete {0}\n",
      name, ShellQuote(commands + " " + FlagWords(root)), cases);
}

std::string FishScript(const Command& root) {
  const std::string name = root.Name();
  std::string out = fmt::format("# fish completion for {}\n", name);
  for (const Command* child : VisibleChildren(root)) {
    out += fmt::format("complete -c {} -f -n __fish_use_subcommand -a {} -d {}\n", name, child->Name(),
                       ShellQuote(child->short_text));
    for (const Flag& flag : child->Flags()) {
      if (flag.hidden) continue;
      out += fmt::format("complete -c {} -n {} -l {}", name, ShellQuote("__fish_seen_subcommand_from " + child->Name()),
                         flag.name);
      if (flag.shorthand != '\0') out += fmt::format(" -s {}", flag.shorthand);
      // Text flags take a value, which -r tells fish to require; boolean flags stand alone.
      if (flag.text != nullptr) out += " -r";
      // Only the text up to the first tab or newline is used, which keeps each rule on one line.
      // Without either, find_first_of gives npos and the whole text stays.
      out += " -d " + ShellQuote(flag.usage.substr(0, flag.usage.find_first_of("\t\n"))) + "\n";
    }
  }
  return out;
}

std::unique_ptr<Command> NewShellCommand(std::string shell) {
  auto command = std::make_unique<Command>();
  command->use = shell;
  command->short_text = "Generate the autocompletion script for " + shell;
  command->example = "korvel completion " + shell;
  command->run = [shell](Command& self, const std::vector<std::string>&) -> Result<> {
    // The script is built when the command runs, since the tree is still incomplete when this
    // command is created.
    auto written = self.OutWriter().Write(CompletionScript(self.Root(), shell));
    if (!written) return FailWrap(written.error(), "write completion script");
    return Ok();
  };
  return command;
}

}  // namespace

std::string CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "fish") return FishScript(root);
  if (shell == "zsh") {
    // zsh looks for the #compdef tag on the first line, so it must stay in front; bashcompinit
    // then supplies the complete builtin that the bash script calls.
    return "#compdef " + root.Name() + "\nautoload -U +X bashcompinit && bashcompinit\n" + BashScript(root);
  }
  return BashScript(root);
}

std::unique_ptr<Command> NewCompletionCommand() {
  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->short_text = "Generate the autocompletion script for the specified shell";
  completion->example = "korvel completion bash > /etc/bash_completion.d/korvel";
  completion->hidden = true;
  for (const char* shell : {"bash", "zsh", "fish"}) completion->AddCommand(NewShellCommand(shell));
  return completion;
}

}  // namespace korvel::cli
