// A stop requested on the caller's context from another thread ends an
// exchange in flight at once: the client's wait is woken, not polled.
#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/curl_http_client.h"
#include "test_support/http_server.h"

namespace korvel::net {
namespace {

using korvel::testing::SilentServer;
using korvel::testing::TestHttpServer;
using korvel::testing::TestRequest;
using korvel::testing::TestResponse;
using Clock = std::chrono::steady_clock;

// One call to a server that takes the connection and never answers,
// stopped once the connection is made; returns the error and how long the
// call took to return after the stop.
struct Stopped {
  Result<HttpResponse> response;
  Clock::duration latency;
};

Stopped StopACallToASilentServer(const HttpClient& client, const SilentServer& silent) {
  auto cancellable = Context().WithCancel();
  std::promise<Result<HttpResponse>> answered;
  std::future<Result<HttpResponse>> answer = answered.get_future();
  // No time-out: only the stop can end this call.
  std::jthread caller([&] {
    answered.set_value(
        client.Do(cancellable.context, HttpRequest{"GET", silent.Url(), {}, {}, {}, kDefaultMaxResponseBytes}));
  });
  EXPECT_TRUE(silent.WaitForConnection(std::chrono::seconds(10)));
  Clock::time_point stop = Clock::now();
  cancellable.cancel.Cancel();
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the stopped call did not return";
    std::abort();  // the caller thread cannot be joined
  }
  Clock::duration latency = Clock::now() - stop;
  return Stopped{answer.get(), latency};
}

TEST(HttpClientConcurrencyTest, AStopEndsACallToASilentServerAtOnce) {
  CurlHttpClient client;
  constexpr int kRounds = 10;
  std::vector<Clock::duration> latencies;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SilentServer silent;  // a fresh listen queue for each round
    Stopped stopped = StopACallToASilentServer(client, silent);
    ASSERT_FALSE(stopped.response);
    EXPECT_TRUE(stopped.response.error().Is(ErrorCondition::kCancelled)) << stopped.response.error().Text();
    EXPECT_EQ(stopped.response.error().Text(), "Get \"" + silent.Url() + "\": context canceled");
    // The bound is far from the expected figure (well under a millisecond)
    // so that a loaded machine cannot fail the test; the figure is reported.
    EXPECT_LT(stopped.latency, std::chrono::seconds(1));
    latencies.push_back(stopped.latency);
  }
  std::sort(latencies.begin(), latencies.end());
  auto micros = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  std::cout << "stop-to-return latency over " << kRounds << " calls: median " << micros(latencies[kRounds / 2])
            << " us, max " << micros(latencies.back()) << " us\n";
  RecordProperty("stop_to_return_median_us", static_cast<int>(micros(latencies[kRounds / 2])));
  RecordProperty("stop_to_return_max_us", static_cast<int>(micros(latencies.back())));

  // The handles of the stopped calls serve the next call as usual.
  TestHttpServer server([](const TestRequest& r) { return TestResponse{200, "", "text/plain", r.target, ""}; });
  auto after = client.Do(Context(), HttpRequest{"GET", server.Url() + "/after", {}, {}, {}, kDefaultMaxResponseBytes});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "/after");
}

TEST(HttpClientConcurrencyTest, AStopEndsOnlyTheCallOfThatContext) {
  CurlHttpClient client;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestHttpServer server([released](const TestRequest&) {
    released.wait_for(std::chrono::seconds(10));
    return TestResponse{200, "", "text/plain", "late", ""};
  });
  SilentServer silent;
  std::promise<Result<HttpResponse>> other_answered;
  std::jthread other([&] {
    other_answered.set_value(
        client.Do(Context(), HttpRequest{"GET", server.Url() + "/slow", {}, {}, {}, kDefaultMaxResponseBytes}));
  });

  Stopped stopped = StopACallToASilentServer(client, silent);
  ASSERT_FALSE(stopped.response);
  EXPECT_TRUE(stopped.response.error().Is(ErrorCondition::kCancelled));

  auto other_answer = other_answered.get_future();
  EXPECT_EQ(other_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the other call is still waiting for its answer";
  release.set_value();
  ASSERT_EQ(other_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto response = other_answer.get();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "late");
}

}  // namespace
}  // namespace korvel::net
