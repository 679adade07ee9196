// Every writer of a file the agent rewrites, against a disk that fills up
// in the middle of the new content: the old file must stay as it was, byte
// for byte and mode for mode, with no temporary file left beside it, and
// the writer must report the failure as an error. A limit on the size of
// any file the process writes (RLIMIT_FSIZE, with SIGXFSZ ignored so that
// the write fails with EFBIG as it would with ENOSPC) stands in for the
// disk, in a child process so that the test runner keeps its own limits.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/local_file_config_store.h"
#include "config/update_config.h"
#include "identity/file_credential_store.h"
#include "logging/testing.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "util/file_utils.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Smaller than every writer's new content, so each one hits it.
constexpr rlim_t kDiskSpace = 16;
constexpr auto kKillAfter = 10s;

// Runs body in a child process, with the size of the files it writes capped
// at file_size_limit when given, and returns what body returned or why the
// child gave no answer.
std::string RunInChild(std::optional<rlim_t> file_size_limit, const std::function<std::string()>& body) {
  const testing::ChildAnswer answer = testing::RunInChild(
      [&]() -> std::string {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_size_limit.value_or(0), file_size_limit.value_or(0)};
        if (file_size_limit && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "<no file size limit>";
        return body();
      },
      kKillAfter);
  if (!answer.answered) return answer.text;
  if (!answer.exited_cleanly) return "<child ended abnormally: " + answer.text + ">";
  return answer.text;
}

std::string Outcome(const Result<>& result) { return result ? "ok" : result.error().Text(); }

// Every entry below dir with its mode and, for files, its content.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string& shown = entries[fs::relative(entry.path(), dir).string()];
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(testing::FileMode(entry.path())));
    shown = mode;
    shown += entry.is_regular_file() ? testing::ReadFile(entry.path()) : "<dir>";
  }
  return entries;
}

// The first write makes the old file, the second (second = true) tries to
// replace it with content larger than the disk has room for.
struct Writer {
  const char* name;
  std::string phrase;  // where the error text starts (a path follows)
  std::function<Result<>(const fs::path& dir, bool second)> write;
};

const std::string kLarge(4096, 'x');

std::vector<Writer> Writers() {
  return {
      {"configuration store", "replace config file ",
       [](const fs::path& dir, bool second) -> Result<> {
         testing::ScopedEnv env("KORVEL_CONFIG_DIR", (dir / "etc").string());
         auto store = config::NewLocalFileConfigStore("korvel.yaml",
                                                      std::make_shared<logging::testing::CapturingLoggerFactory>());
         if (!store) return Fail(store.error());
         auto config = second ? (*store)->Load() : (*store)->Init();
         if (!config) return Fail(config.error());
         (*config)->korvel.subject = "agent-1";
         (*config)->korvel.central_address = second ? "central-" + kLarge + ".example" : "central.example";
         return (*store)->Save();
       }},
      {"update configuration", "replace config file ",
       [](const fs::path& dir, bool second) -> Result<> {
         update::UpdateConfig settings = update::DefaultUpdateConfig();
         settings.check_on_start = second;
         return update::SaveUpdateConfig(settings, dir / "etc" / "korvel-update.yaml");
       }},
      {"credential fallback file", "write fallback credential store: ",
       [](const fs::path& dir, bool second) -> Result<> {
         identity::FileCredentialStore store(dir / "config" / "korvel" / identity::kFallbackFileName);
         return store.Set("korvel-agent", "agent-1", second ? "eyJ." + kLarge : "eyJ.old");
       }},
      {"token file", "write token file ",
       [](const fs::path& dir, bool second) -> Result<> {
         fs::create_directories(dir / "work");
         if (::chdir((dir / "work").c_str()) != 0) return Fail(Error::FromErrno(errno, "chdir"));
         auto path = util::WriteTokenFileWithExtension("agent-1", second ? "eyJ." + kLarge : "eyJ.old", "token");
         if (!path) return Fail(path.error());
         return Ok();
       }},
  };
}

TEST(FullDiskTest, EveryWriterKeepsTheOldFileAndReportsTheFailure) {
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    testing::TempDir dir("korvel-full-disk");
    ASSERT_EQ(RunInChild(std::nullopt, [&] { return Outcome(writer.write(dir.path(), false)); }), "ok");
    const auto before = Snapshot(dir.path());

    const std::string failed = RunInChild(kDiskSpace, [&] { return Outcome(writer.write(dir.path(), true)); });
    EXPECT_EQ(failed.rfind(writer.phrase, 0), 0u) << failed;
    EXPECT_NE(failed.find(": file too large"), std::string::npos) << failed;
    EXPECT_EQ(Snapshot(dir.path()), before);

    // The limit was what failed the write: with room, it goes through.
    ASSERT_EQ(RunInChild(std::nullopt, [&] { return Outcome(writer.write(dir.path(), true)); }), "ok");
    EXPECT_NE(Snapshot(dir.path()), before);
  }
}

}  // namespace
}  // namespace korvel
