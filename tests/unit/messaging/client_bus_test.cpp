/*
 * Checks the bus that turns client subscriptions into message queues, one queue per filter. A
 * message goes from the fake client's `Deliver` through the handler the bus registered into the
 * queue, where the test reads it. Most tests end a subscription first and then drain its queue,
 * because draining stops when the queue closes and messages that arrived earlier must still come
 * out. The rest covers refused operations and which of them leave a filter registered.
 */
#include "messaging/client_bus.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing.h"
#include "unit/messaging/fake_message_client.h"

namespace korvel::messaging {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::FakeMessageClient;

// Reads until the queue closes; fails the test if it stays open past the
// deadline.
std::vector<Message> Drain(MessageQueue& queue) {
  std::vector<Message> out;
  std::stop_source deadline;
  // The predicate is constantly false, so the wait ends after 10 s or when the destructor of the
  // thread asks it to stop. Both ways request the stop on `deadline`; once the loop below has
  // ended nobody listens to it any more. `deadline` is declared before `timer` so that it outlives
  // the thread using it.
  std::jthread timer([&deadline](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, stop, 10s, [] { return false; })) deadline.request_stop();
  });
  while (auto message = queue.Receive(deadline.get_token())) out.push_back(std::move(*message));
  // `Receive` comes back empty for a closed queue and for a passed deadline alike; `Closed` tells
  // the two apart.
  EXPECT_TRUE(queue.Closed()) << "queue still open after 10 s";
  return out;
}

// `factory_` has to be declared before `client_`, whose initializer already takes a logger from
// it. `bus_` comes last so that it is released before the client it points to.
class ClientBusTest : public ::testing::Test {
 protected:
  ClientBusTest() : client_(std::nullopt, factory_.NewNamedLogger("bus")) {
    auto bus = ClientBus::New(&client_, factory_.NewNamedLogger("bus"));
    // An `ASSERT_` macro returns from the function, which a constructor doesn't allow, hence
    // `EXPECT_TRUE`.
    EXPECT_TRUE(bus);
    bus_ = *bus;
  }

  logging::testing::CapturingLoggerFactory factory_;
  FakeMessageClient client_;
  std::shared_ptr<ClientBus> bus_;
};

TEST_F(ClientBusTest, NewRefusesAbsentClient) {
  auto bus = ClientBus::New(nullptr, {});
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().Text(), "message client is nil");
}

TEST_F(ClientBusTest, SubscribesAtQoS1AndDeliversInArrivalOrder) {
  auto queue = bus_->Subscribe("job/kvl/+");
  ASSERT_TRUE(queue) << queue.error().Text();
  EXPECT_EQ(client_.Subscriptions(), (std::map<std::string, std::uint8_t>{{"job/kvl/+", 1}}));
  // Spreads the messages over three topics under one filter; message 4, for example, goes to
  // "job/kvl/a1" as "m4". Order must hold across the topics, not just within one.
  for (int i = 0; i < 100; ++i) client_.Deliver(fmt::format("job/kvl/a{}", i % 3), fmt::format("m{}", i));
  // Unsubscribing before reading must not discard the 100 messages already delivered, and it is
  // what lets `Drain` finish.
  bus_->Unsubscribe("job/kvl/+");
  auto got = Drain(**queue);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].topic, fmt::format("job/kvl/a{}", i % 3));
    EXPECT_EQ(got[i].payload, fmt::format("m{}", i));
  }
  EXPECT_EQ(client_.Unsubscribed(), std::vector<std::string>{"job/kvl/+"});
  EXPECT_TRUE(bus_->Filters().empty());
}

TEST_F(ClientBusTest, SecondSubscribeOfAFilterFailsAndLeavesTheFirstAlone) {
  auto first = bus_->Subscribe("job/kvl/a1");
  ASSERT_TRUE(first);
  auto second = bus_->Subscribe("job/kvl/a1");
  ASSERT_FALSE(second);
  // The fake client words its own duplicate error differently, so this text shows that the refusal
  // comes from the bus.
  EXPECT_EQ(second.error().Text(), "a channel with filter job/kvl/a1 already exists");
  EXPECT_TRUE(second.error().Is(ErrorCondition::kConflict));
  client_.Deliver("job/kvl/a1", "still here");
  auto message = (*first)->Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "still here");
  EXPECT_FALSE((*first)->Closed());
}

TEST_F(ClientBusTest, FailedClientSubscribeReturnsTheErrorAndForgetsTheFilter) {
  client_.FailSubscribe(Error("broker said no", ErrorCondition::kForbidden));
  auto queue = bus_->Subscribe("job/kvl/a1");
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().Text(), "broker said no");
  EXPECT_TRUE(bus_->Filters().empty());
  // Lifts the failure. A filter left behind by the failed attempt would make the second subscribe
  // fail as a duplicate.
  client_.FailSubscribe(std::nullopt);
  EXPECT_TRUE(bus_->Subscribe("job/kvl/a1"));
}

// Both errors must leave the subscription as it was; they differ in the log. A connection that is
// down is passed over silently, while another refusal is logged as an error.
TEST_F(ClientBusTest, UnsubscribeFailures) {
  struct Case {
    const char* name;
    Error error;
    bool logged;
  };
  const Case cases[] = {
      {"connection_down", Error("connection with the MQTT server is currently down", ErrorCondition::kUnavailable),
       false},
      {"other", Error("unsuback refused", ErrorCondition::kForbidden), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = bus_->Subscribe("job/kvl/a1");
    ASSERT_TRUE(queue);
    // Drops the records of the previous row, so that `Contains` judges this one alone.
    factory_.handler->Clear();
    client_.FailUnsubscribe(c.error);
    bus_->Unsubscribe("job/kvl/a1");
    EXPECT_EQ(factory_.handler->Contains(Level::kError, "Failure unsubscribing from MessageBus"), c.logged);
    // The queue stays registered and open, and still delivers.
    EXPECT_FALSE((*queue)->Closed());
    EXPECT_EQ(bus_->Filters(), std::vector<std::string>{"job/kvl/a1"});
    client_.Deliver("job/kvl/a1", "x");
    EXPECT_TRUE((*queue)->Receive());
    // Now the unsubscribe succeeds, which closes the queue and frees the filter for the next row.
    // Nothing is left to drain, since "x" was read above.
    client_.FailUnsubscribe(std::nullopt);
    bus_->Unsubscribe("job/kvl/a1");
    EXPECT_TRUE(Drain(**queue).empty());
  }
}

TEST_F(ClientBusTest, UnsubscribeOfAnUnknownFilterDoesNothing) {
  bus_->Unsubscribe("job/kvl/none");
  EXPECT_TRUE(client_.Unsubscribed().empty());
  // The fake records successful unsubscribes only, so the empty list above isn't enough; the log
  // must also show no failure.
  EXPECT_EQ(factory_.handler->Count(), 0u);
}

TEST_F(ClientBusTest, UnsubscribeAllClosesEveryQueueAfterItsMessages) {
  auto a = bus_->Subscribe("a/#");
  auto b = bus_->Subscribe("b/+");
  ASSERT_TRUE(a && b);
  client_.Deliver("a/1", "one");
  client_.Deliver("b/2", "two");
  bus_->UnsubscribeAll();
  EXPECT_EQ(Drain(**a), (std::vector<Message>{{"a/1", "one"}}));
  EXPECT_EQ(Drain(**b), (std::vector<Message>{{"b/2", "two"}}));
  EXPECT_TRUE(bus_->Filters().empty());
}

// The queue is held by the test as well and outlives the bus. The handler still registered with
// the client must therefore cope with the bus being gone: "after" is taken by the handler but
// never reaches the queue.
TEST_F(ClientBusTest, DestroyingTheBusClosesQueuesAndLateDeliveriesAreDropped) {
  auto queue = bus_->Subscribe("a/b");
  ASSERT_TRUE(queue);
  client_.Deliver("a/b", "before");
  bus_.reset();
  EXPECT_EQ(client_.Deliver("a/b", "after"), 1u);  // the client still holds the handler
  EXPECT_EQ(Drain(**queue), (std::vector<Message>{{"a/b", "before"}}));
}

TEST_F(ClientBusTest, PublishAndIdentityPassThrough) {
  domain::Identity identity;
  identity.subject = "S";
  client_.SetIdentity(identity);
  ASSERT_TRUE(bus_->Identity());
  EXPECT_EQ(bus_->Identity()->subject, "S");
  ASSERT_TRUE(bus_->Publish("t/1", "body", true, 1));
  auto sent = client_.Publications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "t/1");
  EXPECT_EQ(sent[0].payload, "body");
  EXPECT_TRUE(sent[0].retain);
  EXPECT_EQ(sent[0].qos, 1);
  // The bus has to hand the client's error on with its condition, since callers test for the
  // condition.
  client_.FailPublish(Error("message client is not connected", ErrorCondition::kUnavailable));
  auto failed = bus_->Publish("t/1", "body", false, 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorCondition::kUnavailable));
}

}  // namespace
}  // namespace korvel::messaging
