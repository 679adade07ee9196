// The bus under threads: deliveries from an I/O thread, readers on their
// own threads, unsubscribes in the middle. Run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing.h"
#include "messaging/client_bus.h"
#include "unit/messaging/fake_message_client.h"

namespace korvel::messaging {
namespace {

using namespace std::chrono_literals;
using testing::FakeMessageClient;

class ClientBusConcurrencyTest : public ::testing::Test {
 protected:
  ClientBusConcurrencyTest() {
    auto bus = ClientBus::New(&client_, factory_.NewNamedLogger("bus"));
    EXPECT_TRUE(bus);
    bus_ = *bus;
  }

  logging::testing::CapturingLoggerFactory factory_;
  FakeMessageClient client_;
  std::shared_ptr<ClientBus> bus_;
};

// A reader that stops reading must hold up neither the I/O thread nor lose
// a message: many times the intermediate capacity goes through while nobody
// reads, and all of it arrives later in order.
TEST_F(ClientBusConcurrencyTest, ReaderThatStopsReadingHoldsUpNoDeliveryAndLosesNothing) {
  constexpr int kCount = 20 * static_cast<int>(ClientBus::kIntermediateCapacity);
  auto queue = bus_->Subscribe("job/kvl/a1");
  ASSERT_TRUE(queue);
  auto io = std::async(std::launch::async, [this] {
    for (int i = 0; i < kCount; ++i) client_.Deliver("job/kvl/a1", std::to_string(i));
  });
  ASSERT_EQ(io.wait_for(30s), std::future_status::ready) << "deliveries were held up by the reader";
  for (int i = 0; i < kCount; ++i) {
    auto message = (*queue)->Receive();
    ASSERT_TRUE(message);
    ASSERT_EQ(message->payload, std::to_string(i));
  }
}

// Several filters delivered from several threads while readers read and
// UnsubscribeAll runs: every reader sees an unbroken prefix of its
// sequence and then the end.
TEST_F(ClientBusConcurrencyTest, ConcurrentDeliveriesReadersAndUnsubscribeAll) {
  constexpr int kFilters = 4;
  constexpr int kPerFilter = 5000;
  std::vector<std::shared_ptr<MessageQueue>> queues;
  for (int f = 0; f < kFilters; ++f) {
    auto queue = bus_->Subscribe(fmt::format("f{}/+", f));
    ASSERT_TRUE(queue);
    queues.push_back(*queue);
  }
  std::atomic<int> delivered{0};
  std::vector<std::jthread> producers;
  for (int f = 0; f < kFilters; ++f) {
    producers.emplace_back([this, f, &delivered] {
      for (int i = 0; i < kPerFilter; ++i) {
        client_.Deliver(fmt::format("f{}/x", f), std::to_string(i));
        delivered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::future<int>> readers;
  for (int f = 0; f < kFilters; ++f) {
    readers.push_back(std::async(std::launch::async, [queue = queues[f]] {
      int next = 0;
      while (auto message = queue->Receive()) {
        if (message->payload != std::to_string(next)) return -1;
        ++next;
      }
      return next;
    }));
  }
  while (delivered.load() < kFilters * kPerFilter / 2) std::this_thread::yield();
  bus_->UnsubscribeAll();
  for (auto& p : producers) p.join();
  for (int f = 0; f < kFilters; ++f) {
    ASSERT_EQ(readers[f].wait_for(30s), std::future_status::ready) << "reader " << f << " never saw the end";
    int got = readers[f].get();
    EXPECT_GE(got, 0) << "reader " << f << " saw a message out of order";
    EXPECT_LE(got, kPerFilter);
  }
}

TEST_F(ClientBusConcurrencyTest, DestroyingTheBusWakesABlockedReader) {
  auto queue = bus_->Subscribe("a/b");
  ASSERT_TRUE(queue);
  auto reader = std::async(std::launch::async, [queue = *queue] { return queue->Receive().has_value(); });
  while ((*queue)->BlockedReceivers() == 0) std::this_thread::yield();
  bus_.reset();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
}

// Subscribing and unsubscribing filters while another thread delivers to
// them: no delivery blocks and no relay outlives its subscription.
TEST_F(ClientBusConcurrencyTest, SubscribeAndUnsubscribeWhileDelivering) {
  std::atomic<bool> done{false};
  std::jthread io([this, &done] {
    while (!done.load()) client_.Deliver("c/1", "x");
  });
  for (int round = 0; round < 200; ++round) {
    auto queue = bus_->Subscribe("c/+");
    ASSERT_TRUE(queue);
    bus_->Unsubscribe("c/+");
    std::size_t drained = 0;
    while ((*queue)->Receive()) ++drained;
    EXPECT_TRUE((*queue)->Closed());
  }
  done.store(true);
}

}  // namespace
}  // namespace korvel::messaging
