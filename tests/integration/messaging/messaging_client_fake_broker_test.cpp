// The messaging client against a scripted broker, for what the Central
// double does not do on request: a token fetch that fails while the broker
// refuses the old token, a server that never answers the close, and a
// caller that gives up on Connect while every attempt is refused.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "integration/messaging_mqtt/fake_broker.h"
#include "logging/testing.h"
#include "messaging/messaging_client.h"
#include "test_support/process.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CapturedRecord;
using logging::testing::CapturingLoggerFactory;
using messaging::ConnectionCredentials;
using messaging::CredentialsProvider;
using messaging::MessagingClient;

// An unsigned token; the client reads it without verification.
std::string Token(std::string_view subject) {
  std::string payload = fmt::format(R"({{"sub":"{}","rol":["korvel"],"aud":["korvel"]}})", subject);
  return EncodeBase64URL(R"({"alg":"none","typ":"JWT"})") + "." + EncodeBase64URL(payload) + ".";
}

// Refreshable credentials agent-1, agent-2, ...; the fetches listed in
// failing (counted from 1) fail as when Central cannot be reached.
class FlakyProvider final : public CredentialsProvider {
 public:
  explicit FlakyProvider(std::vector<int> failing) : failing_(std::move(failing)) {}

  bool CanRefresh() const override { return true; }
  Result<std::optional<ConnectionCredentials>> Credentials(const Context&) override {
    std::lock_guard lock(mutex_);
    if (!current_) {
      ++fetches_;
      if (std::find(failing_.begin(), failing_.end(), fetches_) != failing_.end()) {
        return Fail(ErrorCondition::kUnavailable, "central is not reachable");
      }
      ++minted_;
      std::string id = fmt::format("agent-{}", minted_);
      current_ = ConnectionCredentials{id, Token(id)};
    }
    return current_;
  }
  void Invalidate() override {
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  int Fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

 private:
  const std::vector<int> failing_;
  mutable std::mutex mutex_;
  std::optional<ConnectionCredentials> current_;
  int fetches_ = 0;
  int minted_ = 0;
};

// Cancels a context after a time unless destroyed first: a bound on a
// Connect that would otherwise wait for ever.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds timeout)
      : scoped_(Context().WithCancel()), timer_([this, timeout](std::stop_token own) {
          std::mutex mutex;
          std::condition_variable_any cv;
          std::unique_lock lock(mutex);
          if (!cv.wait_for(lock, own, timeout, [] { return false; }) && !own.stop_requested()) scoped_.cancel.Cancel();
        }) {}
  const Context& Ctx() const { return scoped_.context; }
  void Cancel() const { scoped_.cancel.Cancel(); }

 private:
  CancellableContext scoped_;
  std::jthread timer_;
};

std::size_t CountMessages(const std::vector<CapturedRecord>& records, std::string_view message) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const CapturedRecord& r) { return r.message == message; }));
}

// Reads the CONNECT and answers it: accepted when it carries accepted_id
// (as client identifier), refused with refusal otherwise. Returns whether
// it accepted.
bool AnswerConnect(FakeSession& s, const std::string& accepted_id, int refusal) {
  if (!s.Accept()) return false;
  auto connect = s.ReadPacket();
  if (!connect) return false;
  const bool accept = !accepted_id.empty() && connect->find(accepted_id) != std::string::npos;
  s.Send(ConnackPacket(accept ? 0 : refusal));
  return accept;
}

// After an accepted CONNECT: reads until the client's DISCONNECT, then
// ends the session.
void UntilDisconnect(FakeSession& s) {
  while (auto packet = s.ReadPacket()) {
    if (static_cast<uint8_t>((*packet)[0]) == 0xE0) return;
  }
}

std::unique_ptr<MessagingClient> NewClient(std::shared_ptr<CredentialsProvider> provider, const FakeBroker& broker,
                                           std::shared_ptr<CapturingLoggerFactory> factory) {
  messaging::MessagingClientOptions options;
  options.connect_timeout = 5s;
  options.close_timeout = 300ms;
  // Back-off 160-200 ms: retries come quickly.
  auto client = messaging::NewMessagingClient(std::move(provider), broker.Url(), 200ms, std::move(factory), options);
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

TEST(MessagingClientFakeBrokerTest, AFailedTokenFetchAfterARefusalRefreshesAgainAtTheNextRefusal) {
  // Every CONNECT but agent-2's is refused as a bad token.
  auto broker = FakeBroker::Start([](FakeSession& s) {
    if (AnswerConnect(s, "agent-2", 0x86)) {
      UntilDisconnect(s);
    } else {
      s.IgnoreUntilClosed();
    }
  });
  auto factory = std::make_shared<CapturingLoggerFactory>();
  // Fetch 1 (agent-1) is refused by the broker; fetch 2, the refresh after
  // that refusal, fails; fetch 3 yields agent-2.
  auto provider = std::make_shared<FlakyProvider>(std::vector<int>{2});
  auto client = NewClient(provider, *broker, factory);
  ASSERT_TRUE(client);
  CancelAfter bound(20s);
  auto connected = client->Connect(bound.Ctx());
  ASSERT_TRUE(connected) << connected.error().Text();

  auto records = factory->handler->Records();
  EXPECT_EQ(provider->Fetches(), 3);
  EXPECT_EQ(CountMessages(records, "Could not refresh credentials"), 1u);
  EXPECT_EQ(CountMessages(records, "Credentials rejected by broker"), 2u);
  EXPECT_EQ(CountMessages(records, "Refreshing token"), 2u);
  EXPECT_EQ(CountMessages(records, "Authorization failed after token refresh"), 0u) << "no refreshed token was refused";
  auto up = std::find_if(records.begin(), records.end(),
                         [](const CapturedRecord& r) { return r.message == "Connection established"; });
  ASSERT_NE(up, records.end());
  EXPECT_EQ(up->Text("client_id"), "agent-2");
  client->Disconnect();
}

TEST(MessagingClientFakeBrokerTest, ACloseTheServerNeverAnswersIsLoggedAsAFailure) {
  Mailbox<bool> disconnect_seen;
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    if (!AnswerConnect(s, "agent-1", 0x86)) return;
    while (auto packet = s.ReadPacket()) {
      if (static_cast<uint8_t>((*packet)[0]) == 0xE0) {
        disconnect_seen.Put(true);
        break;
      }
    }
    s.IgnoreUntilClosed();  // the Close frame stays unanswered
  });
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto client =
      NewClient(std::make_shared<messaging::StaticCredentialsProvider>("agent-1", Token("agent-1")), *broker, factory);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect());
  EXPECT_FALSE(factory->handler->Contains(Level::kError, "Failure disconnecting from broker"));
  client->Disconnect();
  EXPECT_TRUE(disconnect_seen.Take(5s));
  auto records = factory->handler->Records();
  auto failure = std::find_if(records.begin(), records.end(),
                              [](const CapturedRecord& r) { return r.message == "Failure disconnecting from broker"; });
  ASSERT_NE(failure, records.end());
  EXPECT_EQ(failure->level, Level::kError);
  EXPECT_NE(failure->Text("error").find("no close"), std::string::npos) << failure->Text("error");
  EXPECT_EQ(CountMessages(records, "Failure disconnecting from broker"), 1u);
}

TEST(MessagingClientFakeBrokerTest, AnOrderlyCloseLogsNoFailure) {
  auto broker = FakeBroker::Start([](FakeSession& s) {
    if (AnswerConnect(s, "agent-1", 0x86)) UntilDisconnect(s);
  });
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto client =
      NewClient(std::make_shared<messaging::StaticCredentialsProvider>("agent-1", Token("agent-1")), *broker, factory);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect());
  client->Disconnect();
  EXPECT_FALSE(factory->handler->Contains(Level::kError, "Failure disconnecting from broker"));
}

TEST(MessagingClientFakeBrokerTest, GivingUpOnConnectStopsTheReconnectingManager) {
  // Every attempt is refused; the static token cannot be refreshed.
  auto broker = FakeBroker::Start([](FakeSession& s) {
    AnswerConnect(s, "", 0x87);
    s.IgnoreUntilClosed();
  });
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto client =
      NewClient(std::make_shared<messaging::StaticCredentialsProvider>("agent-1", Token("agent-1")), *broker, factory);
  ASSERT_TRUE(client);
  CancelAfter caller(60s);
  const int threads = ThreadCount();
  std::jthread giving_up([&] {
    // Gives up once the broker has refused twice, so the manager is
    // between retries.
    (void)factory->handler->WaitFor(
        [](const auto& records) {
          return CountMessages(records, "Authorization rejected by broker; credentials cannot be refreshed") >= 2;
        },
        20s);
    caller.Cancel();
  });
  auto connected = client->Connect(caller.Ctx());
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().Is(ErrorCondition::kCancelled)) << connected.error().Text();
  giving_up.join();
  EXPECT_FALSE(client->IsConnected());
  // Nothing of the client runs any more: no manager retrying, no I/O thread.
  EXPECT_TRUE(ThreadsSettleAtMost(threads)) << ThreadCount() << " threads, " << threads << " before";
  const std::size_t refusals =
      CountMessages(factory->handler->Records(), "Authorization rejected by broker; credentials cannot be refreshed");
  // Disconnect after the stop changes nothing.
  client->Disconnect();
  EXPECT_FALSE(client->Connect());
  EXPECT_EQ(
      CountMessages(factory->handler->Records(), "Authorization rejected by broker; credentials cannot be refreshed"),
      refusals);
}

}  // namespace
}  // namespace korvel::testing
