// Runs the korvel command tree in-process with captured standard streams.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/execute.h"
#include "cli/help.h"
#include "cli/wiring.h"
#include "core/central_defaults.h"
#include "core/colour.h"
#include "logging/testing.h"
#include "logging/writer.h"

namespace korvel::cli {
namespace {

// Holds what one in-process run leaves behind: the status Execute returned and the full text of
// both writers. The two streams stay apart so that a test can demand silence on one while it
// checks the other.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A test first edits setup_, then calls Run, because the tree is built from setup_ inside Run.
// Bodies made by Recorder write what they saw into the members below, which outlive the tree.
class CommandTreeTest : public ::testing::Test {
 protected:
  // The expected help texts are compared byte for byte, so colour is forced off whatever the
  // terminal or the environment would choose.
  void SetUp() override { OverrideColorForTesting(false); }
  // Passing nullopt leaves no forced value behind for code that runs after this test.
  void TearDown() override { OverrideColorForTesting(std::nullopt); }

  // Builds a fresh tree from setup_ (so the flag variables start at their
  // defaults) and runs args against it.
  Outcome Run(std::vector<std::string> args) {
    // The tree is a local of Run and is destroyed on return, so a body has to copy out anything
    // the test wants to look at later.
    auto root = NewRootCommand(setup_);
    logging::StringWriter out;
    logging::StringWriter err;
    // Both texts are read from the writers after Execute has returned, so output written on the
    // way out is included.
    int status = Execute(*root, args, out, err);
    return {status, out.Contents(), err.Contents()};
  }

  // Changes setup_ and nothing else, so it has to be called before Run or NewRootCommand builds
  // the tree that should contain the admin-only commands.
  void WithAdmin() {
    setup_.admin_condition = [] { return true; };
  }

  // A body that records its positional arguments and the variables it sees.
  Body Recorder(std::string name) {
    // The lambda keeps its own copy of name, since the parameter is gone by the time the body
    // runs. It also keeps a pointer to the fixture, which is valid because the lambda is stored in
    // setup_, a member of the same fixture.
    return [this, name](Command& command, const std::vector<std::string>& args) -> Result<> {
      called_ = name;
      got_args_ = args;
      got_config_ = ConfigFileOf(command.options);
      // The options are a variant, and get_if yields null for a command other than init. In that
      // case got_name_ keeps its earlier value.
      if (const auto* init = std::get_if<InitOptions>(&command.options)) got_name_ = init->name;
      command.Out() << name << " ran\n";
      return Ok();
    };
  }

  TreeSetup setup_;
  // The recorded values survive from one Run to the next within a test. A loop that reuses a
  // recorder must clear called_ or check the status first, or it may compare the values of the
  // previous row.
  std::string called_;
  std::vector<std::string> got_args_;
  std::string got_config_;
  std::string got_name_;
};

// The raw string starts with a newline and ends with a blank line, and both are part of the
// expected output. The name column is 14 wide: the longest listed name, marking-print, has 13
// characters plus one blank. For "run" that gives 3 letters, a blank, 9 dots and a blank, while
// admin-import leaves room for two blanks and no dot.
constexpr const char* kRootHelp = R"(
korvel [flags]
The Korvel Agent to manage jobs for IoT devices

Example:
korvel --config korvel.yaml

Commands:
admin-import  Import admin credentials from a token file
control ..... Act as a controller and send a job through Korvel Central to the local Korvel Agent
help ........ Show help for a command
idy ......... Report the identity of the Korvel
init ........ Initialize and create a default configuration
marking-print Set or edit the marking-print configuration
present ..... Report the presentation token of the Korvel
remove ...... Remove the Korvel identity from Korvel Central
run ......... Start up and run Korvel
sbom ........ Get the Software Bill of Materials (SBOM) of the Korvel
stop ........ Stop the Korvel
update-config Set or edit the automatic update configuration
version ..... Get the software version of Korvel

)";

TEST_F(CommandTreeTest, RootHelpListsAttachedCommandsWithDotLeaders) {
  // The empty string stands for a command line without arguments, which has to print the same text
  // as the two help flags.
  for (const char* flag : {"", "--help", "-h"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> args;
    // The marker must not reach Execute: an empty word would be a positional argument, not an
    // empty command line.
    if (*flag != '\0') args.emplace_back(flag);
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kRootHelp);
    EXPECT_EQ(o.err, "");
  }
}

// The admin-only names widen the list: admin-register has 14 characters, so the column grows from
// 14 to 15 and the other rows must be padded anew.
TEST_F(CommandTreeTest, AdminCommandsJoinTheListWhenTheConditionAnswersYes) {
  WithAdmin();
  Outcome o = Run({});
  ASSERT_EQ(o.status, 0);
  // The longest name is followed by exactly one blank; "run" gets ten dots.
  EXPECT_NE(o.out.find("\nadmin-register Register a new admin credential with the given name "
                       "(admin only)\n"),
            std::string::npos);
  // The sum is 3 letters, a blank, 10 dots and a blank, 15 in all, one dot more than in kRootHelp.
  EXPECT_NE(o.out.find("\nrun .......... Start up and run Korvel\n"), std::string::npos);
  EXPECT_NE(o.out.find("\nadmin-idy .... Report the identity of the admin (admin only)\n"), std::string::npos);
  EXPECT_NE(o.out.find("\napp-remove ... Remove a known app credential (admin only)\n"), std::string::npos);
  // The completion command is hidden and has to stay out of the list even when the admin-only
  // commands are shown.
  EXPECT_EQ(o.out.find("completion"), std::string::npos);
}

// The condition reads the configuration and the keyring: only a command line
// whose outcome depends on its answer asks it, and then once for all seven
// admin-only commands.
TEST_F(CommandTreeTest, AdminConditionIsAskedOnceAndOnlyWhenTheOutcomeDependsOnIt) {
  int asked = 0;
  // The counter is captured by reference and lives in the test, so it survives the tree of each
  // run. The answer is no, which makes the rows for admin-idy and app-remove end as unknown
  // commands, yet the question must still have been asked.
  setup_.admin_condition = [&asked] {
    ++asked;
    return false;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_asked;
  };
  // In the first six rows the word names an ordinary command, so the answer could not change the
  // result. The other six either list commands, search them for suggestions, or name an admin-only
  // command.
  const Case cases[] = {
      {"version", {"version"}, 0},
      {"run with flags and words", {"run", "-o", "a.yaml", "extra"}, 0},
      {"stop", {"stop"}, 0},
      {"sbom", {"sbom", "--short"}, 0},
      {"help flag of a command", {"run", "--help"}, 0},
      {"help of a command", {"help", "init"}, 0},
      {"root help lists the commands", {}, 1},
      {"root help flag", {"--help"}, 1},
      {"admin-only command name", {"admin-idy"}, 1},
      {"help of an admin-only command", {"help", "app-remove"}, 1},
      {"unknown word: suggestions", {"verison"}, 1},
      {"completion lists the commands", {"completion", "bash"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected count is per run, so it starts from zero in each row.
    asked = 0;
    // The outcome is dropped on purpose of the count: without supplied bodies, rows such as
    // version end with an error, which has no bearing on how often the condition was asked.
    Run(c.args);
    EXPECT_EQ(asked, c.want_asked);
  }
}

// Without a word, help describes itself and does not fall back to the root list. Its usage line
// gets no "[flags]" and there is no flag section.
TEST_F(CommandTreeTest, HelpCommandShowsItsOwnHelp) {
  Outcome o = Run({"help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "\nhelp [command]\nShow help for a command\n\nExample:\nkorvel help run\n\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(CommandTreeTest, HelpRunShowsTheRunHelp) {
  const std::string want = R"(
run [flags]
Start up and run Korvel

Example:
korvel run -c config.yaml

The run command starts and runs Korvel. You can stop it by
pressing Ctrl+C, or by issuing the korvel stop command from a
different terminal on the same machine.

Flags:

--config, -o (Default: korvel.yaml)
Name of the configuration file for Korvel. Allowed are .json,
.yaml, and .toml formats.

)";
  // All four spellings must give the same text. The last one shows that help looks at its first
  // word and ignores the rest.
  for (auto args :
       {std::vector<std::string>{"help", "run"}, {"run", "--help"}, {"run", "-h"}, {"help", "run", "extra"}}) {
    // No row is empty, so back() is valid here. It labels a failure with the last word of the
    // command line.
    SCOPED_TRACE(args.back());
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
  }
}

// Asking for help on an unknown word exits with zero and prints without the "Error: " prefix,
// whereas running an unknown word exits with one. The name app-register belongs to an admin-only
// command, and with no admin condition set it has to look exactly like a word that does not exist.
TEST_F(CommandTreeTest, HelpForUnknownCommandWritesToStandardErrorAndSucceeds) {
  for (const char* word : {"nosuch", "app-register"}) {
    SCOPED_TRACE(word);
    Outcome o = Run({"help", word});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("Unknown command: ") + word + "\n");
  }
}

TEST_F(CommandTreeTest, InitHelpShowsTabTextAndNoEmptyDefault) {
  // Flags are listed by long name in alphabetical order, each with its default in parentheses. The
  // default of --name is empty, so its parentheses are left out altogether. The tab inside its
  // description must come through unchanged.
  const std::string want =
      "\n"
      "init [flags]\n"
      "Initialize and create a default configuration\n"
      "\n"
      "Example:\n"
      "korvel init\n"
      "\n"
      "Flags:\n"
      "\n"
      "--apip, -a (Default: https)\n"
      "Protocol used to connect to the Central API.\n"
      "\n"
      "--central, -c (Default: central.korvel.io)\n"
      "Hostname of the Korvel Central to register this Korvel at.\n"
      "\n"
      "--config, -o (Default: korvel.yaml)\n"
      "Name of the configuration file. Allowed are .json, .yaml, and\n"
      ".toml formats.\n"
      "\n"
      "--mssp, -m (Default: wss)\n"
      "Protocol used to connect to the Central Message Broker.\n"
      "\n"
      "--name, -n\n"
      "Name of the Korvel to register at Korvel Central.\tIf not\n"
      "provided, a random name will be generated.\n"
      "\n";
  Outcome o = Run({"init", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, want);
}

TEST_F(CommandTreeTest, SbomHelpShowsFalseDefaultAndAcuteAccent) {
  // A boolean default of false is printed, unlike an empty text default. The bytes C2 B4 are the
  // UTF-8 form of the acute accent; the escape ends before the "s" because that is not a
  // hexadecimal digit.
  const std::string want =
      "\n"
      "sbom [flags]\n"
      "Get the Software Bill of Materials (SBOM) of the Korvel\n"
      "\n"
      "Example:\n"
      "korvel sbom\n"
      "\n"
      "The SBOM contains a list of all Open Source Software dependencies\n"
      "used in Korvel.\n"
      "\n"
      "Flags:\n"
      "\n"
      "--short, -s (Default: false)\n"
      "Make a short SBOM that will only include the names and the\n"
      "license-id\xC2\xB4s of the components\n"
      "\n";
  Outcome o = Run({"sbom", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, want);
}

TEST_F(CommandTreeTest, ControlHelpWrapsShortTextAndListsRequiredFlags) {
  // The first line of the short text has 64 characters, and adding "local" would make it 70, so it
  // wraps there. This command has no example, so that section is missing. A flag without a
  // shorthand, such as --content-type, shows its long name alone.
  const std::string want =
      "\n"
      "control\n"
      "Act as a controller and send a job through Korvel Central to the\n"
      "local Korvel Agent\n"
      "\n"
      "Flags:\n"
      "\n"
      "--config, -o (Default: korvel.yaml)\n"
      "Path to local Korvel Agent config\n"
      "\n"
      "--content-type\n"
      "Optional content-type of the payload\n"
      "\n"
      "--name, -n\n"
      "Job name\n"
      "\n"
      "--payload, -p\n"
      "Path to a file to use as payload\n"
      "\n"
      "--type, -t\n"
      "Job type (e.g. marking-print)\n"
      "\n";
  // Help wins over the missing required flags.
  Outcome o = Run({"help", "control"});
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(Run({"control", "-h"}).out, want);
}

// Each row must exit with one, leave standard output empty and match standard error in full, so a
// second message or a lost newline fails the row.
TEST_F(CommandTreeTest, FailuresPrintOneErrorAndExitOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Decides whether the admin-only commands are attached for this row. The same app-register
    // line is an unknown command without them and an argument error with them.
    bool admin;
    std::string want_err;
  };
  // Suggestions tolerate small slips: "rnu" is two letters away from run, and "sto" reaches sbom
  // by one replacement and one insertion. The results come in name order, so sbom precedes the
  // closer stop. "marking" is six characters short of marking-print and is found as its beginning.
  // In the group -sx the s is consumed first, which is why the message speaks of -x. The last two
  // rows reach the placeholder body, so everything before it has passed.
  const Case cases[] = {
      {"missing argument",
       {"admin-import"},
       false,
       "Error: missing required argument(s): expected 1, got 0\n\n"
       "Usage: korvel admin-import <file-name> [flags]\n"
       "Example: korvel admin-import ./admin.token\n\n"},
      {"admin command while no admin",
       {"app-register", "a", "b"},
       false,
       "Error: unknown command \"app-register\" for \"korvel\"\n"},
      {"too many arguments",
       {"app-register", "a", "b"},
       true,
       "Error: too many arguments: expected 1, got 2\n\n"
       "Usage: korvel app-register <name> [flags]\n"
       "Example: korvel app-register my-app\n\n"},
      {"two arguments expected",
       {"admin-register", "alice"},
       true,
       "Error: missing required argument(s): expected 2, got 1\n\n"
       "Usage: korvel admin-register <name> <email> [flags]\n"
       "Example: korvel admin-register alice alice@example.com\n\n"},
      {"unknown command without suggestion", {"bogus"}, false, "Error: unknown command \"bogus\" for \"korvel\"\n"},
      {"unknown command with suggestion",
       {"rnu"},
       false,
       "Error: unknown command \"rnu\" for \"korvel\"\n\nDid you mean this?\n\trun\n\n"},
      {"suggestion by prefix",
       {"marking"},
       false,
       "Error: unknown command \"marking\" for \"korvel\"\n\nDid you mean this?\n"
       "\tmarking-print\n\n"},
      {"several suggestions",
       {"sto"},
       false,
       "Error: unknown command \"sto\" for \"korvel\"\n\nDid you mean this?\n\tsbom\n\tstop\n\n"},
      {"suggestions ignore case",
       {"VERSON"},
       false,
       "Error: unknown command \"VERSON\" for \"korvel\"\n\nDid you mean this?\n\tversion\n\n"},
      {"unknown word quoted", {"a\"b\tc"}, false, "Error: unknown command \"a\\\"b\\tc\" for \"korvel\"\n"},
      {"unknown command wins over help",
       {"bogus", "--help"},
       false,
       "Error: unknown command \"bogus\" for \"korvel\"\n"},
      {"unknown long flag", {"run", "--bogus"}, false, "Error: unknown flag: --bogus\n"},
      {"unknown flag on root", {"--bogus"}, false, "Error: unknown flag: --bogus\n"},
      {"unknown flag beats help", {"run", "--bogus", "-h"}, false, "Error: unknown flag: --bogus\n"},
      {"unknown shorthand", {"run", "-x"}, false, "Error: unknown shorthand flag: 'x' in -x\n"},
      {"unknown shorthand in a group", {"sbom", "-sx"}, false, "Error: unknown shorthand flag: 'x' in -x\n"},
      {"missing long flag value", {"run", "--config"}, false, "Error: flag needs an argument: --config\n"},
      {"missing short flag value", {"run", "-o"}, false, "Error: flag needs an argument: 'o' in -o\n"},
      {"bad boolean value",
       {"sbom", "--short=maybe"},
       false,
       "Error: invalid argument \"maybe\" for \"-s, --short\" flag: parsing \"maybe\": "
       "invalid syntax\n"},
      {"bad flag syntax", {"run", "---config"}, false, "Error: bad flag syntax: ---config\n"},
      {"missing required flags",
       {"control"},
       false,
       "Error: required flag(s) \"name\", \"payload\", \"type\" not set\n"},
      {"some required flags missing",
       {"control", "-p", "job.xml"},
       false,
       "Error: required flag(s) \"name\", \"type\" not set\n"},
      {"body not yet built",
       {"control", "-p", "job.xml", "-n", "job", "-t", "marking-print"},
       false,
       "Error: control: not available in this build\n"},
      {"version not yet built", {"version"}, false, "Error: version: not available in this build\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the admin condition of one row would stay in force for the rows after it.
    setup_ = {};
    if (c.admin) WithAdmin();
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1);
    // Error text must not mix into standard output, where a pipeline would take it for data.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.want_err);
  }
}

// Builds the tree directly instead of through Run, because the command objects themselves are
// inspected and must stay alive.
TEST_F(CommandTreeTest, EveryCommandExistsWithItsBodyPlaceholder) {
  WithAdmin();
  auto root = NewRootCommand(setup_);
  for (std::string_view name : kCommandNames) {
    SCOPED_TRACE(name);
    Command* command = root->FindChild(name);
    // A fatal check, since the next lines dereference the pointer.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Name(), name);
    EXPECT_FALSE(command->short_text.empty());
  }
  // FindChild has to find the command although it is hidden: hiding affects the listing, not the
  // lookup.
  Command* completion = root->FindChild("completion");
  ASSERT_NE(completion, nullptr);
  EXPECT_TRUE(completion->hidden);
}

// Bodies are attached by name, so a misspelt key would belong to no command. The setup is
// inspected here without running a body, which keeps the test free of their effects.
TEST_F(CommandTreeTest, ProductionWiringNamesOnlyExistingCommands) {
  TreeSetup production = DefaultTreeSetup();
  for (const auto& [name, body] : production.bodies) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(std::begin(kCommandNames), std::end(kCommandNames), name), std::end(kCommandNames));
    // An entry whose function is empty converts to false; there would be nothing to call for that
    // command.
    EXPECT_TRUE(static_cast<bool>(body));
  }
}

TEST_F(CommandTreeTest, SuppliedBodyReplacesThePlaceholder) {
  // The key is the command name. The words after version are accepted and handed to the body as
  // positional arguments, not refused as surplus.
  setup_.bodies["version"] = Recorder("version");
  Outcome o = Run({"version", "extra", "words"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "version ran\n");
  EXPECT_EQ(called_, "version");
  EXPECT_EQ(got_args_, (std::vector<std::string>{"extra", "words"}));
}

TEST_F(CommandTreeTest, BodyErrorBecomesTheExitStatus) {
  setup_.bodies["stop"] = [](Command&, const std::vector<std::string>&) -> Result<> {
    // FailWrap puts the outer text in front of the inner one with a colon between them. Execute
    // then adds "Error: " and the newline, which gives "Error: outer: inner".
    return FailWrap(Error("inner"), "outer");
  };
  Outcome o = Run({"stop"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: outer: inner\n");
}

TEST_F(CommandTreeTest, ThrowingBodyEndsLikeAnError) {
  setup_.bodies["stop"] = [](Command&, const std::vector<std::string>&) -> Result<> {
    // The exception must not escape Execute, or it would end the process in place of a normal
    // exit. Its what() text follows the fixed words "unexpected failure: ".
    throw std::runtime_error("surprise");
  };
  Outcome o = Run({"stop"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: unexpected failure: surprise\n");
}

TEST_F(CommandTreeTest, FlagFormsSetTheSharedConfigVariable) {
  setup_.bodies["run"] = Recorder("run");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_config;
    std::vector<std::string> want_args;
  };
  // The value can follow as the next word, after an equals sign, or directly behind the shorthand;
  // in -o=a.yaml the equals sign is not part of it. An explicit empty value stays empty and does
  // not bring back the default. With the flag ahead of the command, the parser must know that
  // --config takes a value, or a.yaml would be read as the command name. The double dash itself is
  // dropped, and the words behind it arrive untouched.
  const Case cases[] = {
      {"default", {"run"}, "korvel.yaml", {}},
      {"long separate", {"run", "--config", "a.yaml"}, "a.yaml", {}},
      {"long with equals", {"run", "--config=a.yaml"}, "a.yaml", {}},
      {"long with empty value", {"run", "--config="}, "", {}},
      {"short separate", {"run", "-o", "a.yaml"}, "a.yaml", {}},
      {"short attached", {"run", "-oa.yaml"}, "a.yaml", {}},
      {"short with equals", {"run", "-o=a.yaml"}, "a.yaml", {}},
      {"last one wins", {"run", "-o", "a", "--config", "b"}, "b", {}},
      {"value may start with a dash", {"run", "--config", "-x"}, "-x", {}},
      {"flag before the command", {"--config", "a.yaml", "run"}, "a.yaml", {}},
      {"positionals around flags", {"run", "p1", "-o", "a", "p2"}, "a", {"p1", "p2"}},
      {"double dash ends flags", {"run", "--", "--bogus", "-o"}, "korvel.yaml", {"--bogus", "-o"}},
      {"single dash is positional", {"run", "-"}, "korvel.yaml", {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a run which does not reach the body cannot pass with the name recorded in
    // the row before.
    called_.clear();
    Outcome o = Run(c.args);
    // Fatal, because after a failed run the got_ members would still hold the values of an earlier
    // row.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(called_, "run");
    EXPECT_EQ(got_config_, c.want_config);
    EXPECT_EQ(got_args_, c.want_args);
  }
}

TEST_F(CommandTreeTest, BooleanAndControlFlagsReachTheirVariables) {
  bool seen_short = false;
  setup_.bodies["sbom"] = [&](Command& command, const std::vector<std::string>&) -> Result<> {
    // Copied into a local of the test, since the command and its options are gone once Run
    // returns.
    seen_short = command.Options<SbomOptions>().short_form;
    return Ok();
  };
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // A boolean flag stands for true on its own, so an explicit value has to be joined with an
  // equals sign. The value 1 is accepted as true.
  const Case cases[] = {{{"sbom"}, false},
                        {{"sbom", "-s"}, true},
                        {{"sbom", "--short"}, true},
                        {{"sbom", "--short=false"}, false},
                        {{"sbom", "-s=false"}, false},
                        {{"sbom", "--short=1"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ(Run(c.args).status, 0);
    EXPECT_EQ(seen_short, c.want);
  }

  std::vector<std::string> seen;
  setup_.bodies["control"] = [&](Command& command, const std::vector<std::string>&) -> Result<> {
    const auto& o = command.Options<ControlOptions>();
    // The order here must match the expected list below. Five different values are used, so two
    // flags bound to each other's variables would show up.
    seen = {o.payload, o.name, o.type, o.content_type, o.config_file};
    return Ok();
  };
  // Mixes the attached, separate and equals forms in one line. The three required flags, payload,
  // name and type, are all present; without them the body would not be called.
  ASSERT_EQ(Run({"control", "-pjob.xml", "--name", "n1", "-t", "marking-print", "--content-type=application/xml", "-o",
                 "c.yaml"})
                .status,
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"job.xml", "n1", "marking-print", "application/xml", "c.yaml"}));
}

// The name lands in the options of the command, but the three central flags write to process-wide
// variables in defaults. These outlive the tree, which is why they can still be read after Run.
TEST_F(CommandTreeTest, InitFlagsReplaceTheCentralDefaults) {
  setup_.bodies["init"] = Recorder("init");
  ASSERT_EQ(Run({"init", "-n", "k1", "--central", "central.test", "-a", "http", "-m", "ws"}).status, 0);
  EXPECT_EQ(got_name_, "k1");
  EXPECT_EQ(defaults::CentralAddress, "central.test");
  EXPECT_EQ(defaults::CentralAPIProtocol, "http");
  EXPECT_EQ(defaults::CentralMessageProtocol, "ws");
  // A new tree starts from the built-in values again.
  NewRootCommand({});
  // Merely building a tree has put the variables back, without running a command. Otherwise the
  // values set above would leak into the next command line in the same process.
  EXPECT_EQ(defaults::CentralAddress, defaults::kCentralAddress);
  EXPECT_EQ(defaults::CentralAPIProtocol, "https");
  EXPECT_EQ(defaults::CentralMessageProtocol, "wss");
}

TEST_F(CommandTreeTest, PreHelpCheckGuardsRootAndHelpButNotTheHelpFlag) {
  int checks = 0;
  // The check fails on purpose and counts its calls, so the test can tell a skipped check from one
  // whose failure was ignored.
  setup_.pre_help_check = [&checks]() -> Result<> {
    ++checks;
    return Fail("token of subject x does not match");
  };
  // These three forms are guarded: a failing check prevents the help text and becomes the error of
  // the run.
  for (auto args : {std::vector<std::string>{}, {"help"}, {"help", "run"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: token of subject x does not match\n");
  }
  EXPECT_EQ(checks, 3);
  Outcome flag = Run({"--help"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, kRootHelp);
  // The count is still three from the loop above, so --help did not consult the check at all.
  EXPECT_EQ(checks, 3);

  setup_.pre_help_check = [&checks]() -> Result<> {
    ++checks;
    return Ok();
  };
  // A check that succeeds adds nothing to the output: the root help is the same as without one.
  EXPECT_EQ(Run({}).out, kRootHelp);
}

TEST_F(CommandTreeTest, ColourOnlyWhenEnabled) {
  OverrideColorForTesting(true);
  Outcome coloured = Run({"help", "sbom"});
  // A match at position 0 means that the output begins with the coloured usage line. Code 36 is
  // cyan, code 33 yellow, and 0 resets.
  EXPECT_EQ(coloured.out.find("\n\x1b[36msbom [flags]\x1b[0m\n"), 0u);
  EXPECT_NE(coloured.out.find("Example:\n\x1b[33mkorvel sbom\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.out.find("\n\x1b[36m--short\x1b[0m, \x1b[36m-s\x1b[0m (Default: "
                              "\x1b[36mfalse\x1b[0m)\n"),
            std::string::npos);
  Outcome root = Run({});
  // The dots and the blank behind them lie inside the coloured span; the reset comes just before
  // the description.
  EXPECT_NE(root.out.find("\n\x1b[36mrun ......... \x1b[0mStart up and run Korvel\n"), std::string::npos);

  OverrideColorForTesting(false);
  // Looking for the bare escape character covers every colour sequence at once.
  EXPECT_EQ(Run({"help", "sbom"}).out.find('\x1b'), std::string::npos);
  EXPECT_EQ(Run({}).out.find('\x1b'), std::string::npos);
}

TEST_F(CommandTreeTest, HiddenCompletionCommandWritesScripts) {
  Outcome bash = Run({"completion", "bash"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_NE(bash.out.find("complete -o default -F _korvel_complete korvel"), std::string::npos);
  // The words are the flags of init, long form before shorthand, with the help flags at the end.
  // The order differs from the alphabetical one in the help text.
  EXPECT_NE(bash.out.find("    init) words='--config -o --name -n --central -c --apip -a --mssp "
                          "-m --help -h' ;;"),
            std::string::npos);
  Outcome fish = Run({"completion", "fish"});
  EXPECT_NE(fish.out.find("complete -c korvel -f -n __fish_use_subcommand -a run -d 'Start up "
                          "and run Korvel'"),
            std::string::npos);
  // With start position 0, rfind can match at the beginning and nowhere else. The zsh completion
  // system recognises a script by this tag on its first line.
  EXPECT_EQ(Run({"completion", "zsh"}).out.rfind("#compdef korvel\n", 0), 0u);
  // Without a shell it explains itself.
  EXPECT_NE(Run({"completion"}).out.find("Commands:\nbash "), std::string::npos);
}

// Standard output that refuses every write (a closed pipe, a full disk).
class FailingWriter final : public logging::Writer {
 public:
  // The log record must later carry exactly this text as its error attribute.
  Result<> Write(std::string_view) override { return Fail("write /dev/stdout: broken pipe"); }
};

// When the help text cannot be written, the run still exits with zero and standard error stays
// empty; one log record is the trace that remains.
TEST_F(CommandTreeTest, HelpWriteFailureIsLoggedNotReturned) {
  auto capture = logging::testing::CapturingHandler::Create();
  // Has to be in place before Execute, which logs through the process default logger.
  logging::testing::ScopedDefaultLogger scoped(capture->NewLogger());
  auto root = NewRootCommand({});
  FailingWriter out;
  logging::StringWriter err;
  EXPECT_EQ(Execute(*root, {"help", "run"}, out, err), 0);
  EXPECT_EQ(err.Contents(), "");
  auto records = capture->Records();
  // Fatal, because records[0] is read next and must exist.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kError);
  EXPECT_EQ(records[0].message, "Failure formatting help");
  EXPECT_EQ(records[0].Text("error"), "write /dev/stdout: broken pipe");
}

TEST(ExactArgsTest, AcceptsExactlyN) {
  // The command stands alone without a parent, so its usage line starts with "solo" and not with
  // "korvel".
  Command command;
  command.use = "solo <a>";
  command.example = "korvel solo x";
  ArgsRule rule = ExactArgs(1);
  EXPECT_TRUE(rule(command, {"x"}).has_value());
  // The rule's text ends with one newline. In the failure table above the same kind of message
  // ends with two, the second being added when the error is printed.
  EXPECT_EQ(rule(command, {}).error().Text(),
            "missing required argument(s): expected 1, got 0\n\nUsage: solo <a> [flags]\n"
            "Example: korvel solo x\n");
  EXPECT_EQ(rule(command, {"x", "y", "z"}).error().Text(),
            "too many arguments: expected 1, got 3\n\nUsage: solo <a> [flags]\n"
            "Example: korvel solo x\n");
  // "[flags]" is appended to the usage line when it is missing. Here it is already there and must
  // not appear twice.
  command.use = "solo [flags] <a>";
  EXPECT_EQ(command.UseLine(), "solo [flags] <a>");
}

TEST(PadWithLeadersTest, PadsWithBlankDotsAndBlank) {
  EXPECT_EQ(PadWithLeaders("run", 15), "run .......... ");
  EXPECT_EQ(PadWithLeaders("admin-register", 15), "admin-register ");
  // The 13 letters leave two places, which are both needed for the blanks around the dots, so no
  // dot fits.
  EXPECT_EQ(PadWithLeaders("update-config", 15), "update-config  ");
  // A name longer than the width comes back whole, neither cut nor followed by a blank.
  EXPECT_EQ(PadWithLeaders("toolong", 3), "toolong");
}

TEST(QuoteTest, EscapesLikeTheParserMessages) {
  EXPECT_EQ(Quote("korvel"), "\"korvel\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Newline and tab have short escapes; other control characters become \x with two hexadecimal
  // digits.
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  // Valid UTF-8 passes through unchanged, while in the next check a lead byte without its
  // continuation is escaped by its value.
  EXPECT_EQ(Quote("gr\xC3\xBC\xC3\x9F"), "\"gr\xC3\xBC\xC3\x9F\"");
  EXPECT_EQ(Quote("bad\xC3"), "\"bad\\xc3\"");
}

TEST(CommandOutputTest, StreamAndWriterOutputKeepTheirOrder) {
  Command command;
  command.use = "run";
  logging::StringWriter out;
  logging::StringWriter err;
  // The command keeps pointers to both writers, so they must live as long as it is used.
  command.SetWriters(&out, &err);
  ASSERT_TRUE(command.OutWriter().Write("banner\n").has_value());
  // Out() and OutWriter() end in the same text. Anything buffered by the stream has to be passed
  // on in time, or lines written by the two routes would change places.
  command.Out() << "stream " << 42 << '\n';
  ASSERT_TRUE(GoodBye(command, Ok()).has_value());
  // GoodBye returns success even when it is handed a failure, and the two calls together leave a
  // single "Bye" line.
  ASSERT_TRUE(GoodBye(command, Fail("x")).has_value());
  command.Err() << "warning\n";
  EXPECT_EQ(out.Contents(), "banner\nstream 42\nBye \xF0\x9F\x91\x8B\n");
  EXPECT_EQ(err.Contents(), "warning\n");
}

}  // namespace
}  // namespace korvel::cli
