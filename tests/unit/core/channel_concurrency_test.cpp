// Channel behaviour with real threads: many producers and consumers, and
// threads that are blocked when the channel closes or their stop comes.
#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
// Upper limit for one wait. Waits end as soon as their condition holds, so the full time passes
// only when an expected wake-up does not come.
constexpr auto kDeadline = 10s;

// Waits until condition holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition) {
  // The steady clock is not moved by changes to the system time. The condition is tested before
  // the clock, so it is evaluated at least once.
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Producer p sends the values from p * 5000 to p * 5000 + 4999, for example 10007 for p = 2 and i
// = 7. No two sends share a value, so each slot of seen counts the deliveries of one send: 0 means
// lost, 2 means delivered twice.
TEST(ChannelConcurrencyTest, ManyProducersAndConsumersDeliverEveryValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  // Room for 8 values against 20000 sent makes producers wait for consumers, so the blocking paths
  // are used too.
  Channel<int> channel(8);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);

  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Receive gives an empty optional once the channel is closed and drained, which ends the loop.
    consumers.emplace_back([&] {
      while (auto value = channel.Receive()) seen[static_cast<size_t>(*value)].fetch_add(1);
    });
  }
  {
    // The end of this block joins the producers. Closing before that could make a Send return
    // false.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // In a lambda a failed ASSERT returns from the lambda only, so it ends this producer and
        // not the test.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(channel.Send(p * kPerProducer + i));
      });
    }
  }
  EXPECT_TRUE(channel.Close());
  consumers.clear();  // joins; each consumer ends once the channel is drained
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

// Waiting for BlockedReceivers() to reach 1 makes sure that Close meets a thread that is already
// asleep. Without it the close could come first and the wake-up would go untested.
TEST(ChannelConcurrencyTest, CloseWakesABlockedReceiver) {
  Channel<int> channel;
  auto result = std::async(std::launch::async, [&] { return channel.Receive(); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedReceivers() == 1; }));
  EXPECT_TRUE(channel.Close());
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
}

TEST(ChannelConcurrencyTest, AValueOrTheCloseWakesAReceiverWaitingForADeadline) {
  Channel<int> channel;
  // An hour is far beyond kDeadline, so a return within the wait below cannot be the time-out.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto first = std::async(std::launch::async, [&] { return channel.ReceiveUntil(far); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedReceivers() == 1; }));
  ASSERT_TRUE(channel.Send(7));
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(first.get(), 7);

  auto second = std::async(std::launch::async, [&] { return channel.ReceiveUntil(far); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedReceivers() == 1; }));
  EXPECT_TRUE(channel.Close());
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(second.get(), std::nullopt);
}

// The single slot is taken, so the second Send has to block. The close makes it return false and
// its value is dropped, while the value queued earlier is still delivered.
TEST(ChannelConcurrencyTest, CloseWakesABlockedSender) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  auto result = std::async(std::launch::async, [&] { return channel.Send(2); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedSenders() == 1; }));
  EXPECT_TRUE(channel.Close());
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(channel.Receive(), 1);
  EXPECT_EQ(channel.Receive(), std::nullopt);
}

TEST(ChannelConcurrencyTest, StopWakesABlockedReceiver) {
  Channel<int> channel;
  // A jthread returns no value, so the promise carries the result out. It is declared before the
  // thread and therefore outlives it, as the thread is joined first on destruction.
  std::promise<std::optional<int>> received;
  auto result = received.get_future();
  std::jthread receiver([&](std::stop_token stop) { received.set_value(channel.Receive(stop)); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedReceivers() == 1; }));
  // Sets the token that jthread passed to its own function. The stop ends this one call and leaves
  // the channel open for others.
  receiver.request_stop();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_FALSE(channel.Closed());
}

TEST(ChannelConcurrencyTest, StopWakesABlockedSender) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  std::promise<bool> sent;
  auto result = sent.get_future();
  std::jthread sender([&](std::stop_token stop) { sent.set_value(channel.Send(2, stop)); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedSenders() == 1; }));
  sender.request_stop();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // Still only the first value: the stopped Send must not have queued its own.
  EXPECT_EQ(channel.Size(), 1u);
}

TEST(ChannelConcurrencyTest, BlockedSenderProceedsWhenRoomAppears) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  auto result = std::async(std::launch::async, [&] { return channel.Send(2); });
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedSenders() == 1; }));
  // Taking the 1 frees the only slot, which lets the blocked Send finish and queue its 2.
  EXPECT_EQ(channel.Receive(), 1);
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(channel.Receive(), 2);
}

// One value may release only one of the three waiting receivers with a value. The other two leave
// empty-handed after the close.
TEST(ChannelConcurrencyTest, ValueWakesOneOfSeveralBlockedReceivers) {
  Channel<int> channel;
  std::atomic<int> delivered{0};
  std::vector<std::jthread> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      if (channel.Receive()) delivered.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return channel.BlockedReceivers() == 3; }));
  ASSERT_TRUE(channel.Send(42));
  ASSERT_TRUE(WaitUntil([&] { return delivered.load() == 1; }));
  channel.Close();
  // Joining before the last check means that a wrong second delivery would have been counted by
  // then.
  receivers.clear();
  EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
}  // namespace korvel
