// The command model of the `korvel` command line: one Command record per
// command, with its texts, flags, option record, argument rule, body and
// children. The tree is assembled once at start-up, then executed once
// (Execute in execute.h); it is used from the main thread only and is not
// locked.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "core/error.h"

namespace korvel::logging {
class Writer;
}

namespace korvel::cli {

class Command;

// A command body: the command and its positional arguments.
using Body = std::function<Result<>(Command& command, const std::vector<std::string>& args)>;
// A positional-argument rule, checked after flag parsing and before the body.
using ArgsRule = std::function<Result<>(const Command& command, const std::vector<std::string>& args)>;
// Decides whether a command is attached to its parent. Asked at most once,
// and only when the answer matters: when the parent's children are listed
// (help, suggestions, completion) or a word names none of the children
// without a condition.
using Condition = std::function<bool()>;
// Runs before the root and help commands show help; an error ends the command.
using PreHelpCheck = std::function<Result<>()>;

// One flag of a command: a text flag writes into `text`, a boolean flag into
// `boolean` (exactly one of them is set).
struct Flag {
  std::string name;       // long name, without "--"
  char shorthand = '\0';  // one-letter name, '\0' for none
  std::string usage;      // help text
  std::string default_text;
  bool required = false;
  bool hidden = false;
  std::string* text = nullptr;
  bool* boolean = nullptr;
  bool changed = false;  // given on the command line
};

// A text flag bound to *target; sets *target to the default, as the flag's
// value until the command line gives another.
Flag TextFlag(std::string* target, std::string name, char shorthand, std::string default_value, std::string usage);
// A boolean flag bound to *target; "--name" alone sets true, "--name=false" false.
Flag BoolFlag(bool* target, std::string name, char shorthand, bool default_value, std::string usage);

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The record. The first word of `use` is the command name; `use` is shown
  // verbatim at the top of the help.
  std::string use;
  std::string short_text;
  std::string long_text;
  std::string example;
  ArgsRule args;        // empty: any number of positional arguments
  Body run;             // empty: the command only shows its help
  bool hidden = false;  // not listed in help, not suggested
  Condition condition;  // empty: always attached
  // The command's option record; its flags write into it.
  CommandOptions options;

  // The option record of type T; the tree gives each command the one its
  // body reads, so a wrong type is a programming error (it throws).
  template <typename T>
  const T& Options() const {
    return std::get<T>(options);
  }
  template <typename T>
  T& Options() {
    return std::get<T>(options);
  }

  std::string Name() const;
  // "korvel app-register": the names from the root down.
  std::string CommandPath() const;
  // The parent's path, a blank and the use line, with " [flags]" appended
  // unless the use line already has it (every command has at least -h).
  std::string UseLine() const;

  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;

  // Adds a flag; its automatic -h/--help flag every command gets on attach.
  Command& AddFlag(Flag flag);
  std::vector<Flag>& Flags() { return flags_; }
  const std::vector<Flag>& Flags() const { return flags_; }
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char shorthand);

  // Adopts `child`. A child without condition is attached at once; one with
  // a condition is attached when its condition, asked on first need, answers
  // yes (until then, and for ever after a no, it is neither listed nor found).
  Command* AddCommand(std::unique_ptr<Command> child);
  // Attached children in attachment order (asks pending conditions).
  std::vector<Command*> Commands() const;
  // Attached children in alphabetical order of their names (asks pending
  // conditions).
  std::vector<Command*> SortedCommands() const;
  // The attached child of that name. Conditions are asked only when no child
  // without condition has the name.
  Command* FindChild(std::string_view name) const;
  bool HasChildren() const;
  // Whether this command is attached to its parent: true without condition,
  // else its condition's answer (asked once).
  bool Attached() const;

  // Standard output and standard error of the running execution as byte
  // sinks (set on the root by Execute; the process's descriptors 1 and 2
  // otherwise). Every write goes out at once, unbuffered.
  logging::Writer& OutWriter() const;
  logging::Writer& ErrWriter() const;
  // The same sinks as streams, made on first use. A C++ stream sets up the
  // locale machinery when it is first built, which touches close to 1 MB of
  // library pages; the help and error paths write through the writers so
  // that only a body that wants a stream pays for it.
  std::ostream& Out() const;
  std::ostream& Err() const;
  // Root only; null restores the process's descriptors.
  void SetWriters(logging::Writer* out, logging::Writer* err);

  // Root only: the one pre-help check of the tree and the help command.
  void SetPreHelpCheck(PreHelpCheck check) { pre_help_check_ = std::move(check); }
  // Runs the root's pre-help check; Ok when none is installed.
  Result<> RunPreHelpCheck() const;
  void SetHelpCommand(Command* help) { help_command_ = help; }
  Command* HelpCommand() const { return help_command_; }

  // Adds the automatic -h/--help flag unless the command has one.
  void EnsureHelpFlag();
  // Set by flag parsing when -h/--help was given.
  bool help_requested = false;

 private:
  Command* parent_ = nullptr;
  mutable std::optional<bool> attached_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  struct WriterStream;
  logging::Writer* out_ = nullptr;
  logging::Writer* err_ = nullptr;
  mutable std::unique_ptr<WriterStream> out_stream_;
  mutable std::unique_ptr<WriterStream> err_stream_;
  PreHelpCheck pre_help_check_;
  Command* help_command_ = nullptr;
};

// Argument rule accepting exactly n positional arguments. Fewer: "missing
// required argument(s): ..."; more: "too many arguments: ...", both with the
// usage line and the example.
ArgsRule ExactArgs(int n);

}  // namespace korvel::cli
