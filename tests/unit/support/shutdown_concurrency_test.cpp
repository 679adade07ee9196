// Races between the observer's tasks, Close from several threads and
// several observers sharing the process's signals. Run under
// ThreadSanitizer as well.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/shutdown.h"
#include "test_support/env.h"
#include "test_support/temp_dir.h"

namespace korvel::shutdown {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 10s;
// A short interval makes the polling overlap with the closing threads in many of the rounds.
constexpr ObserverOptions kFastPolling{.poll_interval = 1ms};

bool DefaultDisposition(int sig) {
  // Passing no new action makes sigaction only read the current one, so the check does not disturb
  // the handler.
  struct sigaction current = {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

class ShutdownConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tmpdir_.Set("TMPDIR", dir_.str());
  }

  // Declared before tmpdir_ so that it is destroyed after it, and the directory outlives the guard
  // of the variable that points to it.
  korvel::testing::TempDir dir_{"korvel-shutdown"};
  korvel::testing::ScopedEnv tmpdir_;
};

TEST_F(ShutdownConcurrencyTest, OneSignalEndsEveryObserverAndTheLastRestoresHandling) {
  Observer first("a");
  Observer second("b");
  Observer third("c");
  ASSERT_TRUE(first.Observe());
  ASSERT_TRUE(second.Observe());
  ASSERT_TRUE(third.Observe());

  third.Close();
  EXPECT_FALSE(DefaultDisposition(SIGTERM)) << "others still watch";
  // If closing the third observer had restored the default action, this signal would end the test
  // process.
  ASSERT_EQ(::raise(SIGTERM), 0);

  EXPECT_TRUE(first.WaitFor(kDeadline));
  EXPECT_TRUE(second.WaitFor(kDeadline));
  EXPECT_TRUE(DefaultDisposition(SIGTERM));
}

TEST_F(ShutdownConcurrencyTest, MarkerAndCloseFromManyThreadsEndOnce) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto observer = std::make_unique<Observer>("app", kFastPolling);
    ASSERT_TRUE(observer->Observe());
    std::vector<std::jthread> threads;
    // A separate Observer with the same name asks the watching one to stop, in competition with
    // the three Close calls.
    threads.emplace_back([] { Observer("app").Stop(); });
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&observer] { observer->Close(); });
      threads.emplace_back([&observer] { EXPECT_TRUE(observer->WaitFor(kDeadline)); });
    }
    // Destroying a jthread joins it, so no thread still uses the observer when it is reset below.
    threads.clear();
    EXPECT_TRUE(observer->Done());
    observer.reset();
    EXPECT_TRUE(DefaultDisposition(SIGTERM));
    EXPECT_TRUE(DefaultDisposition(SIGINT));
  }
}

}  // namespace
}  // namespace korvel::shutdown
