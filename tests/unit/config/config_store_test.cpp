/*
 * Exercises the configuration store on real files in a temporary directory, from naming a file to
 * loading, changing and saving it. The fixture points KORVEL_CONFIG_DIR at that directory, and
 * each store is created with a logger factory that receives the logger settings when a file is
 * loaded. Loading also replaces the process default logger, and new configurations take their
 * central address and protocols from process-wide variables, so the fixture saves and restores
 * both. Many tests compare the directory before and after, because a refused or failed operation
 * must not change it.
 */
#include "config/local_file_config_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include "config/config_files.h"
#include "core/central_defaults.h"
#include "logging/logger_config.h"
#include "logging/logger_factory.h"

namespace korvel::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;
using logging::LoggerConfig;
using logging::NamedLogger;

using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// The entries of a directory with their contents, to show that nothing was
// written.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // The map sorts by name, so two snapshots are equal whatever order the directory is listed in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Anything that is not a regular file is recorded as "<dir>" without being opened. That
    // matters for the named pipe and the link to /dev/zero used further down: reading the first
    // would block and reading the second would not end.
    entries[entry.path().filename().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "<dir>";
  }
  return entries;
}

// A configuration directory and a log directory of its own for each test;
// the process default logger and the central defaults are restored after.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root, dir_ would become the relative path "etc" and the tests would write into
    // the working directory.
    ASSERT_FALSE(root_.path().empty());
    // This is just a path; the directory is not created here. Tests rely on that when they check
    // that a refused call has not created it.
    dir_ = root_ / "etc";
    ::setenv("KORVEL_CONFIG_DIR", dir_.c_str(), 1);
    // A successful Load installs a new default logger for the whole process, so the present one is
    // kept for TearDown.
    saved_logger_ = logging::Default();
    // TearDown reads these by position: address, API protocol, message protocol.
    saved_central_ = {defaults::CentralAddress, defaults::CentralAPIProtocol, defaults::CentralMessageProtocol};
  }
  void TearDown() override {
    logging::SetDefault(saved_logger_);
    defaults::CentralAddress = saved_central_[0];
    defaults::CentralAPIProtocol = saved_central_[1];
    defaults::CentralMessageProtocol = saved_central_[2];
    ::unsetenv("KORVEL_CONFIG_DIR");
  }

  std::shared_ptr<logging::LoggerFactoryAdapter> Factory() {
    // The logs go to a sibling of the configuration directory, so log files do not show up in
    // snapshots of dir_. Each call makes a new factory; a test that wants to see the loaded
    // loggers has to keep the pointer.
    return std::make_shared<logging::LoggerFactoryAdapter>(
        logging::LoggerFactoryOptions{.log_dir = (root_ / "log").string(), .color_enabled = [] { return false; }});
  }

  std::unique_ptr<LocalFileConfigStore> Store(std::string_view name,
                                              std::shared_ptr<logging::LoggerFactory> factory = nullptr) {
    // A null factory is replaced by a fresh one, so the refusal of a missing factory has to be
    // tested by calling NewLocalFileConfigStore directly.
    auto store = NewLocalFileConfigStore(name, factory ? factory : Factory());
    if (!store) {
      // The fatal assertions of GoogleTest need a function returning void, so the failure is
      // recorded here and the caller gets a null pointer.
      ADD_FAILURE() << store.error().Text();
      return nullptr;
    }
    return std::move(*store);
  }

  void WriteConfig(const std::string& name, const std::string& text) {
    // SetUp leaves the directory out, so it is made on the first write.
    fs::create_directories(dir_);
    WriteFile(dir_ / name, text);
  }

  TempDir root_{"korvel-config"};
  fs::path dir_;
  logging::Logger saved_logger_;
  std::vector<std::string> saved_central_;
};

std::vector<LoggerConfig> DefaultLoggersWithNamed() {
  auto loggers = logging::LocalDefaultLoggers();
  // When a file has no logger section, each of the local default loggers is expected to carry the
  // default named loggers as well.
  for (auto& logger : loggers) logger.named_loggers = logging::LocalDefaultNamedLoggers();
  return loggers;
}

TEST_F(ConfigStoreTest, PathsAndNames) {
  auto store = Store("");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->ConfigDir(), dir_);
  EXPECT_EQ(store->ConfigFilePath(), dir_ / "korvel.yaml");
  // A name made of blanks counts as no name and gives korvel.yaml too.
  EXPECT_EQ(Store("   ")->ConfigFilePath(), dir_ / "korvel.yaml");
  // The path is simplified as text: neither sub nor the configuration directory exists at this
  // point.
  EXPECT_EQ(Store("./sub/../agent.json")->ConfigFilePath(), dir_ / "agent.json");
  EXPECT_EQ(Store("sub//agent.toml")->ConfigName(), "sub/agent.toml");

  ::unsetenv("KORVEL_CONFIG_DIR");
  EXPECT_EQ(ConfigDir(), fs::path("/etc/korvel"));
  ::setenv("KORVEL_CONFIG_DIR", "", 1);
  // An empty variable is treated like an unset one; both fall back to /etc/korvel.
  EXPECT_EQ(ConfigDir(), fs::path("/etc/korvel"));
  // The directory is looked up anew for this store. Creating it computes paths and does not touch
  // the disk.
  EXPECT_EQ(Store("")->ConfigFilePath(), fs::path("/etc/korvel/korvel.yaml"));
}

TEST_F(ConfigStoreTest, RefusesNamesOutsideTheDirectoryAndMissingFactory) {
  struct Case {
    std::string name;
    std::string error;
  };
  // A name may climb as long as it stays inside: sub/../agent.json is accepted in the test above,
  // but sub/../../agent.yaml goes down one level and up two. The message quotes the name as it was
  // given, not its simplified form.
  const std::vector<Case> cases = {
      {"/etc/passwd.yaml",
       "configuration name /etc/passwd.yaml is absolute: it must name a file inside the configuration directory"},
      {"../agent.yaml", "configuration name ../agent.yaml leaves the configuration directory"},
      {"sub/../../agent.yaml", "configuration name sub/../../agent.yaml leaves the configuration directory"},
      {"..", "configuration name .. leaves the configuration directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewLocalFileConfigStore(c.name, Factory());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Text(), c.error);
  }
  // A refused name must not lead to the directory being created.
  EXPECT_FALSE(fs::exists(dir_));
  // The name is valid here, so the refusal can come from the factory alone.
  auto no_factory = NewLocalFileConfigStore("korvel.yaml", nullptr);
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(no_factory.error().Text(), "logger factory is nil");
}

TEST(FormatFromNameTest, TakesTheExtensionOfTheLastElement) {
  struct Case {
    std::string name;
    std::string format;  // empty: refused
  };
  // Letter case does not matter, and the text after the last dot of the last path element decides:
  // a.yaml.bak is refused, and so is dir.yaml/agent, where the dot belongs to the directory. A
  // bare "yaml" has no extension, whereas ".yaml" is accepted, although std::filesystem would
  // report no extension for it.
  const std::vector<Case> cases = {
      {"korvel.yaml", "yaml"},       {"A.YAML", "yaml"}, {"agent.Json", "json"}, {"c.toml", "toml"},
      {"conf.d/agent.yaml", "yaml"}, {"agent.yml", ""},  {"agent", ""},          {"a.yaml.bak", ""},
      {"dir.yaml/agent", ""},        {"yaml", ""},       {".yaml", "yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = FormatFromName(c.name);
    // Refused names must also be quoted in full in the error.
    if (c.format.empty()) {
      ASSERT_FALSE(format.has_value());
      EXPECT_EQ(format.error().Text(), "unsupported format for configuration file: " + c.name);
    } else {
      ASSERT_TRUE(format.has_value()) << format.error().Text();
      EXPECT_EQ(*format, c.format);
    }
  }
}

TEST_F(ConfigStoreTest, FillsDefaultsForMissingValuesInEveryFormat) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Each format reaches the defaults by another way. The YAML file leaves the keys out, the JSON
  // file gives a zero delay and an empty address, which count as missing, and the TOML file states
  // the zero that max_count has by default anyway.
  const std::vector<Case> cases = {
      {"a.yaml", "korvel:\n  subject: agent-1\n"},
      {"b.json", R"({"korvel": {"subject": "agent-1", "max_reconnect_delay": 0, "central_address": ""}})"},
      {"c.toml", "[korvel]\nsubject = \"agent-1\"\n\n[job_repository]\nmax_count = 0\n"},
  };
  // Set before the load, to show that the missing address is taken from the variable and not from
  // a fixed text.
  defaults::CentralAddress = "central.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.name, c.text);
    auto factory = Factory();
    auto store = Store(c.name, factory);
    auto config = store->Load();
    ASSERT_TRUE(config) << config.error().Text();
    const KorvelAgentConfig& korvel = (*config)->korvel;
    EXPECT_EQ(korvel.subject, "agent-1");
    EXPECT_EQ(korvel.admin_subject, "");
    EXPECT_EQ(korvel.max_reconnect_delay, 5min);
    EXPECT_EQ(korvel.central_address, "central.test");
    // An origin is the protocol, "://" and the address, so the default protocols https and wss are
    // checked along with it.
    EXPECT_EQ(korvel.CentralOrigin(), "https://central.test");
    EXPECT_EQ(korvel.CentralMessageOrigin(), "wss://central.test");
    EXPECT_EQ((*config)->repo, (JobRepoConfig{.max_count = 0, .ttl = 1h, .tidy_interval = 5min}));
    // The configuration hands out the very factory the store was created with, not a copy.
    EXPECT_EQ((*config)->logger_factory, factory);
    EXPECT_EQ(factory->Config(), DefaultLoggersWithNamed());
  }
}

TEST_F(ConfigStoreTest, InitUsesTheCentralDefaultsOfThisRunAndSaveWritesThem) {
  defaults::CentralAddress = "central.example.org";
  defaults::CentralAPIProtocol = "http";
  defaults::CentralMessageProtocol = "ws";
  auto store = Store("korvel.yaml");
  // Init prepares the configuration in memory. The subject set through the returned pointer
  // appears in the saved file, so the store and the caller share one object.
  auto config = store->Init();
  ASSERT_TRUE(config) << config.error().Text();
  (*config)->korvel.subject = "agent-7";
  ASSERT_TRUE(store->Save());
  // The whole file is compared, which fixes the key order as well as the values. The empty
  // admin_subject is left out, and the stdout logger has no size, backup or age keys, which the
  // two file loggers do have.
  EXPECT_EQ(ReadFile(dir_ / "korvel.yaml"),
            "job_repository:\n"
            "  max_count: 0\n"
            "  ttl: 1h0m0s\n"
            "  tidy_interval: 5m0s\n"
            "korvel:\n"
            "  subject: agent-7\n"
            "  max_reconnect_delay: 5m0s\n"
            "  central_address: central.example.org\n"
            "  central_protocol: http\n"
            "  central_message_protocol: ws\n"
            "loggers:\n"
            "  - output: stdout\n"
            "    format: text\n"
            "    level: INFO\n"
            "    add_source: false\n"
            "    colorize: true\n"
            "    named_loggers:\n"
            "      - name: mqtt\n"
            "        level: WARN\n"
            "  - output: korvel.error.log\n"
            "    format: json\n"
            "    level: WARN\n"
            "    add_source: true\n"
            "    colorize: false\n"
            "    max_size_mb: 10\n"
            "    max_backups: 20\n"
            "    max_age_days: 356\n"
            "    named_loggers:\n"
            "      - name: mqtt\n"
            "        level: WARN\n"
            "  - output: korvel.log\n"
            "    format: json\n"
            "    level: INFO\n"
            "    add_source: false\n"
            "    colorize: false\n"
            "    max_size_mb: 10\n"
            "    max_backups: 20\n"
            "    max_age_days: 356\n"
            "    named_loggers:\n"
            "      - name: mqtt\n"
            "        level: WARN\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "korvel.yaml").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. The file must be readable and
  // writable by its owner alone, and the directory made by Save must be closed to others too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ConfigStoreTest, RoundTripsInEveryFormat) {
  // The values differ from the defaults, so a field lost on the way through the file would come
  // back changed.
  const std::vector<LoggerConfig> loggers = {
      {.level = Level::kDebug,
       .format = "text",
       .output = "stdout",
       .add_source = false,
       .colorize = true,
       .named_loggers = {{"mqtt", Level::kError}, {"worker", Level::kDebug}}},
      {.level = Level::kError,
       .format = "json",
       .output = "sub/agent.log",
       .add_source = true,
       .colorize = true,
       .max_size_mb = 7,
       .max_backups = 3,
       .max_age_days = 30,
       .named_loggers = {{"job_repo", Level::kWarn}}},
  };
  for (const std::string name : {"agent.yaml", "agent.json", "agent.toml"}) {
    SCOPED_TRACE(name);
    auto factory = Factory();
    auto store = Store(name, factory);
    auto config = store->Init();
    ASSERT_TRUE(config) << config.error().Text();
    (*config)->korvel.subject = "agent-1";
    (*config)->korvel.admin_subject = "admin-1";
    (*config)->korvel.max_reconnect_delay = 2min + 30s;
    (*config)->korvel.central_address = "central.example";
    (*config)->repo = JobRepoConfig{.max_count = 25, .ttl = 90min, .tidy_interval = 1500ms};
    // Save takes the logger section from the factory, so the loggers are set there and not on the
    // configuration.
    factory->SetConfig(loggers);
    ASSERT_TRUE(store->Save());

    const std::string text = ReadFile(dir_ / name);
    // YAML stores durations as text such as 2m30s, while JSON and TOML store whole nanoseconds.
    // The delay of 150 seconds becomes 150000000000, and the interval of 1500 milliseconds becomes
    // 1500000000.
    if (name.ends_with(".yaml")) {
      EXPECT_NE(text.find("max_reconnect_delay: 2m30s\n"), std::string::npos) << text;
      EXPECT_NE(text.find("tidy_interval: 1.5s\n"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("150000000000"), std::string::npos) << text;
      EXPECT_NE(text.find("1500000000"), std::string::npos) << text;
    }

    // A factory that has not seen the loggers proves that they come back from the file.
    auto reloaded_factory = Factory();
    // The store is a temporary that dies at the end of this statement, yet the loaded
    // configuration stays usable.
    auto reloaded = Store(name, reloaded_factory)->Load();
    ASSERT_TRUE(reloaded) << reloaded.error().Text();
    EXPECT_EQ((*reloaded)->korvel, (*config)->korvel);
    EXPECT_EQ((*reloaded)->repo, (*config)->repo);
    EXPECT_EQ(reloaded_factory->Config(), loggers);
    fs::remove(dir_ / name);
  }
}

TEST_F(ConfigStoreTest, KeepsUnknownTopLevelKeysAndDropsUnknownSectionKeys) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The three files hold the same tree. The values "3" and "0644" are texts that look like numbers
  // and must not turn into numbers when saved.
  const std::vector<Case> cases = {
      {"k.yaml",
       "zeta:\n  keep: [1, two, \"3\"]\n  flag: true\n  mode: \"0644\"\nkorvel:\n  subject: s\n  surplus: x\n"
       "alpha: 1.5\n"},
      {"k.json", R"({"zeta": {"keep": [1, "two", "3"], "flag": true, "mode": "0644"}, "korvel": {"subject": "s",
       "surplus": "x"}, "alpha": 1.5})"},
      {"k.toml",
       "alpha = 1.5\n[zeta]\nkeep = [1, \"two\", \"3\"]\nflag = true\nmode = \"0644\"\n"
       "[korvel]\nsubject = \"s\"\nsurplus = \"x\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.name, c.text);
    auto store = Store(c.name);
    auto config = store->Load();
    ASSERT_TRUE(config) << config.error().Text();
    (*config)->korvel.subject = "renewed";
    // The korvel section is written from the known fields, so surplus disappears. Top-level keys
    // the store does not know, zeta and alpha, are carried over from the loaded file.
    ASSERT_TRUE(store->Save());
    const std::string text = ReadFile(dir_ / c.name);
    EXPECT_EQ(text.find("surplus"), std::string::npos) << text;

    // Parsed without a store, since the typed configuration would not show the unknown keys.
    auto again = ParseTree(text, FormatFromName(c.name).value(), c.name);
    ASSERT_TRUE(again) << again.error().Text();
    // TOML writes the keys of a table in its own order: compare without order.
    EXPECT_EQ(nlohmann::json::parse((*again)["zeta"].dump()),
              nlohmann::json::parse(R"({"keep": [1, "two", "3"], "flag": true, "mode": "0644"})"));
    EXPECT_EQ((*again)["alpha"], 1.5);
    EXPECT_EQ((*again)["korvel"]["subject"], "renewed");
    // The saved keys come in alphabetical order in all three formats, even though the YAML and
    // JSON files began with zeta. The job_repository and loggers sections are new: they were
    // filled with defaults on loading.
    std::vector<std::string> keys;
    for (const auto& [key, value] : again->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "job_repository", "korvel", "loggers", "zeta"}));
  }
}

TEST_F(ConfigStoreTest, AcceptsDurationsAsTextOrNanosAndNumbersAsText) {
  // Values are given in forms a hand-written file might contain. A duration may be text with a
  // unit, a number of nanoseconds, or such a number in quotes: 7200000000000 is 7200 seconds, or
  // two hours, and 60000000000 is one minute.
  WriteConfig("lenient.json", R"({
    "korvel": {"max_reconnect_delay": "90s", "subject": 12345},
    "job_repository": {"max_count": "7", "ttl": "7200000000000", "tidy_interval": 60000000000},
    "loggers": [{"output": "stdout", "level": "warning", "add_source": "true", "colorize": "false",
                 "max_size_mb": "5", "named_loggers": [{"name": "worker", "level": "verbose"}]}]
  })");
  auto factory = Factory();
  auto config = Store("lenient.json", factory)->Load();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ((*config)->korvel.max_reconnect_delay, 90s);
  // A number where text is expected is taken over as its digits.
  EXPECT_EQ((*config)->korvel.subject, "12345");
  EXPECT_EQ((*config)->repo, (JobRepoConfig{.max_count = 7, .ttl = 2h, .tidy_interval = 1min}));
  // The level "warning" is read as WARN, and the unknown level "verbose" falls back to INFO
  // without an error. The format is absent and becomes text for stdout.
  const std::vector<LoggerConfig> want = {{.level = Level::kWarn,
                                           .format = "text",
                                           .output = "stdout",
                                           .add_source = true,
                                           .colorize = true,
                                           .max_size_mb = 5,
                                           .named_loggers = {{"worker", Level::kInfo}}}};
  EXPECT_EQ(factory->Config(), want);

  // The unquoted number is again nanoseconds: 300000000000 is 300 seconds, or five minutes.
  WriteConfig("text.yaml", "korvel:\n  max_reconnect_delay: 1h30m\njob_repository:\n  ttl: 300000000000\n");
  auto yaml = Store("text.yaml")->Load();
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_EQ((*yaml)->korvel.max_reconnect_delay, 90min);
  EXPECT_EQ((*yaml)->repo.ttl, 5min);
}

TEST_F(ConfigStoreTest, LoadReconfiguresTheLoggersAndConfigCaches) {
  WriteConfig("korvel.yaml", "korvel:\n  subject: first\nloggers:\n  - output: stdout\n    level: error\n");
  auto factory = Factory();
  auto store = Store("korvel.yaml", factory);
  // Kept to show that loading swaps the process default logger and does not just store the
  // settings.
  const auto before = logging::Default().GetHandler();
  // Nothing has been loaded yet, so Config reads the file. Later calls return the cached object.
  auto config = store->Config();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_NE(logging::Default().GetHandler(), before);
  EXPECT_FALSE(logging::Default().Enabled(Level::kWarn));
  EXPECT_TRUE(logging::Default().Enabled(Level::kError));
  ASSERT_EQ(factory->Config().size(), 1u);
  EXPECT_EQ(factory->Config()[0].level, Level::kError);

  // The file changes behind the store's back, and the cached configuration must not notice.
  WriteConfig("korvel.yaml", "korvel:\n  subject: second\n");
  auto cached = store->Config();
  ASSERT_TRUE(cached);
  // Comparing the pointers proves that the same object is returned, not an equal one.
  EXPECT_EQ(cached->get(), config->get());
  EXPECT_EQ((*cached)->korvel.subject, "first");
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->korvel.subject, "second");
  // Load reads the file again and also replaces what Config returns from then on.
  EXPECT_EQ(store->Config().value().get(), loaded->get());
  // The second file has no loggers, so the defaults are back in force and the ERROR threshold of
  // the first file is gone.
  EXPECT_TRUE(logging::Default().Enabled(Level::kWarn));
}

TEST_F(ConfigStoreTest, MissingFileIsNotFound) {
  auto store = Store("korvel.yaml");
  auto config = store->Config();
  ASSERT_FALSE(config);
  // Callers can recognise a missing file by its kind, without comparing the message.
  EXPECT_TRUE(config.error().IsNotFound());
  EXPECT_EQ(config.error().Text(),
            "read configuration file " + (dir_ / "korvel.yaml").string() + ": no such file or directory");
  // The failed load leaves the store without a configuration, so Save refuses and does not write
  // an empty file.
  auto saved = store->Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "no configuration to save: load or initialize it first");
  EXPECT_FALSE(fs::exists(dir_));

  // This file does not exist either, but the unsupported extension is reported first.
  auto yml = Store("agent.yml")->Load();
  ASSERT_FALSE(yml);
  EXPECT_EQ(yml.error().Text(), "unsupported format for configuration file: agent.yml");
}

TEST_F(ConfigStoreTest, InitRefusesAnExistingFileWithoutTouchingIt) {
  WriteConfig("korvel.yaml", "korvel:\n  subject: keep\n");
  // Equal contents alone would not prove that the file was left alone. Replacing it by a rename
  // would change the inode number, and rewriting it in place would change the modification time.
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "korvel.yaml").c_str(), &before), 0);
  auto store = Store("korvel.yaml");
  auto config = store->Init();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Text(), "a configuration file with name " + (dir_ / "korvel.yaml").string() +
                                       " does already exist, will not overwrite");
  EXPECT_EQ(Snapshot(dir_), (std::map<std::string, std::string>{{"korvel.yaml", "korvel:\n  subject: keep\n"}}));
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "korvel.yaml").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A refused Init leaves nothing to save, so a following Save cannot overwrite the file after
  // all.
  EXPECT_FALSE(store->Save());

  // A directory in the way counts as existing too.
  fs::create_directories(dir_ / "taken.yaml");
  EXPECT_FALSE(Store("taken.yaml")->Init());
}

TEST_F(ConfigStoreTest, InitCreatesTheDirectoryOrNamesIt) {
  auto store = Store("deep/agent.json");
  fs::create_directories(dir_ / "deep");
  auto config = store->Init();
  ASSERT_TRUE(config) << config.error().Text();
  // Init has succeeded, but the file itself appears with Save and not before.
  EXPECT_TRUE(Snapshot(dir_ / "deep").empty());

  ::setenv("KORVEL_CONFIG_DIR", "/proc/korvel-config-test", 1);
  // Directories cannot be made under /proc, not even by root, so this fails whichever user runs
  // the tests.
  auto refused = Store("korvel.yaml")->Init();
  ASSERT_FALSE(refused);
  // The reason behind the colon comes from the system and may vary, so the comparison stops at the
  // prefix.
  EXPECT_EQ(refused.error().Text().rfind("cannot create directory /proc/korvel-config-test: ", 0), 0u)
      << refused.error().Text();
}

// Runs `probe` in a child process without root's right to write anywhere,
// and returns what it reports.
std::string AsUnprivileged(const std::function<std::string()>& probe) {
  // The child is a separate process whose memory the test cannot see, so the result travels back
  // as text through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    // Root ignores permission bits, so a probe run as root would find everything writable. The
    // group is changed first, because after giving up the root user the process could no longer
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      report = "cannot drop root";
    } else {
      report = probe();
    }
    // The _exit that follows skips destructors and exit handlers. A normal return would let the
    // child carry on with the test run and clean up directories the parent still needs.
    [[maybe_unused]] auto written = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  // The loop below ends when read reports end of file. This requires the parent's own write end to
  // be closed already, or the parent would wait for itself.
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  // Waiting for the child collects its exit status, so it does not remain as a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  return report;
}

TEST_F(ConfigStoreTest, EnsureSavePossibleProbes) {
  fs::create_directories(dir_);
  // The unprivileged user must be able to pass through both directories, or the probes would fail
  // on the path and not on the file.
  fs::permissions(root_.path(), fs::perms(0755));
  // Mode 0755 lets that user list the directory but not create a file in it, which the probe of
  // new.yaml depends on.
  fs::permissions(dir_, fs::perms(0755));
  WriteFile(dir_ / "readonly.yaml", "korvel: {}\n");
  fs::permissions(dir_ / "readonly.yaml", fs::perms(0444));
  WriteFile(dir_ / "writable.yaml", "korvel: {}\n");
  fs::create_directories(dir_ / "folder.yaml");
  const auto before = Snapshot(dir_);
  // The probe of a store over name, run as the unprivileged user.
  const auto probe_unprivileged = [&](const char* name) {
    // The store is created inside the child, after the rights have been dropped, so all its file
    // access happens as the unprivileged user.
    return AsUnprivileged([&] {
      auto store = NewLocalFileConfigStore(name, Factory());
      if (!store) return store.error().Text();
      auto possible = (*store)->EnsureSavePossible();
      return possible ? std::string("possible") : possible.error().Text();
    });
  };

  const std::string readonly = probe_unprivileged("readonly.yaml");
  // The file name is followed by the system's reason, so only the beginning is compared.
  EXPECT_EQ(readonly.rfind("no write permission for " + (dir_ / "readonly.yaml").string() + ": ", 0), 0u) << readonly;

  auto folder = Store("folder.yaml")->EnsureSavePossible();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "config path points to a directory: " + (dir_ / "folder.yaml").string());

  EXPECT_TRUE(Store("writable.yaml")->EnsureSavePossible());
  // For an absent file the answer is yes when it could be created. The snapshot below checks that
  // no trial file is left over.
  EXPECT_TRUE(Store("absent.yaml")->EnsureSavePossible());
  auto yml = Store("absent.yml")->EnsureSavePossible();
  ASSERT_FALSE(yml);
  EXPECT_EQ(yml.error().Text(), "unsupported format for configuration file: absent.yml");
  // Probes leave nothing behind and change nothing.
  EXPECT_EQ(Snapshot(dir_), before);

  // A directory that cannot be written: the probe fails and leaves nothing.
  const std::string closed = probe_unprivileged("new.yaml");
  EXPECT_EQ(closed.rfind("no write permission for " + (dir_ / "new.yaml").string() + ": ", 0), 0u) << closed;
  // The failed probe ran in another process but on the same directory, so its traces would be
  // visible here.
  EXPECT_EQ(Snapshot(dir_), before);
}

TEST_F(ConfigStoreTest, BadInputGivesClearErrorsAndWritesNothing) {
  struct Case {
    std::string name;
    // Two more markers exist: "<fifo>" makes a named pipe and "<zero>" a link to /dev/zero.
    std::string text;  // "<dir>" makes a directory at the name
    // Every fragment must occur in the error. Together they show that the message names the file
    // and, for a wrong value, the path to its key, with list positions counted from zero as in
    // loggers[0].
    std::vector<std::string> error_contains;
  };
  // In bomb.yaml each line repeats the one before ten times: a stands for 10 values, b for 100,
  // and f for 1000000. A few hundred bytes would thus grow past the limit of 200000 nodes, so the
  // expansion has to be stopped while it is under way. In deep.json the size is harmless, but 100
  // lists are nested in each other.
  const std::vector<Case> cases = {
      {"section.yaml", "korvel:\n  - a\n", {"section.yaml", "korvel: expected a mapping, got a list"}},
      {"count.yaml",
       "job_repository:\n  max_count: many\n",
       {"count.yaml", "job_repository.max_count: expected an integer, got \"many\""}},
      {"ttl.json",
       R"({"job_repository": {"ttl": true}})",
       {"ttl.json", "job_repository.ttl: expected a duration, got a boolean"}},
      {"delay.yaml",
       "korvel:\n  max_reconnect_delay: 5 minutes\n",
       {"delay.yaml", "korvel.max_reconnect_delay: invalid duration \"5 minutes\""}},
      {"subject.toml", "[korvel]\nsubject = [1, 2]\n", {"subject.toml", "korvel.subject: expected a text, got a list"}},
      {"loggers.yaml", "loggers: stdout\n", {"loggers.yaml", "loggers: expected a list, got a text"}},
      {"flag.yaml",
       "loggers:\n  - output: stdout\n    add_source: maybe\n",
       {"flag.yaml", "loggers[0].add_source: expected a boolean, got \"maybe\""}},
      {"named.json",
       R"({"loggers": [{"output": "stdout", "named_loggers": {"name": "x"}}]})",
       {"named.json", "loggers[0].named_loggers: expected a list, got a mapping"}},
      {"huge.json",
       R"({"job_repository": {"max_count": 99999999999}})",
       {"huge.json", "job_repository.max_count: integer 99999999999 is out of range"}},
      {"truncated.yaml", "korvel:\n  subject: \"agent\n", {"truncated.yaml", "line "}},
      {"broken.yaml", "korvel:\n  subject: a\n bad\n", {"broken.yaml", "line 3"}},
      {"duplicate.toml", "[korvel]\nsubject = \"a\"\nsubject = \"b\"\n", {"duplicate.toml", "line 3"}},
      {"broken.json", "{\"korvel\": {\"subject\": \"a\",}", {"broken.json", "line 1"}},
      {"list.json", "[1, 2]", {"list.json", "expected an object at the top level"}},
      {"deep.json", std::string(100, '[') + std::string(100, ']'), {"deep.json"}},
      {"bomb.yaml",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
       {"bomb.yaml", "more than 200000 nodes"}},
      {"folder.yaml", "<dir>", {"read configuration file ", "folder.yaml: is a directory"}},
      {"pipe.yaml", "<fifo>", {"read configuration file ", "pipe.yaml: not a regular file"}},
      {"zero.yaml", "<zero>", {"read configuration file ", "zero.yaml: not a regular file"}},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    if (c.text == "<dir>") {
      fs::create_directories(dir_ / c.name);
    } else if (c.text == "<fifo>") {
      // Opening a pipe for reading normally blocks until someone writes, so the store has to
      // notice the file type before it reads. Otherwise this test would hang.
      ASSERT_EQ(::mkfifo((dir_ / c.name).c_str(), 0600), 0);
    } else if (c.text == "<zero>") {
      // The link leads to a device that delivers zero bytes without end, so the target of the link
      // has to be checked, not just the name.
      fs::create_symlink("/dev/zero", dir_ / c.name);
    } else {
      WriteFile(dir_ / c.name, c.text);
    }
  }
  // Taken after all the files are in place and compared once after the last row, so it covers
  // every load and save attempt in the loop.
  const auto before = Snapshot(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = Factory();
    auto store = Store(c.name, factory);
    // The handler must be the same after the failure: a file that is refused must not change how
    // the process logs.
    const auto logger_before = logging::Default().GetHandler();
    auto config = store->Load();
    ASSERT_FALSE(config.has_value());
    for (const auto& text : c.error_contains) {
      EXPECT_NE(config.error().Text().find(text), std::string::npos) << config.error().Text();
    }
    EXPECT_EQ(logging::Default().GetHandler(), logger_before);
    // With no configuration loaded, Save has to refuse. Writing defaults here would destroy a file
    // that its owner may still want to repair.
    EXPECT_FALSE(store->Save());
  }
  EXPECT_EQ(Snapshot(dir_), before);
}

}  // namespace
}  // namespace korvel::config
