/*
 * Checks the channel's rules from a single thread: order, closing, stop requests, deadlines,
 * capacity and move-only values. A refused Send shows as false and a receive without a value as an
 * empty optional. No other thread could release a blocked call here, so each receive follows a
 * queued value, a close, a stop or a deadline that lets it return.
 */
#include "core/channel.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// The default channel takes 1000 values with nobody receiving, so a limit below that would hang
// the test.
TEST(ChannelTest, DeliversInSendingOrder) {
  Channel<int> channel;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(channel.Send(i));
  EXPECT_EQ(channel.Size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(channel.Receive(), i);
  EXPECT_EQ(channel.TryReceive(), std::nullopt);
}

// Only the first Close reports true. Sending is refused from then on, while "a" and "b" still come
// out in order, and only then do receives come back empty.
TEST(ChannelTest, CloseTakesEffectOnceAndKeepsQueuedValues) {
  Channel<std::string> channel(4);
  ASSERT_TRUE(channel.Send("a"));
  ASSERT_TRUE(channel.Send("b"));
  EXPECT_TRUE(channel.Close());
  EXPECT_FALSE(channel.Close());
  EXPECT_TRUE(channel.Closed());
  EXPECT_FALSE(channel.Send("late"));
  EXPECT_EQ(channel.Receive(), "a");
  EXPECT_EQ(channel.TryReceive(), "b");
  EXPECT_EQ(channel.Receive(), std::nullopt);
  EXPECT_EQ(channel.TryReceive(), std::nullopt);
}

// One value is queued and one slot is free, so both calls could succeed. They fail because the
// stop is given priority, and neither changes the queue.
TEST(ChannelTest, RequestedStopWinsOverRoomAndValues) {
  Channel<int> channel(2);
  ASSERT_TRUE(channel.Send(1));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(channel.Send(2, stop.get_token()));
  EXPECT_EQ(channel.Receive(stop.get_token()), std::nullopt);
  // The value is still there for a caller that drains on purpose.
  EXPECT_EQ(channel.TryReceive(), 1);
}

TEST(ChannelTest, FullBoundedChannelRefusesAStoppedSender) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(channel.Send(2, stop.get_token()));  // returns instead of blocking
  EXPECT_EQ(channel.Size(), 1u);
}

// A deadline in the past turns ReceiveUntil into a receive that does not wait: it takes what is
// queued or returns empty.
TEST(ChannelTest, ReceiveUntilEndsAtTheDeadlineTheCloseOrTheStop) {
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  Channel<int> channel;
  EXPECT_EQ(channel.ReceiveUntil(past), std::nullopt) << "nothing queued: the time-out";
  EXPECT_FALSE(channel.Closed());
  ASSERT_TRUE(channel.Send(1));
  EXPECT_EQ(channel.ReceiveUntil(past), 1) << "a queued value is taken even past the deadline";
  std::stop_source stop;
  stop.request_stop();
  ASSERT_TRUE(channel.Send(2));
  // The 2 is queued and the deadline is far off, so only the stop can explain the empty result.
  // The value stays for the receive after the close.
  EXPECT_EQ(channel.ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::hours(1), stop.get_token()),
            std::nullopt);
  channel.Close();
  EXPECT_EQ(channel.ReceiveUntil(past), 2) << "values sent before the close are still delivered";
  EXPECT_EQ(channel.ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), std::nullopt);
  EXPECT_TRUE(channel.Closed());
}

// A requested capacity of 0 is raised to 1, since otherwise a Send could never find room.
TEST(ChannelTest, ZeroCapacityHoldsOneValue) {
  Channel<int> channel(0);
  EXPECT_EQ(channel.Capacity(), 1u);
  ASSERT_TRUE(channel.Send(7));
  EXPECT_EQ(channel.Receive(), 7);
}

// A unique_ptr cannot be copied, so this compiles only if the value is moved all the way through
// the channel.
TEST(ChannelTest, CarriesMoveOnlyValues) {
  Channel<std::unique_ptr<int>> channel(1);
  ASSERT_TRUE(channel.Send(std::make_unique<int>(5)));
  auto value = channel.Receive();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 5);
}

}  // namespace
}  // namespace korvel
