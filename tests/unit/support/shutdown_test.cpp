/*
 * Drives Observer and RunStopCommand against real marker files and the process's own signal
 * handlers. The fixture points TMPDIR at a temporary directory, so a marker written by the Stop of
 * one Observer is found by another that polls for the same app name. An observation ends through
 * such a marker, through SIGINT or SIGTERM, or through Close, and the tests then check what is
 * left behind: the marker, the signal dispositions and the answers of Done and Wait. Signal
 * dispositions belong to the whole process, so an observation that failed to restore them would
 * disturb later tests.
 */
#include "support/shutdown.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/testing.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::shutdown {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvel::testing::ReadFile;
using korvel::testing::WriteFile;
using logging::Level;

constexpr auto kDeadline = 10s;
// Tests that wait for a marker poll every 10ms to end soon; kDeadline only bounds a failing run.
constexpr ObserverOptions kFastPolling{.poll_interval = 10ms};

// Points TMPDIR at a fresh directory for the test and restores it after.
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tmpdir_.Set("TMPDIR", dir_.str());
  }

  // Built from the fixture's directory and not from ShutdownFileName, so a wrong path in the
  // observer cannot hide itself.
  fs::path Marker(const std::string& app = "app") const { return dir_ / (app + ".shutdown"); }

  // With a null new action sigaction only reads the current handler, so the check does not disturb
  // what it measures.
  static bool DefaultDisposition(int sig) {
    struct sigaction current = {};
    ::sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_DFL;
  }

  // Declared before tmpdir_ and so destroyed after it: the directory outlives the object that
  // manages the variable naming it.
  korvel::testing::TempDir dir_{"korvel-shutdown"};
  korvel::testing::ScopedEnv tmpdir_;
};

TEST_F(ShutdownTest, MarkerPathFollowsTMPDIR) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // An empty TMPDIR counts as unset: both fall back to /tmp instead of giving a path relative to
  // the root or the working directory.
  const Case cases[] = {
      {"set", "/var/tmp/x", "/var/tmp/x/korvel-agent.shutdown"},
      {"unset", std::nullopt, "/tmp/korvel-agent.shutdown"},
      {"empty", "", "/tmp/korvel-agent.shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(Observer(kAgentApp).ShutdownFileName(), c.want);
  }
}

TEST_F(ShutdownTest, StopWritesAnEmptyPrivateMarkerEveryTime) {
  // The existing file has content and mode 0644, so Stop has to both empty it and narrow its mode.
  // The second round then starts from the marker that Stop itself left.
  WriteFile(Marker(), "old content");
  fs::permissions(Marker(), fs::perms(0644));
  Observer o("app");
  for (int i = 0; i < 2; ++i) {
    o.Stop();
    struct stat st = {};
    ASSERT_EQ(::stat(Marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(ShutdownTest, StopDoesNotFollowAPlantedLink) {
  const fs::path victim = dir_ / "victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, Marker());
  logging::testing::CaptureDefault capture;

  // Stop reports nothing to its caller, so the refusal shows only in the captured log.
  Observer("app").Stop();

  // Still the seven bytes of "keep me": the link's target was neither truncated nor replaced.
  EXPECT_EQ(fs::file_size(victim), 7u);
  auto records = capture.handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kError);
  EXPECT_EQ(records[0].message, "Failed to write shutdown file");
  EXPECT_EQ(records[0].Text("file"), Marker().string());
  EXPECT_NE(records[0].Text("error"), "");
}

TEST_F(ShutdownTest, StopDoesNotTruncateThroughAHardLink) {
  const fs::path victim = dir_ / "victim";
  WriteFile(victim, "keep me");
  fs::permissions(victim, fs::perms(0644));
  // A hard link is a regular file like any other, so a check for symbolic links does not catch it.
  // Truncating it or changing its mode would hit the victim, which is why both content and mode
  // are compared below.
  fs::create_hard_link(victim, Marker());
  logging::testing::CaptureDefault capture;

  Observer("app").Stop();

  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
  auto records = capture.handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Failed to write shutdown file");
  EXPECT_EQ(records[0].Text("error"), Marker().string() + " has other names (hard links)");
}

TEST_F(ShutdownTest, StopCommandPrintsWhetherOrNotTheMarkerIsWritten) {
  struct Case {
    const char* name;
    // When false, TMPDIR names a directory that does not exist. Unlike removed write permission,
    // this makes the write fail for root too.
    bool writable_tmpdir;
    bool broken_output;
    bool want_ok;
  };
  const Case cases[] = {
      {"marker written", true, false, true},
      {"marker not written: only logged", false, false, true},
      {"output fails", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker of the previous case would otherwise satisfy or break the existence check below.
    fs::remove(dir_ / "korvel-agent.shutdown");
    ::setenv("TMPDIR", (c.writable_tmpdir ? dir_.path() : dir_ / "missing").c_str(), 1);
    logging::testing::CaptureDefault capture;
    std::ostringstream out;
    // A stream with badbit set drops what is written to it, so the command has to notice the
    // stream state to report failure.
    if (c.broken_output) out.setstate(std::ios::badbit);

    auto result = RunStopCommand(out);

    EXPECT_EQ(result.has_value(), c.want_ok);
    if (!c.broken_output) {
      EXPECT_EQ(out.str(), "Stop signal sent to Korvel\n");
    }
    // Holds for the broken output as well: the marker is written even though the message cannot be
    // printed.
    EXPECT_EQ(fs::exists(dir_ / "korvel-agent.shutdown"), c.writable_tmpdir);
    EXPECT_EQ(capture.handler->Contains(Level::kError, "Failed to write shutdown file"), !c.writable_tmpdir);
  }
}

TEST_F(ShutdownTest, MarkerWrittenByStopEndsTheObservation) {
  Observer o("app", kFastPolling);
  ASSERT_TRUE(o.Observe());
  EXPECT_FALSE(o.Done());

  Observer("app").Stop();

  ASSERT_TRUE(o.WaitFor(kDeadline));
  EXPECT_FALSE(fs::exists(Marker())) << "the marker is consumed";
  // The signal handlers go away even when a marker, not a signal, ended the observation.
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
}

TEST_F(ShutdownTest, MarkerOfAnotherAppIsNotSeen) {
  Observer o("app", kFastPolling);
  ASSERT_TRUE(o.Observe());
  Observer("other").Stop();
  // The other app's marker stays and the observer keeps running until its
  // own marker comes.
  Observer("app").Stop();
  ASSERT_TRUE(o.WaitFor(kDeadline));
  // Had the observer taken the other app's marker, it would have been consumed and be missing
  // here.
  EXPECT_TRUE(fs::exists(Marker("other")));
}

TEST_F(ShutdownTest, StaleMarkerIsClearedAtStartAndDoesNotStop) {
  Observer("app").Stop();
  ASSERT_TRUE(fs::exists(Marker()));

  Observer o("app", kFastPolling);
  ASSERT_TRUE(o.Observe());
  // Checked right after Observe returns, so the old marker must be gone by then and not at some
  // later poll.
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(o.Done());

  // Still watching: a fresh request is honoured.
  Observer("app").Stop();
  EXPECT_TRUE(o.WaitFor(kDeadline));
}

TEST_F(ShutdownTest, MarkerOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the marker away";
  logging::testing::CaptureDefault capture;
  Observer o("app", kFastPolling);
  ASSERT_TRUE(o.Observe());
  WriteFile(Marker(), "");
  // The marker now belongs to a user other than the one running the observer, which must neither
  // obey nor delete it.
  ASSERT_EQ(::chown(Marker().c_str(), 65534, 65534), 0);

  ASSERT_TRUE(capture.handler->WaitForMessage("Ignoring shutdown file of another user", kDeadline));
  EXPECT_FALSE(o.Done());
  EXPECT_TRUE(fs::exists(Marker()));

  // Ignoring is not final: the same file counts once its owner is right, without being written
  // again.
  ASSERT_EQ(::chown(Marker().c_str(), 0, 0), 0);
  EXPECT_TRUE(o.WaitFor(kDeadline));
}

class ShutdownSignalTest : public ShutdownTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownSignalTest, SignalEndsTheObservationAndRestoresDefaultHandling) {
  const int sig = GetParam();
  ASSERT_TRUE(DefaultDisposition(sig));
  Observer o("app");  // marker polling far slower than the test
  ASSERT_TRUE(o.Observe());
  EXPECT_FALSE(DefaultDisposition(sig));

  ASSERT_EQ(::raise(sig), 0);

  ASSERT_TRUE(o.WaitFor(kDeadline));
  // Both signals are checked whichever was raised, since one observation covers the two together.
  EXPECT_TRUE(DefaultDisposition(SIGINT));
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
}

// Test name suffixes must be alphanumeric; these replace the default index, so a failure names its
// signal.
std::string SignalName(const ::testing::TestParamInfo<int>& param) {
  return param.param == SIGINT ? "SIGINT" : "SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalTest, ::testing::Values(SIGINT, SIGTERM), SignalName);

TEST_F(ShutdownTest, SignalOfAnEarlierObservationDoesNotCarryOver) {
  {
    Observer first("app");
    ASSERT_TRUE(first.Observe());
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(first.WaitFor(kDeadline));
  }
  Observer second("app", kFastPolling);
  ASSERT_TRUE(second.Observe());
  // The SIGTERM that ended the first observation must not count as a request to the second.
  EXPECT_FALSE(second.Done());
  Observer("app").Stop();
  EXPECT_TRUE(second.WaitFor(kDeadline));
}

TEST_F(ShutdownTest, CloseIsIdempotentAndFinal) {
  Observer o("app", kFastPolling);
  ASSERT_TRUE(o.Observe());
  auto again = o.Observe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "shutdown observer is already observing");

  o.Close();
  o.Close();
  EXPECT_TRUE(o.Done());
  // Wait returns at once after Close, since there is no observation left to wait for.
  EXPECT_TRUE(o.Wait());
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
  auto reopened = o.Observe();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().Text(), "shutdown observer is closed");
}

// The result of Wait tells whether the observation has ended, not why the call returned. A token
// that is already stopped gives false while the observer runs, and the same token gives true after
// Close.
TEST_F(ShutdownTest, CloseWithoutObserveAndWaitThatIsCancelled) {
  { Observer never("app"); }
  Observer o("app");
  ASSERT_TRUE(o.Observe());
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_FALSE(o.Wait(cancel.get_token()));
  EXPECT_FALSE(o.WaitFor(1ms));
  o.Close();
  EXPECT_TRUE(o.Wait(cancel.get_token()));
}

}  // namespace
}  // namespace korvel::shutdown
