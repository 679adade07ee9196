// The typed adapters' threads: readers that wait on a full queue, close
// and destruction while they wait, delayed announcements that are stopped.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/testing.h"
#include "messaging/announcements.h"
#include "messaging/subscribers.h"
#include "unit/messaging/adapter_test_util.h"
#include "unit/messaging/fake_message_client.h"

namespace korvel::messaging {
namespace {

using namespace std::chrono_literals;
using testing::FakeMessageClient;
using testing::JobJson;
using testing::MakeIdentity;

class AdaptersConcurrencyTest : public ::testing::Test {
 protected:
  AdaptersConcurrencyTest() : client_(MakeIdentity("S", {"korvel"})) {}

  logging::testing::CapturingLoggerFactory factory_{logging::Level::kWarn};
  FakeMessageClient client_;
  std::shared_ptr<MessageBus> bus_ = client_.NewBus();
};

// More jobs than the job queue holds arrive while the worker does not read:
// the reader waits, the bus keeps the rest, and all arrive in order.
TEST_F(AdaptersConcurrencyTest, SlowWorkerLosesNoJob) {
  constexpr int kJobs = 3000;
  auto subscriber = JobSubscriber::New(bus_, &factory_);
  ASSERT_TRUE(subscriber);
  auto jobs = (*subscriber)->Subscribe();
  ASSERT_TRUE(jobs);
  auto io = std::async(std::launch::async, [this] {
    for (int i = 0; i < kJobs; ++i) client_.Deliver("job/kvl/S", JobJson(std::to_string(i)));
  });
  ASSERT_EQ(io.wait_for(30s), std::future_status::ready);
  for (int i = 0; i < kJobs; ++i) {
    auto job = (*jobs)->Receive();
    ASSERT_TRUE(job);
    ASSERT_EQ(job->id, std::to_string(i));
  }
  (*subscriber)->Close();
  EXPECT_FALSE((*jobs)->Receive());
}

// The reader blocks on a full job queue; destroying the subscriber stops
// and joins it, and the job queue ends.
TEST_F(AdaptersConcurrencyTest, DestroyingASubscriberStopsABlockedReader) {
  auto subscriber = JobSubscriber::New(bus_, &factory_);
  ASSERT_TRUE(subscriber);
  auto jobs = (*subscriber)->Subscribe();
  ASSERT_TRUE(jobs);
  for (int i = 0; i < 1100; ++i) client_.Deliver("job/kvl/S", JobJson(std::to_string(i)));
  while ((*jobs)->BlockedSenders() == 0) std::this_thread::yield();
  auto destroy = std::async(std::launch::async, [s = std::move(*subscriber)]() mutable { s.reset(); });
  ASSERT_EQ(destroy.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE((*jobs)->Closed());
}

TEST_F(AdaptersConcurrencyTest, DelayedConnectAnnouncementEndsEarlyWhenStopped) {
  auto hook = NewOnConnectedHandler(std::chrono::hours(1), &factory_);
  ASSERT_TRUE(hook);
  std::jthread runner([this, &hook](std::stop_token stop) { (*hook)(client_, stop); });
  runner.request_stop();
  auto joined = std::async(std::launch::async, [&runner] { runner.join(); });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(client_.Publications().empty());
}

TEST_F(AdaptersConcurrencyTest, DelayedConnectAnnouncementIsSentAfterTheDelay) {
  auto hook = NewOnConnectedHandler(20ms, &factory_);
  ASSERT_TRUE(hook);
  auto start = std::chrono::steady_clock::now();
  (*hook)(client_, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_EQ(client_.Publications().size(), 1u);
  EXPECT_EQ(client_.Publications()[0].topic, "sig/kvl/con/S");
}

}  // namespace
}  // namespace korvel::messaging
