// The `korvel` command tree: every command with its texts, flags, option
// record (options.h) and argument rule, the help command and the hidden
// completion command. Command bodies come from other modules through
// TreeSetup::bodies (see wiring.h) and read their flags from
// Command::Options; a command without a body fails with "<command>: not
// available in this build".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace korvel::cli {

// What the layers above the command tree plug into it before it is built.
struct TreeSetup {
  // Attachment condition of the admin-only commands; empty: they are not
  // attached. Asked at most once per tree, and only by a command line whose
  // outcome depends on it (see Condition in command.h).
  Condition admin_condition;
  // Run by the root and the help command before they show help.
  PreHelpCheck pre_help_check;
  // Command bodies by command name.
  std::map<std::string, Body, std::less<>> bodies;
};

// Builds the tree: adds the commands in their registration order, each with
// its option record at the flags' defaults; the admin-only ones carry the
// admin condition. Resets the process-wide central defaults that init's
// flags write into.
std::unique_ptr<Command> NewRootCommand(TreeSetup setup);

// Names of the commands whose bodies other modules supply, in registration
// order.
inline constexpr std::string_view kCommandNames[] = {
    "admin-idy",  "admin-import", "admin-refresh", "admin-register", "admin-remove",  "app-refresh", "app-register",
    "app-remove", "control",      "idy",           "init",           "marking-print", "present",     "remove",
    "run",        "sbom",         "stop",          "update-config",  "version"};

}  // namespace korvel::cli
