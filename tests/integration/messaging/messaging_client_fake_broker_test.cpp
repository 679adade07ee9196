// The messaging client against a scripted broker, for what the Central
// double does not do on request: a token fetch that fails while the broker
// refuses the old token, a server that never answers the close, a caller
// that gives up on Connect while every attempt is refused, refusing
// CONNACKs of any reason code and string, packets that break the protocol,
// and several filters of one agent (for connected hooks and for a bus
// subscription ended while the connection is up).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "messaging/message_bus.h"
#include "messaging/messaging_client.h"
#include "messaging/mqtt/codec.h"
#include "messaging/topics.h"
#include "test_support/process.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::testing::CapturedRecord;
using logging::testing::CapturingLoggerFactory;
using messaging::ConnectionCredentials;
using messaging::CredentialsProvider;
using messaging::MessageClient;
using messaging::MessagingClient;

// An unsigned token; the client reads it without verification. With
// expires_in it carries an expiry that many seconds from now.
std::string Token(std::string_view subject, std::optional<std::chrono::seconds> expires_in = std::nullopt) {
  std::string expiry;
  if (expires_in) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    expiry = fmt::format(R"(,"exp":{})", (now + *expires_in).count());
  }
  std::string payload = fmt::format(R"({{"sub":"{}","rol":["korvel"],"aud":["korvel"]{}}})", subject, expiry);
  return EncodeBase64URL(R"({"alg":"none","typ":"JWT"})") + "." + EncodeBase64URL(payload) + ".";
}

// Refreshable credentials agent-1, agent-2, ...; the fetches listed in
// failing (counted from 1) fail as when Central cannot be reached. With
// first_expires_in the first token carries an expiry that far ahead.
class FlakyProvider final : public CredentialsProvider {
 public:
  explicit FlakyProvider(std::vector<int> failing, std::optional<std::chrono::seconds> first_expires_in = std::nullopt)
      : failing_(std::move(failing)), first_expires_in_(first_expires_in) {}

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
      current_ = ConnectionCredentials{id, Token(id, minted_ == 1 ? first_expires_in_ : std::nullopt)};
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
  const std::optional<std::chrono::seconds> first_expires_in_;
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

// The reason string property of a CONNACK.
std::string ReasonStringProperty(const std::string& text) {
  return std::string{'\x1F', static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)} + text;
}

const CapturedRecord* FindRecord(const std::vector<CapturedRecord>& records, std::string_view message) {
  auto it = std::find_if(records.begin(), records.end(), [&](const CapturedRecord& r) { return r.message == message; });
  return it == records.end() ? nullptr : &*it;
}

std::string ConnectedAs(const std::vector<CapturedRecord>& records) {
  auto up = std::find_if(records.rbegin(), records.rend(),
                         [](const CapturedRecord& r) { return r.message == "Connection established"; });
  return up == records.rend() ? "" : up->Text("client_id");
}

// A broker for one client after an accepted CONNECT: acknowledges
// SUBSCRIBE and UNSUBSCRIBE (passing each unsubscribed filter to the test)
// and sends every QoS 0 PUBLISH of the client back to it while one of its
// subscriptions matches the topic, so that the test drives deliveries
// through its own publications, in order, on one connection.
// before_unsuback, when given, runs before each UNSUBACK is sent.
void EchoUntilDisconnect(FakeSession& s, Mailbox<std::string>& unsubscribed,
                         const std::function<void(FakeSession&)>& before_unsuback = {}) {
  std::vector<std::string> filters;
  while (auto packet = s.ReadPacket()) {
    const auto type = static_cast<uint8_t>((*packet)[0]) >> 4;
    const std::string_view body = std::string_view(*packet).substr(1);
    if (type == 14) return;  // DISCONNECT
    if (type == 8 || type == 10) {
      // Packet identifier, no properties, then one filter.
      const std::size_t length = (static_cast<uint8_t>(body[3]) << 8) | static_cast<uint8_t>(body[4]);
      std::string filter(body.substr(5, length));
      std::string ack{static_cast<char>(type == 8 ? 0x90 : 0xB0), '\x04', body[0], body[1], '\0', '\0'};
      if (type == 8) {
        ack[5] = body[5 + length] & 0x03;  // the granted QoS
        filters.push_back(filter);
      } else {
        std::erase(filters, filter);
        unsubscribed.Put(filter);
        if (before_unsuback) before_unsuback(s);
      }
      s.Send(ack);
    } else if (type == 3) {
      auto publish = mqtt::DecodePublish(mqtt::RawPacket{static_cast<uint8_t>((*packet)[0]), body});
      if (!publish) return;
      const std::string topic(publish->topic);
      if (std::any_of(filters.begin(), filters.end(),
                      [&](const std::string& f) { return messaging::TopicMatchesFilter(f, topic); })) {
        s.Send(PublishPacket(topic, std::string(publish->payload)));
      }
    }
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

// The reactions to a refusing CONNACK, by reason code and string: a
// duplicate identifier is logged as such and never refreshes the token; a
// rejected token (0x86, 0x87) is refreshed when the provider can, else
// logged; every other refusal, a duplicate identifier with another code
// included, is an error of the attempt. The broker refuses the first
// attempt and accepts every later one.
TEST(MessagingClientFakeBrokerTest, ARefusingConnackIsAnsweredByItsReasonCodeAndString) {
  struct Case {
    const char* name;
    int code;
    const char* reason;  // "" sends no reason string
    bool refreshing;
    std::size_t duplicate;       // "Connection rejected: duplicate MQTT client ID"
    std::size_t attempt_error;   // "Error while attempting to connect"
    std::size_t cannot_refresh;  // "Authorization rejected by broker; credentials cannot be refreshed"
    std::size_t refreshed;       // "Credentials rejected by broker", then a new token
  };
  const Case cases[] = {
      {"NotAuthorizedStatic", 0x87, "not authorised", false, 0, 0, 1, 0},
      {"BadPasswordStatic", 0x86, "", false, 0, 0, 1, 0},
      {"NotAuthorizedRefreshing", 0x87, "", true, 0, 0, 0, 1},
      {"BadPasswordRefreshing", 0x86, "bad user name or password", true, 0, 0, 0, 1},
      {"DuplicateNotAuthorized", 0x87, "duplicate client id", true, 1, 0, 0, 0},
      {"DuplicateBadPassword", 0x86, "duplicate client id", true, 1, 0, 0, 0},
      {"DuplicateIdentifierNotValid", 0x85, "duplicate client id", true, 1, 1, 0, 0},
      {"DuplicateOnlyWordForWord", 0x87, "Duplicate client ID", true, 0, 0, 0, 1},
      {"ServerUnavailable", 0x88, "", true, 0, 1, 0, 0},
      {"RateExceeded", 0x9F, "connection rate exceeded", false, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> sessions{0};
    auto broker = FakeBroker::Start([&](FakeSession& s) {
      if (!s.Accept() || !s.ReadPacket()) return;
      if (sessions++ == 0) {
        s.Send(ConnackPacket(c.code, *c.reason != '\0' ? ReasonStringProperty(c.reason) : ""));
        s.IgnoreUntilClosed();
        return;
      }
      s.Send(ConnackPacket(0));
      UntilDisconnect(s);
    });
    auto factory = std::make_shared<CapturingLoggerFactory>();
    std::shared_ptr<CredentialsProvider> provider;
    if (c.refreshing) {
      provider = std::make_shared<FlakyProvider>(std::vector<int>{});
    } else {
      provider = std::make_shared<messaging::StaticCredentialsProvider>("agent-1", Token("agent-1"));
    }
    auto client = NewClient(provider, *broker, factory);
    ASSERT_TRUE(client);
    CancelAfter bound(20s);
    auto connected = client->Connect(bound.Ctx());
    ASSERT_TRUE(connected) << connected.error().Text();
    client->Disconnect();

    const auto records = factory->handler->Records();
    EXPECT_EQ(ConnectedAs(records), c.refreshed > 0 ? "agent-2" : "agent-1");
    EXPECT_EQ(CountMessages(records, "Connection rejected: duplicate MQTT client ID"), c.duplicate);
    if (auto* r = FindRecord(records, "Connection rejected: duplicate MQTT client ID")) {
      EXPECT_EQ(r->level, Level::kError);
      EXPECT_EQ(r->Text("broker_url"), broker->Url());
      EXPECT_EQ(r->Text("client_id"), "agent-1");
      EXPECT_EQ(r->Text("reason"), "duplicate client id");
    }
    EXPECT_EQ(CountMessages(records, "Error while attempting to connect"), c.attempt_error);
    if (auto* r = FindRecord(records, "Error while attempting to connect")) {
      EXPECT_EQ(r->level, Level::kError);
      EXPECT_EQ(r->Text("broker_url"), broker->Url());
      EXPECT_NE(r->Text("error").find(fmt::format("(0x{:02x})", c.code)), std::string::npos) << r->Text("error");
    }
    EXPECT_EQ(CountMessages(records, "Authorization rejected by broker; credentials cannot be refreshed"),
              c.cannot_refresh);
    if (auto* r = FindRecord(records, "Authorization rejected by broker; credentials cannot be refreshed")) {
      EXPECT_EQ(r->level, Level::kError);
      EXPECT_EQ(r->Text("broker_url"), broker->Url());
      EXPECT_EQ(r->Text("client_id"), "agent-1");
    }
    EXPECT_EQ(CountMessages(records, "Credentials rejected by broker"), c.refreshed);
    if (auto* r = FindRecord(records, "Credentials rejected by broker")) {
      EXPECT_EQ(r->level, Level::kInfo);
      EXPECT_EQ(r->Text("broker_url"), broker->Url());
    }
    EXPECT_EQ(CountMessages(records, "Refreshing token"), c.refreshed);
    if (auto* r = FindRecord(records, "Refreshing token")) {
      EXPECT_EQ(r->Text("reason"), "credentials rejected by broker");
    }
    EXPECT_EQ(CountMessages(records, "Authorization failed after token refresh"), 0u);
  }
}

// The MQTT layer logs on the logger "mqtt", one record per line with no
// attributes of its own: the connection manager's and the protocol
// client's progress at debug level, their failures (a refused attempt, a
// packet that breaks the protocol) at error level.
TEST(MessagingClientFakeBrokerTest, TheMqttLayerLogsOnTheLoggerMqtt) {
  struct Case {
    const char* name;
    std::string packet;
    const char* violation;
  };
  const Case cases[] = {
      // A remaining length of 9 MiB, over the client's maximum of 8 MiB;
      // the header alone is enough to refuse it.
      {"Oversized", std::string("\x30\x80\x80\xC0\x04", 5), "exceeds the maximum"},
      {"MalformedLength", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), "remaining length"},
      {"ReservedType", std::string("\x00\x00", 2), "packet type 0 is reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Attempt 1 is refused, attempt 2 accepted and then sent the bad
    // packet, attempt 3 accepted for good.
    std::atomic<int> sessions{0};
    auto broker = FakeBroker::Start([&](FakeSession& s) {
      if (!s.Accept() || !s.ReadPacket()) return;
      const int session = ++sessions;
      if (session == 1) {
        s.Send(ConnackPacket(0x88));
        s.IgnoreUntilClosed();
        return;
      }
      s.Send(ConnackPacket(0));
      if (session == 2) {
        s.Send(c.packet);
        s.IgnoreUntilClosed();
        return;
      }
      UntilDisconnect(s);
    });
    auto factory = std::make_shared<CapturingLoggerFactory>();
    const std::string token = Token("agent-1");
    auto client = NewClient(std::make_shared<messaging::StaticCredentialsProvider>("agent-1", token), *broker, factory);
    ASSERT_TRUE(client);
    CancelAfter bound(20s);
    ASSERT_TRUE(client->Connect(bound.Ctx()));
    ASSERT_TRUE(factory->handler->WaitFor(
        [](const auto& records) { return CountMessages(records, "Connection established") >= 2; }, 10s));
    client->Disconnect();

    const std::string url = broker->Url();
    std::vector<CapturedRecord> mqtt;
    for (auto& r : factory->handler->Records()) {
      if (r.LoggerName() == "mqtt") mqtt.push_back(r);
    }
    auto has = [&](Level level, const std::string& prefix, std::string_view part) {
      return std::any_of(mqtt.begin(), mqtt.end(), [&](const CapturedRecord& r) {
        return r.level == level && r.message.starts_with(prefix) && r.message.find(part) != std::string::npos;
      });
    };
    // The connection manager's output, then the protocol client's.
    EXPECT_TRUE(has(Level::kDebug, "Connection manager: connecting to " + url, ""));
    EXPECT_TRUE(has(Level::kError, "Connection manager: attempt to " + url + " failed: ", "(0x88)"));
    EXPECT_TRUE(has(Level::kDebug, "Connecting to " + url + " as agent-1", ""));
    EXPECT_TRUE(has(Level::kError, "Protocol violation by the server: ", c.violation));
    for (const auto& r : mqtt) {
      EXPECT_TRUE(r.level == Level::kDebug || r.level == Level::kError) << r.message;
      ASSERT_EQ(r.attrs.size(), 1u) << r.message;
      EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
    }
    // The client itself reports the lost connection on its own logger.
    const auto records = factory->handler->Records();
    auto lost = FindRecord(records, "Client error");
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->LoggerName(), "message_client");
    EXPECT_NE(lost->Text("error").find("protocol violation by the server"), std::string::npos) << lost->Text("error");
  }
}

// Each connected hook runs on a thread of its own and is not awaited: the
// first blocks until released, yet Connect returns and the second runs;
// Disconnect ends the blocked one through its stop token and joins it.
TEST(MessagingClientFakeBrokerTest, ConnectedHooksRunEachOnItsOwnThreadAndAreNotAwaited) {
  auto broker = FakeBroker::Start([](FakeSession& s) {
    if (AnswerConnect(s, "agent-1", 0x86)) UntilDisconnect(s);
  });
  auto factory = std::make_shared<CapturingLoggerFactory>();
  CancelAfter bound(20s);
  const int threads = BaselineThreadCount();
  // Before the client, whose hooks use them until it is gone.
  Mailbox<std::thread::id> blocked;
  Mailbox<std::thread::id> second;
  Mailbox<bool> blocked_ended;  // whether the hook saw its stop requested
  std::mutex release_mutex;
  std::condition_variable_any release_cv;
  bool released = false;  // never set: only the stop token ends the hook
  auto client =
      NewClient(std::make_shared<messaging::StaticCredentialsProvider>("agent-1", Token("agent-1")), *broker, factory);
  ASSERT_TRUE(client);
  client->RegisterOnConnected([&](MessageClient&, std::stop_token stop) {
    blocked.Put(std::this_thread::get_id());
    std::unique_lock lock(release_mutex);
    release_cv.wait(lock, stop, [&] { return released; });
    blocked_ended.Put(stop.stop_requested());
  });
  client->RegisterOnConnected([&](MessageClient&, std::stop_token) { second.Put(std::this_thread::get_id()); });

  auto connected = client->Connect(bound.Ctx());
  ASSERT_TRUE(connected) << connected.error().Text();
  auto first_thread = blocked.Take();
  auto second_thread = second.Take();
  ASSERT_TRUE(first_thread && second_thread);
  EXPECT_NE(*first_thread, *second_thread);
  EXPECT_NE(*first_thread, std::this_thread::get_id());
  EXPECT_NE(*second_thread, std::this_thread::get_id());
  EXPECT_FALSE(blocked_ended.Take(0ms)) << "the first hook is still waiting";
  EXPECT_TRUE(client->IsConnected());

  client->Disconnect();
  // Joined by Disconnect: its end is there already.
  auto ended = blocked_ended.Take(0ms);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(ThreadsSettleAtMost(threads)) << ThreadCount() << " threads, " << threads << " before";
}

// A bus subscription ended while the connection is up: the broker is told,
// the reader gets what was queued for it and then sees its queue closed;
// the other subscription goes on, and the filter may be subscribed again.
TEST(MessagingClientFakeBrokerTest, ABusUnsubscribeWhileConnectedDrainsThatQueueAndLeavesTheOthers) {
  Mailbox<std::string> unsubscribed;
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    if (AnswerConnect(s, "agent-1", 0x86)) EchoUntilDisconnect(s, unsubscribed);
  });
  auto factory = std::make_shared<CapturingLoggerFactory>();
  auto client =
      NewClient(std::make_shared<messaging::StaticCredentialsProvider>("agent-1", Token("agent-1")), *broker, factory);
  ASSERT_TRUE(client);
  CancelAfter bound(20s);
  ASSERT_TRUE(client->Connect(bound.Ctx()));
  auto bus = client->NewBus();
  auto ended = bus->Subscribe("a/#");
  auto other = bus->Subscribe("b/#");
  ASSERT_TRUE(ended && other);

  constexpr int kQueued = 5;
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(bus->Publish("a/x", "a:" + std::to_string(i), false, 0));
  ASSERT_TRUE(bus->Publish("b/x", "b:marker", false, 0));
  // The echo comes back in order on one connection: once the marker is
  // read, every message for a/# is in its queue, none of them read yet.
  auto marker = (*other)->Receive(bound.Ctx().StopToken());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->payload, "b:marker");

  bus->Unsubscribe("a/#");
  EXPECT_EQ(unsubscribed.Take(), "a/#");
  for (int i = 0; i < kQueued; ++i) {
    auto message = (*ended)->Receive(bound.Ctx().StopToken());
    ASSERT_TRUE(message) << "message " << i << " missing";
    EXPECT_EQ(message->payload, "a:" + std::to_string(i));
    EXPECT_EQ(message->topic, "a/x");
  }
  EXPECT_FALSE((*ended)->Receive(bound.Ctx().StopToken()));
  EXPECT_TRUE((*ended)->Closed());

  // Later messages of the ended filter go nowhere; the other goes on.
  ASSERT_TRUE(bus->Publish("a/x", "a:late", false, 0));
  ASSERT_TRUE(bus->Publish("b/x", "b:after", false, 0));
  auto after = (*other)->Receive(bound.Ctx().StopToken());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "b:after");
  EXPECT_FALSE((*other)->Closed());
  // The client forgot the filter too: it can be subscribed anew.
  auto again = bus->Subscribe("a/#");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(bus->Publish("a/x", "a:again", false, 0));
  auto renewed = (*again)->Receive(bound.Ctx().StopToken());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->payload, "a:again");
  EXPECT_FALSE(factory->handler->Contains(Level::kError, "Failure unsubscribing from MessageBus"));
  client->Disconnect();
}

// With the overlap on, the previous connection gives up its subscriptions
// before it is closed, and what the broker had already sent through it (here
// a message sent just before the UNSUBACK) still arrives: the broker answers
// behind what it routed there before the new connection was subscribed.
TEST(MessagingClientFakeBrokerTest, AnOverlapSwapReceivesWhatThePreviousConnectionStillCarried) {
  Mailbox<std::string> unsubscribed_before, unsubscribed_after;
  Mailbox<bool> previous_closed;
  auto broker = FakeBroker::Start(
      [&](FakeSession& s) {
        if (!s.Accept()) return;
        auto connect = s.ReadPacket();
        if (!connect) return;
        s.Send(ConnackPacket(0));
        if (connect->find("agent-1") == std::string::npos) {
          EchoUntilDisconnect(s, unsubscribed_after);
          return;
        }
        EchoUntilDisconnect(s, unsubscribed_before,
                            [](FakeSession& session) { session.Send(PublishPacket("a/x", "still on its way")); });
        previous_closed.Put(true);
      },
      std::nullopt, /*concurrent=*/true);
  auto factory = std::make_shared<CapturingLoggerFactory>();
  // The first token expires in 62 s, so its refresh is due 2 s after the
  // connection; the next one does not expire.
  auto client = NewClient(std::make_shared<FlakyProvider>(std::vector<int>{}, 62s), *broker, factory);
  ASSERT_TRUE(client);
  client->SetRefreshReconnectOverlap(true);
  auto bus = client->NewBus();
  auto queue = bus->Subscribe("a/#");
  ASSERT_TRUE(queue);
  CancelAfter bound(20s);
  ASSERT_TRUE(client->Connect(bound.Ctx()));

  EXPECT_EQ(unsubscribed_before.Take(), "a/#");
  auto message = (*queue)->Receive(bound.Ctx().StopToken());
  ASSERT_TRUE(message) << "the message on its way through the previous connection was lost";
  EXPECT_EQ(message->payload, "still on its way");
  ASSERT_TRUE(factory->handler->WaitFor([](const auto& records) { return ConnectedAs(records) == "agent-2"; }, 10s));
  // Once the previous connection is closed, messages go on through the new
  // one, which is subscribed by then.
  ASSERT_TRUE(previous_closed.Take());
  ASSERT_TRUE(bus->Publish("a/x", "after the swap", false, 0));
  auto after = (*queue)->Receive(bound.Ctx().StopToken());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after the swap");
  EXPECT_TRUE(client->IsConnected());
  client->Disconnect();
}

}  // namespace
}  // namespace korvel::testing
