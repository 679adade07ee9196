// The messaging client against the Central double (mosquitto behind the
// double's WebSocket front), over ws:// and wss://: subscriptions made
// before Connect and again on every connection, ordered delivery through a
// bus, reconnects after a connection cut in the middle of a packet and
// after the double stopped answering and after its broker was killed and
// started again, token refresh before expiry and
// after a rejection, the overlap swap of a refresh, server disconnects, and
// a Disconnect that closes every queue and leaves no thread behind.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/central_sim_test_util.h"
#include "logging/testing.h"
#include "messaging/announcements.h"
#include "messaging/message_bus.h"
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
using messaging::MessageClient;
using messaging::MessagingClient;
using messaging::StaticCredentialsProvider;

// Agent tokens minted at the double, a new client identifier per token:
// <subject>-1, <subject>-2, ... (or the subject for every token, when the
// identifier is kept). The n-th token lives ttls[n-1] seconds (the last
// entry for every later one).
class MintingProvider final : public CredentialsProvider {
 public:
  MintingProvider(const CentralSim& sim, std::string subject, std::vector<int> ttls, bool keep_client_id = false)
      : sim_(sim), subject_(std::move(subject)), ttls_(std::move(ttls)), keep_client_id_(keep_client_id) {}

  bool CanRefresh() const override { return true; }
  Result<std::optional<ConnectionCredentials>> Credentials(const Context&) override {
    std::lock_guard lock(mutex_);
    if (!current_) {
      int ttl = ttls_[std::min<std::size_t>(minted_, ttls_.size() - 1)];
      Json minted = MintToken(sim_, {{"subject", subject_}, {"roles", {"korvel"}}, {"ttl_s", ttl}, {"register", true}});
      if (!minted.contains("token")) return Fail(ErrorCondition::kUnavailable, "minting failed");
      ++minted_;
      std::string client_id = keep_client_id_ ? subject_ : subject_ + "-" + std::to_string(minted_);
      current_ = ConnectionCredentials{std::move(client_id), minted["token"]};
      tokens_.push_back(current_->jwt);
    }
    return current_;
  }
  void Invalidate() override {
    std::lock_guard lock(mutex_);
    ++invalidated_;
    current_.reset();
  }

  int Minted() const {
    std::lock_guard lock(mutex_);
    return minted_;
  }
  int Invalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
  }
  std::vector<std::string> Tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  const CentralSim& sim_;
  const std::string subject_;
  const std::vector<int> ttls_;
  const bool keep_client_id_;
  mutable std::mutex mutex_;
  std::optional<ConnectionCredentials> current_;
  int minted_ = 0;
  int invalidated_ = 0;
  std::vector<std::string> tokens_;
};

// A stop token that stops after a time, for the queue's Receive.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : timer_([this, timeout](std::stop_token own) {
          std::mutex mutex;
          std::condition_variable_any cv;
          std::unique_lock lock(mutex);
          cv.wait_for(lock, own, timeout, [] { return false; });
          if (!own.stop_requested()) expired_.request_stop();
        }) {}
  std::stop_token Token() const { return expired_.get_token(); }

 private:
  std::stop_source expired_;
  std::jthread timer_;
};

std::optional<messaging::Message> ReceiveWithin(messaging::MessageQueue& queue, std::chrono::milliseconds timeout) {
  Deadline deadline(timeout);
  return queue.Receive(deadline.Token());
}

// Counts hook runs; the test waits for a number of them.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; }) && count_ == count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::size_t CountMessages(const std::vector<CapturedRecord>& records, std::string_view message) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const CapturedRecord& r) { return r.message == message; }));
}

// Holds the logging call of the record "Connection established" for one
// client identifier until released: the connection it reports is up, but
// the client has not yet made its subscriptions on it.
class ConnectionGate {
 public:
  explicit ConnectionGate(std::string client_id) : client_id_(std::move(client_id)) {}

  void PassOrHold(const logging::Record& record) {
    if (record.message != "Connection established") return;
    auto id = std::find_if(record.attrs.begin(), record.attrs.end(),
                           [](const logging::Attr& a) { return a.key == "client_id"; });
    if (id == record.attrs.end() || id->value.ToString() != client_id_) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    cv_.notify_all();
    // Bounded so that a failed test still ends.
    cv_.wait_for(lock, 30s, [&] { return released_; });
  }
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string client_id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

class GatedHandler final : public logging::Handler {
 public:
  GatedHandler(std::shared_ptr<logging::Handler> inner, std::shared_ptr<ConnectionGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  Result<> Handle(const logging::Record& record) const override {
    gate_->PassOrHold(record);
    return inner_->Handle(record);
  }
  std::shared_ptr<logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    return std::make_shared<GatedHandler>(inner_->WithAttrs(std::move(attrs)), gate_);
  }
  std::shared_ptr<logging::Handler> WithGroup(std::string name) const override {
    return std::make_shared<GatedHandler>(inner_->WithGroup(std::move(name)), gate_);
  }

 private:
  std::shared_ptr<logging::Handler> inner_;
  std::shared_ptr<ConnectionGate> gate_;
};

// The capturing factory's loggers behind a ConnectionGate.
class GatedLoggerFactory final : public logging::LoggerFactory {
 public:
  GatedLoggerFactory(std::shared_ptr<CapturingLoggerFactory> inner, std::shared_ptr<ConnectionGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::vector<logging::LoggerConfig> Config() const override { return inner_->Config(); }
  std::string LogDir() const override { return inner_->LogDir(); }
  logging::Logger NewLeveledLogger(Level level) const override { return Gated(inner_->NewLeveledLogger(level)); }
  logging::Logger NewLogger() const override { return Gated(inner_->NewLogger()); }
  logging::Logger NewNamedLogger(std::string_view name) const override { return Gated(inner_->NewNamedLogger(name)); }
  void SetConfig(std::vector<logging::LoggerConfig> config) override { inner_->SetConfig(std::move(config)); }

 private:
  logging::Logger Gated(const logging::Logger& logger) const {
    return logging::Logger(std::make_shared<GatedHandler>(logger.GetHandler(), gate_));
  }
  std::shared_ptr<CapturingLoggerFactory> inner_;
  std::shared_ptr<ConnectionGate> gate_;
};

// One double per transport for the whole suite.
class MessagingClientCentralTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> extra;
    if (const char* framing = std::getenv("KORVEL_MQTT_FRAMING"); framing != nullptr && *framing != '\0') {
      extra = {"--framing", framing, "--framing-max-chunk", "300"};
    }
    for (bool tls : {false, true}) {
      auto sim = CentralSim::Start({.tls = tls, .extra_args = extra});
      if (!sim) {
        start_error_ = sim.error().Text();
        continue;
      }
      sims_[tls] = std::move(*sim);
    }
  }
  static void TearDownTestSuite() {
    for (auto& [tls, sim] : sims_) EXPECT_TRUE(sim->Stop());
    sims_.clear();
  }
  void SetUp() override {
    ASSERT_TRUE(sims_.contains(GetParam())) << start_error_;
    factory_ = std::make_shared<CapturingLoggerFactory>();
  }
  void TearDown() override {
    // No token reaches a log line, in the message or in any attribute.
    for (const auto& record : factory_->handler->Records()) {
      for (const auto& token : tokens_) {
        ASSERT_EQ(record.message.find(token), std::string::npos) << record.message;
        for (const auto& attr : record.attrs) {
          ASSERT_EQ(attr.value.ToString().find(token), std::string::npos) << record.message << " " << attr.key;
        }
      }
    }
  }

  CentralSim& Sim() { return *sims_.at(GetParam()); }

  // A client with a short back-off (160-200 ms) so that reconnects are quick.
  // Its records go to factory_, through logging when given.
  std::unique_ptr<MessagingClient> NewClient(std::shared_ptr<CredentialsProvider> provider,
                                             std::chrono::seconds keep_alive = 20s,
                                             std::shared_ptr<const logging::LoggerFactory> logging = nullptr) {
    messaging::MessagingClientOptions options;
    options.keep_alive = keep_alive;
    options.connect_timeout = 5s;
    if (GetParam()) options.ca_file = Sim().CaFile().string();
    if (!logging) logging = factory_;
    auto client =
        messaging::NewMessagingClient(std::move(provider), Sim().MessagesUrl(), 200ms, std::move(logging), options);
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  std::shared_ptr<StaticCredentialsProvider> AgentProvider(const Json& agent) {
    tokens_.push_back(agent["token_string"]);
    return std::make_shared<StaticCredentialsProvider>(agent["subject"], agent["token_string"]);
  }

  bool WaitForCount(std::string_view message, std::size_t count, std::chrono::milliseconds timeout = 15s) {
    return factory_->handler->WaitFor([&](const auto& records) { return CountMessages(records, message) >= count; },
                                      timeout);
  }

  // The connect announcements the double received from this subject.
  std::size_t Announcements(const std::string& subject, const std::string& status) {
    auto r = HttpCall("GET", Sim().TestUrl("/events?kind=signal"), "", ForSim());
    if (!r || r->status != 200) return 0;
    std::size_t n = 0;
    const Json body = r->Json();
    for (const auto& e : body["events"]) {
      if (e["topic"] == "sig/kvl/con/" + subject && e["payload"].dump().find(status) != std::string::npos) ++n;
    }
    return n;
  }
  bool WaitForAnnouncements(const std::string& subject, const std::string& status, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Announcements(subject, status) >= count) return true;
      // Long-poll the next signal event instead of spinning.
      (void)HttpCall("GET", Sim().TestUrl("/events?kind=signal&wait_ms=500&since=" + std::to_string(LastSeq())), "",
                     ForSim());
    }
    return false;
  }
  uint64_t LastSeq() {
    auto r = HttpCall("GET", Sim().TestUrl("/events?since=999999999"), "", ForSim());
    return r ? r->Json()["next"].get<uint64_t>() : 0;
  }
  HttpOptions ForSim() {
    HttpOptions o;
    if (GetParam()) o.ca_file = Sim().CaFile().string();
    return o;
  }

  void PublishToAgent(const std::string& subject, const std::string& payload, int count = 0) {
    Json body{{"topic", "job/kvl/" + subject}, {"payload", payload}, {"qos", 1}, {"retain", false}};
    if (count > 0) body["count"] = count;
    PostTest(Sim(), "/publish", body);
  }

  static inline std::map<bool, std::unique_ptr<CentralSim>> sims_;
  static inline std::string start_error_;
  std::shared_ptr<CapturingLoggerFactory> factory_;
  std::vector<std::string> tokens_;
};

INSTANTIATE_TEST_SUITE_P(Transports, MessagingClientCentralTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "wss" : "ws"; });

TEST_P(MessagingClientCentralTest, DeliversInOrderThroughABusAndDisconnectsCleanly) {
  const int threads_before = BaselineThreadCount();
  Json agent = RegisterAgent(Sim(), "order");
  std::string subject = agent["subject"];
  std::vector<std::string> order;
  auto client = NewClient(AgentProvider(agent));
  ASSERT_TRUE(client);
  auto bus = client->NewBus();
  // Made before Connect: registered now, subscribed when the connection is up.
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue) << queue.error().Text();
  auto connected_hook = messaging::NewOnConnectedHandler(0ms, factory_.get());
  auto disconnecting_hook = messaging::NewOnDisconnectingHandler(factory_.get());
  ASSERT_TRUE(connected_hook && disconnecting_hook);
  client->RegisterOnConnected(*connected_hook);
  client->RegisterOnDisconnecting(*disconnecting_hook);
  client->RegisterOnDisconnecting([&](MessageClient& c, std::stop_token) {
    order.push_back(c.IsConnected() ? "second, connected" : "second, not connected");
  });

  ASSERT_TRUE(client->Connect());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->WaitUntilConnected(Context()));
  ASSERT_TRUE(client->Identity());
  EXPECT_EQ(client->Identity()->subject, subject);
  auto established = factory_->handler->Records();
  auto up = std::find_if(established.begin(), established.end(),
                         [](const auto& r) { return r.message == "Connection established"; });
  ASSERT_NE(up, established.end());
  EXPECT_EQ(up->Text("broker_url"), Sim().MessagesUrl());
  EXPECT_EQ(up->Text("client_id"), subject);
  EXPECT_EQ(up->Text("reconnect_with_overlap"), "false");
  EXPECT_TRUE(WaitForAnnouncements(subject, "connected", 1));

  constexpr int kCount = 500;
  PublishToAgent(subject, "job", kCount);
  {
    Deadline deadline(20s);
    for (int i = 0; i < kCount; ++i) {
      auto message = (*queue)->Receive(deadline.Token());
      ASSERT_TRUE(message) << "message " << i << " missing";
      ASSERT_EQ(message->payload, "job:" + std::to_string(i));
      ASSERT_EQ(message->topic, "job/kvl/" + subject);
    }
  }
  // Our own publication: accepted on the agent's status topic, refused on
  // another agent's.
  EXPECT_TRUE(client->Publish("sig/kvl/dvc/" + subject, R"({"device":"p1","status":"ready"})", false, 1));
  auto forbidden = client->Publish("sig/kvl/dvc/someone-else", "{}", false, 1);
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(forbidden.error().Is(ErrorCondition::kForbidden)) << forbidden.error().Text();

  // One more message stays queued: the reader still gets it after Disconnect.
  PublishToAgent(subject, "last");
  auto last = ReceiveWithin(**queue, 10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, "last");
  PublishToAgent(subject, "queued");
  client->Disconnect();
  EXPECT_EQ(order, std::vector<std::string>{"second, connected"});
  EXPECT_TRUE(WaitForAnnouncements(subject, "disconnecting", 1));
  EXPECT_FALSE(client->IsConnected());
  // Whatever arrived before the end is still read, then the queue is closed.
  while (auto message = ReceiveWithin(**queue, 10s)) {
    EXPECT_EQ(message->payload, "queued");
  }
  EXPECT_TRUE((*queue)->Closed());
  client->Disconnect();  // once only
  auto published = client->Publish("sig/kvl/dvc/" + subject, "{}", false, 1);
  EXPECT_FALSE(published);
  bus.reset();
  client.reset();
  EXPECT_TRUE(ThreadsSettleAtMost(threads_before)) << ThreadCount() << " threads, " << threads_before << " before";
}

TEST_P(MessagingClientCentralTest, ReconnectsAfterACutInTheMiddleOfAPacketAndRestoresEverything) {
  for (const char* how : {"reset", "close"}) {
    SCOPED_TRACE(how);
    factory_->handler->Clear();
    Json agent = RegisterAgent(Sim(), std::string("cut-") + how);
    std::string subject = agent["subject"];
    Counter hooks;
    auto client = NewClient(AgentProvider(agent));
    ASSERT_TRUE(client);
    auto bus = client->NewBus();
    auto queue = bus->Subscribe("job/kvl/" + subject);
    ASSERT_TRUE(queue);
    client->RegisterOnConnected([&](MessageClient&, std::stop_token) { hooks.Add(); });
    client->RegisterOnConnected(*messaging::NewOnConnectedHandler(0ms, factory_.get()));
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(WaitForAnnouncements(subject, "connected", 1));

    PostTest(Sim(), "/framing", {{"cut", {{"how", how}, {"client_id", subject}, {"count", 1}}}});
    PublishToAgent(subject, std::string(20000, 'x'));
    ASSERT_TRUE(WaitForCount("Connection closed", 1));
    ASSERT_TRUE(WaitForCount("Connection established", 2));
    // The hooks run once the subscriptions are made again.
    ASSERT_TRUE(hooks.WaitFor(2));
    auto records = factory_->handler->Records();
    EXPECT_EQ(CountMessages(records, "Client error"), 1u);
    EXPECT_EQ(CountMessages(records, "Could not restore subscription job/kvl/" + subject), 0u);
    // The subscription was made again on the new connection; the half
    // packet was never delivered.
    PublishToAgent(subject, "after");
    auto message = ReceiveWithin(**queue, 10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, "after");
    EXPECT_TRUE(WaitForAnnouncements(subject, "connected", 2));
    client->Disconnect();
  }
}

// The double stops answering (SIGSTOP): the keep-alive finds it within 1.5
// times its interval; once it answers again the client is back with every
// subscription.
TEST_P(MessagingClientCentralTest, NoticesAPeerThatStopsAnsweringWithinTheKeepAliveAndComesBack) {
  Json agent = RegisterAgent(Sim(), "silent");
  std::string subject = agent["subject"];
  Counter hooks;
  auto client = NewClient(AgentProvider(agent), 1s);
  ASSERT_TRUE(client);
  auto bus = client->NewBus();
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue);
  client->RegisterOnConnected([&](MessageClient&, std::stop_token) { hooks.Add(); });
  ASSERT_TRUE(client->Connect());

  ASSERT_EQ(::kill(Sim().Pid(), SIGSTOP), 0);
  bool noticed = WaitForCount("Connection closed", 1, 4s);
  bool down = !client->IsConnected();
  ::kill(Sim().Pid(), SIGCONT);
  ASSERT_TRUE(noticed);
  EXPECT_TRUE(down);
  ASSERT_TRUE(WaitForCount("Connection established", 2, 30s));
  EXPECT_TRUE(client->WaitUntilConnected(Context()));
  ASSERT_TRUE(hooks.WaitFor(2));
  PublishToAgent(subject, "back");
  auto message = ReceiveWithin(**queue, 10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "back");
  client->Disconnect();
}

// The broker is killed (SIGKILL) and comes back on its port after a pause:
// the client notices within the keep-alive bound, is refused while the
// broker is away, retries with the back-off, and once back has its
// subscription, its connected hooks and its connect announcement again.
TEST_P(MessagingClientCentralTest, ComesBackAfterTheBrokerWasKilledAndRestarted) {
  Json agent = RegisterAgent(Sim(), "restart");
  std::string subject = agent["subject"];
  constexpr auto kKeepAlive = 2s;
  Counter hooks;
  auto client = NewClient(AgentProvider(agent), kKeepAlive);
  ASSERT_TRUE(client);
  auto bus = client->NewBus();
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue);
  client->RegisterOnConnected([&](MessageClient&, std::stop_token) { hooks.Add(); });
  client->RegisterOnConnected(*messaging::NewOnConnectedHandler(0ms, factory_.get()));
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(hooks.WaitFor(1));
  ASSERT_TRUE(WaitForAnnouncements(subject, "connected", 1));

  const Json restart = PostTest(Sim(), "/broker/restart", {{"pause_ms", 1500}});
  ASSERT_TRUE(restart.contains("since")) << restart.dump();
  ASSERT_TRUE(
      WaitForCount("Connection closed", 1, std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive * 3 / 2)));
  auto down = client->Publish("sig/kvl/dvc/" + subject, "{}", false, 1);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrorCondition::kUnavailable)) << down.error().Text();

  // Central listens again once its broker event says so.
  auto up = HttpCall(
      "GET",
      Sim().TestUrl("/events?kind=broker&wait_ms=30000&since=" + std::to_string(restart["since"].get<uint64_t>())), "",
      ForSim());
  ASSERT_TRUE(up && up->status == 200);
  ASSERT_EQ(up->Json()["events"].size(), 1u) << up->body;
  ASSERT_EQ(up->Json()["events"][0]["state"], "up") << up->body;

  ASSERT_TRUE(WaitForCount("Connection established", 2, 30s));
  ASSERT_TRUE(hooks.WaitFor(2));
  auto records = factory_->handler->Records();
  EXPECT_GE(CountMessages(records, "Error while attempting to connect"), 1u) << "refused while the broker was away";
  EXPECT_EQ(CountMessages(records, "Could not restore subscription job/kvl/" + subject), 0u);
  PublishToAgent(subject, "after restart");
  auto message = ReceiveWithin(**queue, 10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "after restart");
  EXPECT_TRUE(WaitForAnnouncements(subject, "connected", 2));
  EXPECT_TRUE(client->Publish("sig/kvl/dvc/" + subject, R"({"device":"p1","status":"ready"})", false, 1));
  client->Disconnect();
}

TEST_P(MessagingClientCentralTest, RefreshesTheTokenAMinuteBeforeItExpiresAndReconnectsWithTheNewIdentifier) {
  Json agent = RegisterAgent(Sim(), "expiring");
  std::string subject = agent["subject"];
  // The first token expires in 62 s, so its refresh is due 2 s after the
  // connection; the next lives an hour.
  auto provider = std::make_shared<MintingProvider>(Sim(), subject, std::vector<int>{62, 3600});
  Counter hooks;
  auto client = NewClient(provider);
  ASSERT_TRUE(client);
  auto bus = client->NewBus();
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue);
  client->RegisterOnConnected([&](MessageClient&, std::stop_token) { hooks.Add(); });
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(WaitForCount("Connection established", 2, 20s));
  auto records = factory_->handler->Records();
  std::vector<std::string> client_ids;
  for (const auto& r : records) {
    if (r.message == "Connection established") client_ids.push_back(r.Text("client_id"));
    if (r.message == "Refreshing token") {
      EXPECT_EQ(r.Text("reason"), "token expiring");
    }
  }
  EXPECT_EQ(client_ids, (std::vector<std::string>{subject + "-1", subject + "-2"}));
  EXPECT_EQ(CountMessages(records, "Refreshing token"), 1u);
  EXPECT_EQ(provider->Invalidated(), 1);
  EXPECT_EQ(provider->Minted(), 2);
  for (const auto& token : provider->Tokens()) tokens_.push_back(token);

  ASSERT_TRUE(hooks.WaitFor(2));
  PublishToAgent(subject, "renewed");
  auto message = ReceiveWithin(**queue, 10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "renewed");
  client->Disconnect();
}

// With the overlap on, a refresh brings the connection with the new client
// identifier up and subscribed before the old one is closed: the client
// stays connected, and of the messages published one after another across
// the swap none is lost. The new connection is held after it came up and
// before it is subscribed; meanwhile the old one still delivers.
TEST_P(MessagingClientCentralTest, AnOverlapSwapClosesTheOldConnectionOnlyOnceTheNewOneIsSubscribed) {
  Json agent = RegisterAgent(Sim(), "overlap");
  const std::string subject = agent["subject"];
  // The refresh is due 2 s after the first connection.
  auto provider = std::make_shared<MintingProvider>(Sim(), subject, std::vector<int>{62, 3600});
  auto gate = std::make_shared<ConnectionGate>(subject + "-2");
  Counter hooks;
  auto client = NewClient(provider, 20s, std::make_shared<GatedLoggerFactory>(factory_, gate));
  ASSERT_TRUE(client);
  client->SetRefreshReconnectOverlap(true);
  auto bus = client->NewBus();
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue);
  client->RegisterOnConnected([&](MessageClient&, std::stop_token) { hooks.Add(); });
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(hooks.WaitFor(1));

  std::mutex seen_mutex;
  std::condition_variable seen_cv;
  std::set<std::string> seen;
  auto wait_seen = [&](const std::string& payload) {
    std::unique_lock lock(seen_mutex);
    return seen_cv.wait_for(lock, 10s, [&] { return seen.contains(payload); });
  };
  std::jthread reader([&](std::stop_token stop) {
    while (auto message = (*queue)->Receive(stop)) {
      std::lock_guard lock(seen_mutex);
      seen.insert(message->payload);
      seen_cv.notify_all();
    }
  });
  std::atomic<int> published{0};
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      PublishToAgent(subject, "s:" + std::to_string(published.load()));
      ++published;
    }
  });
  // Whatever happens below, the held connection is let go before the
  // client is destroyed.
  struct ReleaseAtExit {
    ConnectionGate& gate;
    ~ReleaseAtExit() { gate.Release(); }
  } release_at_exit{*gate};

  ASSERT_TRUE(gate->WaitHeld(20s));
  EXPECT_TRUE(client->IsConnected());
  // Message n + 1 is published after the new connection came up.
  const int held_at = published.load();
  EXPECT_TRUE(wait_seen("s:" + std::to_string(held_at + 1))) << "the old connection no longer delivers";
  gate->Release();

  // The old connection is closed in order once the new one is subscribed,
  // then messages go on through the new one.
  ASSERT_TRUE(factory_->handler->WaitFor(
      [](const auto& records) {
        return std::any_of(records.begin(), records.end(), [](const CapturedRecord& r) {
          return r.LoggerName() == "mqtt" && r.message.starts_with("Connection manager: disconnecting from");
        });
      },
      20s));
  EXPECT_TRUE(wait_seen("s:" + std::to_string(published.load() + 1)));
  publisher.request_stop();
  publisher.join();
  const int total = published.load();
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(wait_seen("s:" + std::to_string(i))) << "message " << i << " of " << total << " lost";
  }

  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(hooks.WaitFor(2));
  for (const auto& token : provider->Tokens()) tokens_.push_back(token);
  auto records = factory_->handler->Records();
  auto swap = std::find_if(records.begin(), records.end(),
                           [](const auto& r) { return r.message == "Performing overlap reconnect swap"; });
  ASSERT_NE(swap, records.end());
  EXPECT_EQ(swap->level, Level::kInfo);
  EXPECT_EQ(swap->Text("broker_url"), Sim().MessagesUrl());
  EXPECT_EQ(swap->Text("old_client_id"), subject + "-1");
  EXPECT_EQ(swap->Text("new_client_id"), subject + "-2");
  std::vector<std::string> client_ids;
  for (const auto& r : records) {
    if (r.message == "Connection established") {
      client_ids.push_back(r.Text("client_id"));
      EXPECT_EQ(r.Text("reconnect_with_overlap"), "true");
    }
  }
  EXPECT_EQ(client_ids, (std::vector<std::string>{subject + "-1", subject + "-2"}));
  // No connection went down between the old and the new one.
  EXPECT_EQ(CountMessages(records, "Connection closed"), 0u);
  EXPECT_EQ(CountMessages(records, "Client error"), 0u);
  EXPECT_EQ(CountMessages(records, "Overlap reconnect swap not possible with identical client IDs"), 0u);
  client->Disconnect();
}

// A refresh that keeps the client identifier cannot overlap (the broker
// would close the old connection for the new one): it warns and replaces
// the connection as without the overlap.
TEST_P(MessagingClientCentralTest, AnOverlapSwapWithAnUnchangedClientIdentifierWarnsAndReplacesTheConnection) {
  Json agent = RegisterAgent(Sim(), "overlap-same");
  const std::string subject = agent["subject"];
  auto provider = std::make_shared<MintingProvider>(Sim(), subject, std::vector<int>{62, 3600}, true);
  Counter hooks;
  auto client = NewClient(provider);
  ASSERT_TRUE(client);
  client->SetRefreshReconnectOverlap(true);
  auto bus = client->NewBus();
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue);
  client->RegisterOnConnected([&](MessageClient&, std::stop_token) { hooks.Add(); });
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(WaitForCount("Connection established", 2, 20s));
  ASSERT_TRUE(hooks.WaitFor(2));
  for (const auto& token : provider->Tokens()) tokens_.push_back(token);
  auto records = factory_->handler->Records();
  auto warning = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Overlap reconnect swap not possible with identical client IDs";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, Level::kWarn);
  EXPECT_EQ(warning->Text("broker_url"), Sim().MessagesUrl());
  EXPECT_EQ(warning->Text("client_id"), subject);
  EXPECT_EQ(CountMessages(records, "Performing overlap reconnect swap"), 0u);
  EXPECT_EQ(provider->Minted(), 2);
  for (const auto& r : records) {
    if (r.message == "Connection established") {
      EXPECT_EQ(r.Text("client_id"), subject);
    }
  }
  PublishToAgent(subject, "renewed");
  auto message = ReceiveWithin(**queue, 10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "renewed");
  client->Disconnect();
}

TEST_P(MessagingClientCentralTest, ARejectedTokenIsRefreshedOnceUntilAConnectionComesUp) {
  struct Case {
    const char* name;
    int refusals;
    bool refreshing;
    int minted;
    int invalidated;
    std::size_t failed_after_refresh;
    std::size_t cannot_refresh;
  };
  const Case cases[] = {
      {"RefreshedTokenAccepted", 1, true, 2, 1, 0, 0},
      {"RefreshedTokenRefusedToo", 2, true, 2, 1, 1, 0},
      {"StaticProvider", 2, false, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->handler->Clear();
    Json agent = RegisterAgent(Sim(), std::string("rejected-") + (c.refreshing ? "r" : "s"));
    std::string subject = agent["subject"];
    auto minting = std::make_shared<MintingProvider>(Sim(), subject, std::vector<int>{3600});
    std::shared_ptr<CredentialsProvider> provider = minting;
    if (!c.refreshing) provider = AgentProvider(agent);
    auto client = NewClient(provider);
    ASSERT_TRUE(client);
    PostTest(
        Sim(), "/faults",
        {{"connect", {{"reason_code", 0x86}, {"reason_string", "bad user name or password"}, {"count", c.refusals}}}});
    auto connected = client->Connect();
    ASSERT_TRUE(connected) << connected.error().Text();
    for (const auto& token : minting->Tokens()) tokens_.push_back(token);
    auto records = factory_->handler->Records();
    EXPECT_EQ(minting->Minted(), c.minted);
    EXPECT_EQ(minting->Invalidated(), c.invalidated);
    EXPECT_EQ(CountMessages(records, "Authorization failed after token refresh"), c.failed_after_refresh);
    EXPECT_EQ(CountMessages(records, "Authorization rejected by broker; credentials cannot be refreshed"),
              c.cannot_refresh);
    EXPECT_EQ(CountMessages(records, "Refreshing token"), c.refreshing ? 1u : 0u);
    EXPECT_EQ(CountMessages(records, "Credentials rejected by broker"), c.refreshing ? 1u : 0u);
    EXPECT_EQ(CountMessages(records, "Error while attempting to connect"), 0u);
    auto up = std::find_if(records.rbegin(), records.rend(),
                           [](const auto& r) { return r.message == "Connection established"; });
    ASSERT_NE(up, records.rend());
    EXPECT_EQ(up->Text("client_id"), c.refreshing ? subject + "-2" : subject);
    client->Disconnect();
  }
}

TEST_P(MessagingClientCentralTest, ServerDisconnectsAreLoggedAndADuplicateIdentifierIsNotRefreshed) {
  Json agent = RegisterAgent(Sim(), "kicked");
  std::string subject = agent["subject"];
  auto provider = std::make_shared<MintingProvider>(Sim(), subject, std::vector<int>{3600});
  auto client = NewClient(provider);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Connect());
  for (const auto& token : provider->Tokens()) tokens_.push_back(token);
  const std::string client_id = subject + "-1";

  PostTest(Sim(), "/disconnect",
           {{"client_id", client_id}, {"reason_code", 0x87}, {"reason_string", "duplicate client id"}});
  ASSERT_TRUE(WaitForCount("Connection rejected: duplicate MQTT client ID", 1));
  ASSERT_TRUE(WaitForCount("Connection established", 2));
  auto records = factory_->handler->Records();
  auto duplicate = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Connection rejected: duplicate MQTT client ID";
  });
  EXPECT_EQ(duplicate->Text("client_id"), client_id);
  EXPECT_EQ(duplicate->Text("reason"), "duplicate client id");
  EXPECT_EQ(duplicate->level, Level::kError);
  EXPECT_EQ(CountMessages(records, "Refreshing token"), 0u);
  EXPECT_EQ(provider->Invalidated(), 0);

  PostTest(Sim(), "/disconnect",
           {{"client_id", client_id}, {"reason_code", 0x8B}, {"reason_string", "server shutting down"}});
  ASSERT_TRUE(WaitForCount("Server requested disconnect", 1));
  ASSERT_TRUE(WaitForCount("Connection established", 3));
  records = factory_->handler->Records();
  auto requested = std::find_if(records.begin(), records.end(),
                                [](const auto& r) { return r.message == "Server requested disconnect"; });
  EXPECT_EQ(requested->Text("reason"), "server shutting down");
  EXPECT_EQ(provider->Invalidated(), 0);

  // 0x87 for any other reason is a rejection of the token: refreshed.
  PostTest(Sim(), "/disconnect", {{"client_id", client_id}, {"reason_code", 0x87}, {"reason_string", "revoked"}});
  ASSERT_TRUE(WaitForCount("Refreshing token", 1));
  ASSERT_TRUE(WaitForCount("Connection established", 4));
  EXPECT_EQ(provider->Invalidated(), 1);
  for (const auto& token : provider->Tokens()) tokens_.push_back(token);
  client->Disconnect();
}

// The reader takes nothing until a burst three times the bus's
// intermediate queue was sent; it then gets every message in order.
TEST_P(MessagingClientCentralTest, ASlowReaderLosesNothing) {
  Json agent = RegisterAgent(Sim(), "slow");
  std::string subject = agent["subject"];
  auto client = NewClient(AgentProvider(agent));
  ASSERT_TRUE(client);
  auto bus = client->NewBus();
  ASSERT_TRUE(client->Connect());
  auto queue = bus->Subscribe("job/kvl/" + subject);
  ASSERT_TRUE(queue) << queue.error().Text();
  constexpr int kCount = 3000;
  PublishToAgent(subject, "burst", kCount);
  // Nothing is read until the double has sent the whole burst and a marker
  // after it: the backlog waits in the bus, not in the client.
  PublishToAgent(subject, "marker");
  Deadline deadline(30s);
  for (int i = 0; i < kCount; ++i) {
    auto message = (*queue)->Receive(deadline.Token());
    ASSERT_TRUE(message) << "message " << i << " missing";
    ASSERT_EQ(message->payload, "burst:" + std::to_string(i));
  }
  auto marker = ReceiveWithin(**queue, 10s);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->payload, "marker");
  client->Disconnect();
}

}  // namespace
}  // namespace korvel::testing
