// A context's stop crossing threads: the parent's stop reaches children
// that other threads create, cancel and wait on.
#include "core/context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// No step is needed to make sure that the thread is already waiting: a wait that starts after the
// stop returns at once with the same result.
TEST(ContextConcurrencyTest, ParentStopWakesAThreadWaitingOnTheChild) {
  std::stop_source source;
  // The parent is a temporary that is gone after this line, yet the child must still follow the
  // source.
  auto child = Context(source.get_token()).WithCancel();
  std::promise<bool> woke;
  std::jthread waiter([&, token = child.context.StopToken()] {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    // The predicate stays false and nobody notifies, so only the stop can end the wait. It then
    // returns the predicate's false, which the negation turns into true.
    woke.set_value(!never_notified.wait(lock, token, [] { return false; }));
  });
  source.request_stop();
  auto result = woke.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The stop lands at an arbitrary moment among 800 children. The 400 with an even i cancel
// themselves and must count as stopped; the others count only if the parent's stop has reached
// them.
TEST(ContextConcurrencyTest, ChildrenMadeAndCancelledWhileTheParentStops) {
  std::stop_source source;
  Context root(source.get_token());
  std::vector<std::jthread> threads;
  std::atomic<int> stopped{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto child = root.WithCancel();
        if (i % 2 == 0) child.cancel.Cancel();
        if (child.context.Stopped()) stopped.fetch_add(1);
      }
    });
  }
  source.request_stop();
  threads.clear();
  EXPECT_TRUE(root.WithCancel().context.Stopped());
  EXPECT_GE(stopped.load(), 400);  // at least every cancelled one
}

}  // namespace
}  // namespace korvel
