// The `korvel` command tree: every command with its texts, flags and argument
// rule, the help command and the hidden completion command, plus the
// process-wide variables the flags write into. Command bodies come from other
// modules through TreeSetup::bodies (see wiring.h); a command without one
// fails with "<command>: not available in this build".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace korvel::cli {

// Set by flag parsing, read by the command bodies. All commands that have a
// --config flag share configFile.
extern std::string configFile;
extern std::string korvelName;
extern std::string controlPayload;
extern std::string controlName;
extern std::string controlType;
extern std::string controlContentType;
// `sbom --short` (the name `short` is taken by the language).
extern bool sbomShort;

// What the layers above the command tree plug into it before it is built.
struct TreeSetup {
  // Attachment condition of the admin-only commands; empty: they are not
  // attached. Asked at most once per tree.
  Condition admin_condition;
  // Run by the root and the help command before they show help.
  PreHelpCheck pre_help_check;
  // Command bodies by command name.
  std::map<std::string, Body, std::less<>> bodies;
};

// Builds the tree: attaches the commands in their registration order,
// skipping those whose condition answers no, and resets the flag variables
// to their defaults.
std::unique_ptr<Command> NewRootCommand(TreeSetup setup);

// Names of the commands whose bodies other modules supply, in registration
// order.
inline constexpr std::string_view kCommandNames[] = {
    "admin-idy",  "admin-import", "admin-refresh", "admin-register", "admin-remove",  "app-refresh", "app-register",
    "app-remove", "control",      "idy",           "init",           "marking-print", "present",     "remove",
    "run",        "sbom",         "stop",          "update-config",  "version"};

}  // namespace korvel::cli
