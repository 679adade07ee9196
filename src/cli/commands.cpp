/*
 * Builds the whole command tree from a constant table. NewRootCommand turns each row into a
 * Command, lets AddFlags choose its option record and flags by command name, and takes the body
 * from the caller's map by that same name, with a body that only fails where the map has none.
 * Parsed flags land in the record owned by the command, where its body reads them later; three
 * flags of init write to process-wide variables instead. The help and completion commands are
 * added after the table's rows.
 */
#include "cli/commands.h"

#include <optional>

#include "cli/completion.h"
#include "cli/execute.h"
#include "cli/help.h"
#include "core/central_defaults.h"
#include "logging/writer.h"

namespace korvel::cli {

namespace {

constexpr const char* kDefaultConfigFile = "korvel.yaml";
constexpr const char* kConfigUsage = "Name of the configuration file. Allowed are .json, .yaml, and .toml formats.";

// Holds plain pointers to literals so that the table can be constexpr. A text that is absent must
// be "" and not null, because each one is assigned to a std::string.
struct Spec {
  // The first word is the key that AddFlags and the body map go by, so a rename here must be
  // repeated there and in kCommandNames.
  const char* use;
  const char* short_text;
  const char* long_text;
  const char* example;
  // A value of 0 or more becomes an ExactArgs rule: with 2, "korvel admin-register alice" is
  // refused before the body runs.
  int exact_args;  // -1: any number
  // Decides attachment. The words "(admin only)" in the texts are display only and have to be kept
  // in step by hand.
  bool admin_only;
};

// In registration order.
constexpr Spec kSpecs[] = {
    {"admin-idy [flags]", "Report the identity of the admin (admin only)", "", "korvel admin-idy", -1, true},
    {"admin-import <file-name> [flags]", "Import admin credentials from a token file", "",
     "korvel admin-import ./admin.token", 1, false},
    {"admin-refresh <subject> [flags]", "Refresh a known admin credential (admin only)", "",
     "korvel admin-refresh mpzg-0duu-abc1-def2-hkl4---alice", 1, true},
    {"admin-register <name> <email> [flags]", "Register a new admin credential with the given name (admin only)", "",
     "korvel admin-register alice alice@example.com", 2, true},
    {"admin-remove <subject> [flags]", "Remove a known admin credential (admin only)", "",
     "korvel admin-remove mpzg-0duu-abc1-def2-hkl4---alice", 1, true},
    {"app-refresh <subject>", "Refresh a known app credential (admin only)", "",
     "korvel app-refresh mpzg-0duu-abc1-def2-hkl4---my-app", 1, true},
    {"app-register <name>", "Register a new app credential with the given name (admin only)", "",
     "korvel app-register my-app", 1, true},
    {"app-remove <subject>", "Remove a known app credential (admin only)", "",
     "korvel app-remove mpzg-0duu-abc1-def2-hkl4---my-app", 1, true},
    {"control", "Act as a controller and send a job through Korvel Central to the local Korvel Agent", "", "", -1,
     false},
    {"idy [flags]", "Report the identity of the Korvel", "", "korvel idy", -1, false},
    {"init [flags]", "Initialize and create a default configuration", "", "korvel init", -1, false},
    {"marking-print", "Set or edit the marking-print configuration", "", "korvel marking-print", -1, false},
    {"present [flags]", "Report the presentation token of the Korvel", "", "korvel present", -1, false},
    {"remove [flags]", "Remove the Korvel identity from Korvel Central", "", "korvel remove", -1, false},
    {"run [flags]", "Start up and run Korvel",
     "The run command starts and runs Korvel. You can stop it by pressing Ctrl+C, or by issuing "
     "the korvel stop command from a different terminal on the same machine.",
     "korvel run -c config.yaml", -1, false},
    {"sbom [flags]", "Get the Software Bill of Materials (SBOM) of the Korvel",
     "The SBOM contains a list of all Open Source Software dependencies used in Korvel.", "korvel sbom", -1, false},
    {"stop", "Stop the Korvel",
     "The stop command sends a stop message to the Korvel that is running on the same machine.", "korvel stop", -1,
     false},
    {"update-config", "Set or edit the automatic update configuration", "", "korvel update-config", -1, false},
    {"version", "Get the software version of Korvel", "", "korvel version", -1, false},
};

// The closure owns its copy of the name because it outlives the loop that builds the tree. The
// failure comes only when the command is run, so its help and flags work as usual.
Body NotAvailable(std::string name) {
  return [name = std::move(name)](Command&, const std::vector<std::string>&) -> Result<> {
    return Failf("{}: not available in this build", name);
  };
}

// Gives the command its option record and binds the flags to its fields.
void AddFlags(Command& command) {
  const std::string name = command.Name();
  // The flag keeps the address of target, so target must be a field of the record already emplaced
  // in this command.
  auto config = [&command](std::string& target, const char* usage) {
    command.AddFlag(TextFlag(&target, "config", 'o', kDefaultConfigFile, usage));
  };
  if (name == "control") {
    // The record is emplaced before any flag is bound. A later emplace on the same command would
    // destroy it and leave the flags pointing at dead fields.
    auto& options = command.options.emplace<ControlOptions>();
    config(options.config_file, "Path to local Korvel Agent config");
    // TextFlag has no parameter for required, so the three mandatory flags are built as locals and
    // marked before they are added.
    Flag payload = TextFlag(&options.payload, "payload", 'p', "", "Path to a file to use as payload");
    payload.required = true;
    Flag job_name = TextFlag(&options.name, "name", 'n', "", "Job name");
    job_name.required = true;
    Flag type = TextFlag(&options.type, "type", 't', "", "Job type (e.g. marking-print)");
    type.required = true;
    command.AddFlag(std::move(payload)).AddFlag(std::move(job_name)).AddFlag(std::move(type));
    command.AddFlag(TextFlag(&options.content_type, "content-type", '\0', "", "Optional content-type of the payload"));
  } else if (name == "sbom") {
    auto& options = command.options.emplace<SbomOptions>();
    command.AddFlag(BoolFlag(&options.short_form, "short", 's', false,
                             "Make a short SBOM that will only include the names and the "
                             "license-id\xC2\xB4s of the components"));
  } else if (name == "init") {
    auto& options = command.options.emplace<InitOptions>();
    config(options.config_file, kConfigUsage);
    // The tab divides the usage text: the fish completion script shows only the part before it.
    command.AddFlag(TextFlag(&options.name, "name", 'n', "",
                             "Name of the Korvel to register at Korvel Central.\tIf not "
                             "provided, a random name will be generated."));
    // This flag and the next two bind to process-wide variables. TextFlag stores the default at
    // once, so building a second tree would overwrite values parsed through the first.
    command.AddFlag(TextFlag(&defaults::CentralAddress, "central", 'c', defaults::kCentralAddress,
                             "Hostname of the Korvel Central to register this Korvel at."));
    command.AddFlag(TextFlag(&defaults::CentralAPIProtocol, "apip", 'a', defaults::kCentralAPIProtocol,
                             "Protocol used to connect to the Central API."));
    command.AddFlag(TextFlag(&defaults::CentralMessageProtocol, "mssp", 'm', defaults::kCentralMessageProtocol,
                             "Protocol used to connect to the Central Message Broker."));
  } else if (name != "stop" && name != "update-config" && name != "version") {
    // Any name not singled out above lands here, so a new table row gets a --config flag unless it
    // is excluded by name.
    auto& options = command.options.emplace<ConfigFileOptions>();
    if (name == "run") {
      config(options.config_file,
             "Name of the configuration file for Korvel. Allowed are .json, .yaml, and .toml "
             "formats.");
    } else if (name == "marking-print") {
      config(options.config_file,
             "Name of the configuration file for Korvel or directory where the configuration "
             "file is located.");
    } else {
      config(options.config_file, kConfigUsage);
    }
  }
}

std::unique_ptr<Command> NewHelpCommand() {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_text = "Show help for a command";
  help->example = "korvel help run";
  help->run = [](Command& command, const std::vector<std::string>& args) -> Result<> {
    // The check comes before any output, so when it fails no help has been printed.
    if (auto check = command.RunPreHelpCheck(); !check) return check;
    if (args.empty()) {
      CustomHelpFormat(command, args);
      return Ok();
    }
    // The words are looked up from the root, not from the help command, so they read as if typed
    // directly after korvel.
    auto found = Find(command.Root(), args);
    // A failed lookup and a lookup without a command are treated alike. The message names the
    // first word only: "korvel help foo bar" reports foo. That word exists, since empty args
    // returned earlier.
    if (!found || found->command == nullptr) {
      // Not an error: the help request itself was served. A failed write
      // to standard error has nowhere left to be reported.
      (void)command.ErrWriter().Write("Unknown command: " + args[0] + "\n");
      return Ok();
    }
    CustomHelpFormat(*found->command, args);
    return Ok();
  };
  return help;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand(TreeSetup setup) {
  auto root = std::make_unique<Command>();
  root->use = "korvel [flags]";
  root->short_text = "The Korvel Agent to manage jobs for IoT devices";
  root->example = "korvel --config korvel.yaml";
  root->run = [](Command& command, const std::vector<std::string>&) -> Result<> {
    if (auto check = command.RunPreHelpCheck(); !check) return check;
    PrintHelp(command);
    return Ok();
  };
  root->SetPreHelpCheck(std::move(setup.pre_help_check));
  // Other commands get their help flag when they are attached to a parent; the root has none, so
  // it is added here.
  root->EnsureHelpFlag();

  // The seven admin-only commands share one answer: the condition may be
  // costly (it reads the configuration and the credential store), so it is
  // asked only when a command line needs the answer, at most once.
  Condition admin_condition;
  if (setup.admin_condition) {
    // Each admin command receives its own copy of the closure. The shared pointer makes all copies
    // use one cached answer; an optional captured by value would be cached, and asked for, once
    // per copy.
    auto answer = std::make_shared<std::optional<bool>>();
    admin_condition = [answer, ask = std::move(setup.admin_condition)] {
      // A no is stored as well: the optional then holds false and still has a value, so the
      // question is not repeated.
      if (!answer->has_value()) *answer = ask();
      return **answer;
    };
  } else {
    // This must be a condition that says no. An empty Condition means always attached and would
    // expose the admin commands.
    admin_condition = [] { return false; };
  }

  for (const Spec& spec : kSpecs) {
    auto command = std::make_unique<Command>();
    command->use = spec.use;
    command->short_text = spec.short_text;
    command->long_text = spec.long_text;
    command->example = spec.example;
    if (spec.exact_args >= 0) command->args = ExactArgs(spec.exact_args);
    if (spec.admin_only) command->condition = admin_condition;
    AddFlags(*command);
    std::string name = command->Name();
    auto body = setup.bodies.find(name);
    // A map entry holding an empty function counts as no body. Copied as it is, it would leave run
    // empty, which means a command that only shows its help.
    command->run = body != setup.bodies.end() && body->second ? body->second : NotAvailable(name);
    // The flags' pointers stay valid across this move, because only ownership passes on and the
    // Command itself stays at its address.
    root->AddCommand(std::move(command));
  }
  // AddCommand returns a plain pointer to the child it adopted; the root owns the help command and
  // merely remembers it here.
  root->SetHelpCommand(root->AddCommand(NewHelpCommand()));
  root->AddCommand(NewCompletionCommand());
  return root;
}

}  // namespace korvel::cli
