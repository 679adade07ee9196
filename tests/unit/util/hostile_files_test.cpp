// Every reader of the agent against what a hostile local user can put under
// the name of the file it reads: a FIFO that nobody writes, a link to
// /dev/zero, a directory. Each case runs in a child process whose address
// space is capped, so a reader that hangs is cut off at a deadline and one
// that reads without limit fails its allocation instead of eating the
// machine; the case passes when the reader's error arrives within a second.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/local_file_config_store.h"
#include "config/update_config.h"
#include "core/dotenv.h"
#include "identity/file_credential_store.h"
#include "logging/rotating_file_writer.h"
#include "logging/testing.h"
#include "support/version.h"
#include "test_support/env.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "util/safe_fs.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kAnswerWithin = 1s;
constexpr auto kKillAfter = 10s;
// What a reader may allocate beyond what the process holds already.
constexpr rlim_t kMemoryHeadroom = 256u << 20;

// The virtual size of this process in bytes, 0 when unknown.
rlim_t VirtualSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// Runs body in a child process with its address space capped, and takes
// what it returns; kills the child when it has not answered by kKillAfter.
testing::ChildAnswer RunBounded(const std::function<std::string()>& body) {
  const rlim_t cap = VirtualSize() + kMemoryHeadroom;
  return testing::RunInChild(
      [&]() -> std::string {
        const rlimit limit{cap, cap};
        if (cap <= kMemoryHeadroom || ::setrlimit(RLIMIT_AS, &limit) != 0) return "<no memory cap>";
        try {
          return body();
        } catch (const std::bad_alloc&) {
          return "<out of memory>";
        }
      },
      kKillAfter);
}

// The error's condition in brackets, then its text.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  if (result) return "<read without error>";
  return "[" + std::string(ConditionName(result.error().Condition())) + "] " + result.error().Text();
}

enum class Planted { kFifo, kZeroLink, kDirectory };

const char* Name(Planted planted) {
  switch (planted) {
    case Planted::kFifo: return "a FIFO";
    case Planted::kZeroLink: return "a link to /dev/zero";
    case Planted::kDirectory: return "a directory";
  }
  return "?";
}

::testing::AssertionResult Plant(const fs::path& path, Planted planted) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  switch (planted) {
    case Planted::kFifo:
      if (::mkfifo(path.c_str(), 0600) != 0) return ::testing::AssertionFailure() << "mkfifo " << path;
      break;
    case Planted::kZeroLink: fs::create_symlink("/dev/zero", path, ec); break;
    case Planted::kDirectory: fs::create_directory(path, ec); break;
  }
  if (ec) return ::testing::AssertionFailure() << ec.message();
  return ::testing::AssertionSuccess();
}

struct Reader {
  const char* name;
  fs::path file;       // relative to the case's directory
  std::string prefix;  // the start of the error text (the path is appended)
  std::function<std::string(const fs::path& dir)> read;
  // A reader confined to a directory refuses a link that leads out of it
  // before it looks at the target.
  bool confined = false;

  std::string ReasonFor(Planted planted) const {
    if (planted == Planted::kZeroLink && confined) return "path escapes from parent";
    return planted == Planted::kDirectory ? "is a directory" : "not a regular file";
  }
};

std::vector<Reader> Readers() {
  return {
      {"configuration store", "etc/korvel.yaml", "read configuration file ",
       [](const fs::path& dir) {
         testing::ScopedEnv env("KORVEL_CONFIG_DIR", (dir / "etc").string());
         auto store = config::NewLocalFileConfigStore("korvel.yaml",
                                                      std::make_shared<logging::testing::CapturingLoggerFactory>());
         if (!store) return "<" + store.error().Text() + ">";
         return ErrorText((*store)->Load());
       }},
      {"update configuration dialogue", "etc/korvel-update.yaml",
       "Error loading the existing update configuration: read ",
       [](const fs::path& dir) {
         std::istringstream in("y\n");
         std::ostringstream out;
         return ErrorText(update::Init(dir / "etc", forms::FormIO{.in = &in, .out = &out}));
       }},
      {"credential fallback file", "config/korvel/credentials_fallback.json", "read ",
       [](const fs::path& dir) {
         identity::FileCredentialStore store(dir / "config" / "korvel" / identity::kFallbackFileName);
         return ErrorText(store.Get("korvel-agent", "agent-1"));
       }},
      {"log file", "log/korvel.log", "open ",
       [](const fs::path& dir) {
         logging::RotatingFileWriter writer(dir / "log" / "korvel.log", logging::RotationOptions{});
         return ErrorText(writer.Write("{\"msg\":\"Registered\"}\n"));
       }},
      {"dotenv file", "work/.env", "read ",
       [](const fs::path& dir) { return ErrorText(LoadDotenv(dir / "work" / ".env", false)); }},
      {"changelog", "work/cmd/korvel_agent/CHANGELOG.md", "read changelog file ",
       [](const fs::path& dir) {
         return ErrorText(version::DiscoverLatestVersion(version::kKorvelAgent, (dir / "work").string()));
       },
       /*confined=*/true},
  };
}

class HostileFileTest : public ::testing::TestWithParam<Planted> {};

TEST_P(HostileFileTest, EveryReaderAnswersAtOnceWithItsError) {
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(std::string(reader.name) + " finds " + Name(GetParam()));
    testing::TempDir dir("korvel-hostile");
    ASSERT_TRUE(Plant(dir / reader.file, GetParam()));
    const testing::ChildAnswer run = RunBounded([&] { return reader.read(dir.path()); });
    ASSERT_TRUE(run.answered) << run.text;
    EXPECT_LT(run.elapsed, kAnswerWithin) << run.text;
    EXPECT_NE(run.text.find(reader.prefix), std::string::npos) << run.text;
    EXPECT_NE(run.text.find(reader.ReasonFor(GetParam())), std::string::npos) << run.text;
    if (!(reader.confined && GetParam() == Planted::kZeroLink)) {
      EXPECT_EQ(run.text.rfind("[invalid input] ", 0), 0u) << run.text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, HostileFileTest,
                         ::testing::Values(Planted::kFifo, Planted::kZeroLink, Planted::kDirectory),
                         [](const ::testing::TestParamInfo<Planted>& planted) {
                           switch (planted.param) {
                             case Planted::kFifo: return "Fifo";
                             case Planted::kZeroLink: return "ZeroLink";
                             case Planted::kDirectory: return "Directory";
                           }
                           return "Unknown";
                         });

// The cap is what bounds memory above: a reader without a limit of its own
// is stopped by it rather than by the machine.
TEST(HostileFileHarnessTest, UnlimitedReadingFailsUnderTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process instead of throwing";
#endif
  const testing::ChildAnswer run = RunBounded([] {
    std::ifstream zero("/dev/zero", std::ios::binary);
    std::ostringstream all;
    all << zero.rdbuf();
    return std::string("<read ") + std::to_string(all.str().size()) + " bytes>";
  });
  ASSERT_TRUE(run.answered) << run.text;
  EXPECT_EQ(run.text, "<out of memory>");
}

}  // namespace
}  // namespace korvel
