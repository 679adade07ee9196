// The MQTT client against the Central double's broker (mosquitto behind the
// double's WebSocket front), over ws:// and wss://: connect, subscribe,
// unsubscribe, publish and receive in order, 10,000 QoS 1 messages each way,
// 1 MB and 1.5 MiB payloads and the front's announced packet limit,
// refusals and server disconnects, and no thread left behind.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "integration/central_sim_test_util.h"
#include "integration/messaging_mqtt/fake_broker.h"
#include "messaging/mqtt/client.h"
#include "test_support/connect_proxy.h"
#include "test_support/env.h"
#include "test_support/net.h"
#include "test_support/process.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using mqtt::Client;
using mqtt::ClientOptions;

std::string UniqueId(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

// One double per mode (plain, TLS) for the whole suite.
class MqttClientCentralTest : public ::testing::TestWithParam<bool> {
 protected:
  // KORVEL_MQTT_FRAMING: how the double frames what it sends (ctest runs
  // the suite once per framing).
  static std::vector<std::string> FramingArgs() {
    if (const char* framing = std::getenv("KORVEL_MQTT_FRAMING"); framing != nullptr && *framing != '\0') {
      return {"--framing", framing, "--framing-max-chunk", "300"};
    }
    return {};
  }

  static void SetUpTestSuite() {
    for (bool tls : {false, true}) {
      auto sim = CentralSim::Start({.tls = tls, .extra_args = FramingArgs()});
      if (!sim) {
        start_error_ = sim.error().Text();
        continue;
      }
      admin_[tls] = (*sim)->AdminToken().value_or("");
      sims_[tls] = std::move(*sim);
    }
  }
  static void TearDownTestSuite() {
    for (auto& [tls, sim] : sims_) EXPECT_TRUE(sim->Stop());
    sims_.clear();
  }
  void SetUp() override { ASSERT_TRUE(sims_.contains(GetParam())) << start_error_; }

  CentralSim& Sim() { return *sims_.at(GetParam()); }

  // Options for a client of this double (by default the suite's).
  ClientOptions Options(const std::string& token, Observed& seen, CentralSim* sim = nullptr) {
    if (sim == nullptr) sim = &Sim();
    ClientOptions o;
    o.url = sim->MessagesUrl();
    o.client_id = UniqueId("mqtt-client");
    o.username = o.password = token;
    o.connect_timeout = 10s;
    o.close_timeout = 2s;
    if (GetParam()) o.ca_file = sim->CaFile().string();
    o.handlers.on_message = [&seen](const mqtt::Message& m) { seen.messages.Put(m); };
    o.handlers.on_connection_lost = [&seen](const Error& e) { seen.lost.Put(e); };
    o.handlers.on_server_disconnect = [&seen](const mqtt::ServerDisconnect& d) { seen.disconnects.Put(d); };
    return o;
  }

  std::unique_ptr<Client> Connected(const std::string& token, Observed& seen, CentralSim* sim = nullptr) {
    auto client = Client::New(Options(token, seen, sim));
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return nullptr;
    auto connected = (*client)->Connect();
    EXPECT_TRUE(connected) << connected.error().Text();
    return connected ? std::move(*client) : nullptr;
  }

  // An agent and a controller that may watch the agent's devices: the
  // agent's device signals come back to the controller on dvc/kvl/<controller>.
  struct Pair {
    Json agent;
    Json controller;
  };
  Pair MakePair(const std::string& name) {
    Pair p;
    p.agent = RegisterAgent(Sim(), name);
    Json app = RegisterApp(Sim(), admin_[GetParam()], "dispatch");
    // The shared Presentation helper does not trust the TLS double's CA.
    HttpOptions http{.bearer = p.agent["token_string"]};
    if (GetParam()) http.ca_file = Sim().CaFile().string();
    auto presentation = HttpCall(
        "GET", Sim().ApiUrl("/auth/korvels/" + p.agent["subject"].get<std::string>() + "/presentation"), "", http);
    EXPECT_TRUE(presentation && presentation->status == 200);
    if (!presentation) return p;
    p.controller =
        ExchangeController(Sim(), app["token_string"], presentation->Json()["token_string"], name + "-controller");
    return p;
  }

  static inline std::map<bool, std::unique_ptr<CentralSim>> sims_;
  static inline std::map<bool, std::string> admin_;
  static inline std::string start_error_;
};

INSTANTIATE_TEST_SUITE_P(Transports, MqttClientCentralTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "wss" : "ws"; });

// A burst of them is larger than the double's limit of one WebSocket
// message (2 MiB): the client must cut it into messages. The sanitizer runs,
// where every message costs many times as much, send a quarter of them,
// each three times as large, so that the burst still crosses that limit and
// every framing's cut points many times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBurstCount = 2'500;
constexpr std::size_t kStatusPadding = 1'000;
#else
constexpr int kBurstCount = 10'000;
constexpr std::size_t kStatusPadding = 300;
#endif
std::string StatusText(int seq) { return std::to_string(seq) + ":" + std::string(kStatusPadding, 'p'); }
std::string DeviceSignal(int seq) {
  return Json{{"device", "printer-1"}, {"status", "ready"}, {"status_text", StatusText(seq)}}.dump();
}

TEST_P(MqttClientCentralTest, PublishesAndReceivesInOrderABurstOfQos1MessagesEachWay) {
  constexpr int kCount = kBurstCount;
  Pair pair = MakePair("order");
  Observed agent_seen, controller_seen;
  auto controller = Connected(pair.controller["token_string"], controller_seen);
  auto agent = Connected(pair.agent["token_string"], agent_seen);
  ASSERT_TRUE(controller && agent);
  std::string controller_subject = pair.controller["subject"];
  auto granted = controller->Subscribe({{"dvc/kvl/" + controller_subject, 1}});
  ASSERT_TRUE(granted) << granted.error().Text();
  ASSERT_EQ(*granted, std::vector<uint8_t>{1});

  // The agent's publications, pipelined: each completes on its PUBACK.
  std::string topic = "sig/kvl/dvc/" + pair.agent["subject"].get<std::string>();
  Mailbox<Result<uint8_t>> acked;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    agent->PublishAsync(topic, DeviceSignal(i), 1, false, [&](Result<uint8_t> r) { acked.Put(std::move(r)); });
  }
  for (int i = 0; i < kCount; ++i) {
    auto ack = acked.Take(10s);
    ASSERT_TRUE(ack) << "PUBACK " << i << " missing";
    ASSERT_TRUE(*ack) << ack->error().Text();
  }
  // Central forwards each as QoS 1 to the controller, in order.
  for (int i = 0; i < kCount; ++i) {
    auto m = controller_seen.messages.Take(10s);
    ASSERT_TRUE(m) << "message " << i << " missing";
    ASSERT_EQ(m->topic, "dvc/kvl/" + controller_subject);
    ASSERT_EQ(Json::parse(m->payload)["status_text"], StatusText(i));
  }
  auto took = std::chrono::steady_clock::now() - started;
  std::cout << kCount << " QoS 1 messages each way in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_FALSE(controller_seen.messages.Take(100ms));
  EXPECT_FALSE(agent_seen.lost.Take(0ms));
  EXPECT_FALSE(controller_seen.lost.Take(0ms));
}

TEST_P(MqttClientCentralTest, CarriesOneMegabytePayloadsBothWays) {
  Json agent_identity = RegisterAgent(Sim(), "large");
  std::string subject = agent_identity["subject"];
  Observed seen;
  auto agent = Connected(agent_identity["token_string"], seen);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Subscribe({{"job/kvl/" + subject, 1}}));
  std::string large(1'000'000, 'j');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  auto acked = agent->Publish("sig/kvl/job/" + subject, large, 1, false);
  ASSERT_TRUE(acked) << acked.error().Text();
  PostTest(Sim(), "/publish", {{"topic", "job/kvl/" + subject}, {"payload", large}, {"qos", 1}, {"retain", false}});
  auto m = seen.messages.Take(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), large.size());
  EXPECT_TRUE(m->payload == large);
  EXPECT_EQ(m->qos, 1);
}

// After its UNSUBACK the broker delivers nothing more on the filter. That
// the message on it is not merely late shows a message on a filter still
// subscribed, published after it by the same publisher and delivered alone.
TEST_P(MqttClientCentralTest, AnUnsubscribedFilterReceivesNothingMore) {
  Pair pair = MakePair("unsubscribe");
  Observed seen;
  auto controller = Connected(pair.controller["token_string"], seen);
  ASSERT_TRUE(controller);
  const std::string subject = pair.controller["subject"];
  const std::string dropped = "dvc/kvl/" + subject;
  const std::string kept = "job/ctr/" + pair.controller["app"].get<std::string>() + "/" + subject;
  auto granted = controller->Subscribe({{dropped, 1}, {kept, 1}});
  ASSERT_TRUE(granted) << granted.error().Text();
  ASSERT_EQ(*granted, (std::vector<uint8_t>{1, 1}));
  auto publish = [&](const std::string& topic, const std::string& payload) {
    PostTest(Sim(), "/publish", {{"topic", topic}, {"payload", payload}, {"qos", 1}, {"retain", false}});
  };
  publish(dropped, "before");
  auto before = seen.messages.Take();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->topic, dropped);
  EXPECT_EQ(before->payload, "before");

  auto removed = controller->Unsubscribe({dropped});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, std::vector<uint8_t>{mqtt::reason::kSuccess});
  publish(dropped, "after");
  publish(kept, "marker");
  auto next = seen.messages.Take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, kept);
  EXPECT_EQ(next->payload, "marker");
  EXPECT_FALSE(seen.messages.Take(0ms));

  // Gone already: the broker says so, and the connection stays.
  auto again = controller->Unsubscribe({dropped});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, std::vector<uint8_t>{mqtt::reason::kNoSubscriptionExisted});
  EXPECT_TRUE(controller->IsConnected());
  EXPECT_FALSE(seen.lost.Take(0ms));
}

// The double's front announces its packet limit (1 MiB by default) in the
// CONNACK: a larger publication fails before it is sent, and the
// connection carries on.
TEST_P(MqttClientCentralTest, APublicationOverTheAnnouncedLimitFailsLocallyAndTheConnectionStays) {
  Json agent_identity = RegisterAgent(Sim(), "over-limit");
  const std::string subject = agent_identity["subject"];
  Observed seen;
  auto agent = Connected(agent_identity["token_string"], seen);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Accepted());
  EXPECT_EQ(agent->Accepted()->maximum_packet_size, 1024u * 1024u);
  auto refused = agent->Publish("sig/kvl/job/" + subject, std::string(1536 * 1024, 'o'), 1, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCondition::kInvalidInput)) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("exceeds the server's maximum of 1048576"), std::string::npos)
      << refused.error().Text();
  EXPECT_TRUE(agent->IsConnected());
  auto next = agent->Publish("sig/kvl/job/" + subject, "{}", 1, false);
  EXPECT_TRUE(next) << next.error().Text();
  EXPECT_FALSE(seen.lost.Take(0ms));
}

// 1.5 MiB each way through a double whose front takes packets of up to
// 2 MiB; the largest packet in either direction is far above the 128 KiB
// the client puts into one WebSocket message otherwise.
TEST_P(MqttClientCentralTest, CarriesOneAndAHalfMebibytePayloadsBothWays) {
  std::vector<std::string> args = FramingArgs();
  args.insert(args.end(), {"--max-packet", std::to_string(2 * 1024 * 1024)});
  auto sim = CentralSim::Start({.tls = GetParam(), .extra_args = args});
  ASSERT_TRUE(sim) << sim.error().Text();
  Json agent_identity = RegisterAgent(**sim, "larger");
  std::string subject = agent_identity["subject"];
  Observed seen;
  auto agent = Connected(agent_identity["token_string"], seen, sim->get());
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Accepted()->maximum_packet_size, 2u * 1024u * 1024u);
  ASSERT_TRUE(agent->Subscribe({{"job/kvl/" + subject, 1}}));
  std::string large(1536 * 1024, 'j');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  auto acked = agent->Publish("sig/kvl/job/" + subject, large, 1, false);
  ASSERT_TRUE(acked) << acked.error().Text();
  PostTest(**sim, "/publish", {{"topic", "job/kvl/" + subject}, {"payload", large}, {"qos", 1}, {"retain", false}});
  auto m = seen.messages.Take(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), large.size());
  EXPECT_TRUE(m->payload == large);
  EXPECT_EQ(m->qos, 1);
  EXPECT_FALSE(seen.lost.Take(0ms));
  agent.reset();
  EXPECT_TRUE((*sim)->Stop());
}

TEST_P(MqttClientCentralTest, RefusalsAndServerDisconnectsCarryTheirReasonCodes) {
  Observed seen;
  auto refused = Client::New(Options("garbage", seen));
  ASSERT_TRUE(refused);
  auto connected = (*refused)->Connect();
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().Is(ErrorCondition::kUnauthenticated)) << connected.error().Text();
  ASSERT_TRUE((*refused)->Refusal());
  EXPECT_EQ((*refused)->Refusal()->reason_code, 0x86);

  Json agent_identity = RegisterAgent(Sim(), "kicked");
  auto agent = Connected(agent_identity["token_string"], seen);
  ASSERT_TRUE(agent);
  // A topic the agent may not publish to: PUBACK 0x87.
  auto forbidden = agent->Publish("sig/kvl/job/someone-else", "{}", 1, false);
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(forbidden.error().Is(ErrorCondition::kForbidden)) << forbidden.error().Text();
  EXPECT_TRUE(agent->IsConnected());

  PostTest(Sim(), "/disconnect",
           {{"client_id", agent->ClientId()}, {"reason_code", 0x87}, {"reason_string", "duplicate client id"}});
  auto disconnect = seen.disconnects.Take();
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->reason_code, 0x87);
  EXPECT_EQ(disconnect->reason_string, "duplicate client id");
  auto lost = seen.lost.Take();
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->Is(ErrorCondition::kUnauthenticated)) << lost->Text();
  EXPECT_FALSE(agent->IsConnected());
}

TEST_P(MqttClientCentralTest, ACutInTheMiddleOfAPacketIsNoticedAtOnce) {
  for (std::string how : {"reset", "close"}) {
    SCOPED_TRACE(how);
    Json agent_identity = RegisterAgent(Sim(), "cut-" + how);
    std::string subject = agent_identity["subject"];
    Observed seen;
    auto agent = Connected(agent_identity["token_string"], seen);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->Subscribe({{"job/kvl/" + subject, 1}}));
    PostTest(Sim(), "/framing", {{"cut", {{"how", how}, {"client_id", agent->ClientId()}, {"count", 1}}}});
    auto started = std::chrono::steady_clock::now();
    PostTest(Sim(), "/publish",
             {{"topic", "job/kvl/" + subject}, {"payload", std::string(4000, 'c')}, {"qos", 1}, {"retain", false}});
    auto lost = seen.lost.Take(5s);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->Is(ErrorCondition::kUnavailable)) << lost->Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(seen.messages.Take(0ms)) << "half a packet is never delivered";
    EXPECT_FALSE(agent->IsConnected());
  }
}

TEST_P(MqttClientCentralTest, ConnectionsComeAndGoWithoutLeavingThreads) {
  Json agent_identity = RegisterAgent(Sim(), "cycle");
  int threads = BaselineThreadCount();
  for (int i = 0; i < 5; ++i) {
    Observed seen;
    auto agent = Connected(agent_identity["token_string"], seen);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->Publish("sig/kvl/con/" + agent_identity["subject"].get<std::string>(), "{}", 0, false));
    EXPECT_TRUE(agent->Disconnect());  // the double answers the close
    EXPECT_FALSE(agent->IsConnected());
    EXPECT_FALSE(seen.lost.Take(0ms));
  }
  EXPECT_TRUE(ThreadsSettleAtMost(threads)) << ThreadCount() << " threads, " << threads << " before";
}

// The agent reaches the broker through an HTTP proxy (a CONNECT tunnel
// under the TLS and WebSocket handshakes); the controller connects directly
// and receives what the agent sends.
TEST_P(MqttClientCentralTest, TunnelsThroughAnHttpProxyWithBasicCredentials) {
  ConnectProxy proxy({.required_authorization = "Basic " + EncodeBase64("agent:p@ss word")});
  ASSERT_NE(proxy.Port(), 0);
  Pair pair = MakePair("proxied");
  Observed agent_seen, controller_seen;
  auto controller = Connected(pair.controller["token_string"], controller_seen);
  ASSERT_TRUE(controller);
  std::string controller_subject = pair.controller["subject"];
  ASSERT_TRUE(controller->Subscribe({{"dvc/kvl/" + controller_subject, 1}}));

  ClientOptions options = Options(pair.agent["token_string"], agent_seen);
  options.proxy = "http://agent:p%40ss%20word@127.0.0.1:" + std::to_string(proxy.Port());
  auto agent = Client::New(options);
  ASSERT_TRUE(agent);
  auto connected = (*agent)->Connect();
  ASSERT_TRUE(connected) << connected.error().Text();
  ASSERT_TRUE((*agent)->Publish("sig/kvl/dvc/" + pair.agent["subject"].get<std::string>(), DeviceSignal(7), 1, false));
  auto m = controller_seen.messages.Take(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(Json::parse(m->payload)["status_text"], StatusText(7));
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT " + Sim().Address()});
}

TEST_P(MqttClientCentralTest, ProxyRefusalsAndBadProxyUrlsEndConnectWithoutShowingCredentials) {
  ConnectProxy refusing({.refuse_status = 403});
  ConnectProxy asking({.required_authorization = "Basic " + EncodeBase64("agent:right")});
  Json agent_identity = RegisterAgent(Sim(), "proxy-refused");
  struct Case {
    const char* name;
    std::string proxy;
    ErrorCondition condition;
    std::string text;
  };
  const std::string refusing_at = "127.0.0.1:" + std::to_string(refusing.Port());
  const std::string asking_at = "127.0.0.1:" + std::to_string(asking.Port());
  const std::vector<Case> cases = {
      {"refused", "http://" + refusing_at, ErrorCondition::kUnavailable,
       "proxy " + refusing_at + " refused the tunnel with status 403"},
      {"wrong credentials", "http://agent:wrong-secret@" + asking_at, ErrorCondition::kUnavailable,
       "proxy " + asking_at + " refused the tunnel with status 407"},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()), ErrorCondition::kUnavailable,
       "connect to proxy 127.0.0.1:"},
      {"socks", "socks5://agent:wrong-secret@" + asking_at, ErrorCondition::kInvalidInput,
       "proxy scheme socks5 is not supported"},
      {"a path", "http://" + asking_at + "/wrong-secret", ErrorCondition::kInvalidInput,
       "proxy URL must not have a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observed seen;
    ClientOptions options = Options(agent_identity["token_string"], seen);
    options.proxy = c.proxy;
    auto client = Client::New(options);
    ASSERT_TRUE(client);
    auto connected = (*client)->Connect();
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().Is(c.condition)) << connected.error().Text();
    EXPECT_NE(connected.error().Text().find(c.text), std::string::npos) << connected.error().Text();
    EXPECT_EQ(connected.error().Text().find("wrong-secret"), std::string::npos) << connected.error().Text();
  }
}

// Without an explicit proxy the client follows libcurl's variables:
// https_proxy for wss, http_proxy for ws, and no_proxy to go direct.
TEST_P(MqttClientCentralTest, TheEnvironmentChoosesTheProxyAndNoProxyBypassesIt) {
  ConnectProxy proxy;
  Json agent_identity = RegisterAgent(Sim(), "proxy-env");
  const char* variable = GetParam() ? "https_proxy" : "http_proxy";
  const char* other = GetParam() ? "http_proxy" : "https_proxy";
  ScopedEnv unset_all("all_proxy", std::nullopt);
  ScopedEnv unset_upper("NO_PROXY", std::nullopt);
  ScopedEnv other_proxy(other, "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  ScopedEnv chosen(variable, proxy.Url());
  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    std::size_t tunnels_after;
  };
  const std::vector<Case> cases = {
      {"through the proxy", std::nullopt, 1},
      {"no_proxy names the address", "example.com, 127.0.0.1", 1},
      {"no_proxy covers the range", "127.0.0.0/8", 1},
      {"no_proxy names another host", "example.com", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_proxy("no_proxy", c.no_proxy);
    Observed seen;
    auto client = Client::New(Options(agent_identity["token_string"], seen));
    ASSERT_TRUE(client);
    auto connected = (*client)->Connect();
    ASSERT_TRUE(connected) << connected.error().Text();
    EXPECT_TRUE((*client)->Disconnect());
    EXPECT_EQ(proxy.Requests().size(), c.tunnels_after);
  }
}

TEST(MqttClientTlsTest, TrustComesFromSslCertFileAndTheNameIsChecked) {
  auto sim = CentralSim::Start({.tls = true});
  ASSERT_TRUE(sim) << sim.error().Text();
  Json agent_identity = RegisterAgent(**sim, "trust");
  ClientOptions options;
  options.client_id = "tls-trust";
  options.username = options.password = agent_identity["token_string"].get<std::string>();
  options.connect_timeout = 10s;
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> cert_file;
    bool ok;
  };
  std::string port = (*sim)->Address().substr((*sim)->Address().rfind(':') + 1);
  std::vector<Case> cases = {
      {"no trust for the test CA", (*sim)->MessagesUrl(), std::nullopt, false},
      {"SSL_CERT_FILE names the test CA", (*sim)->MessagesUrl(), (*sim)->CaFile().string(), true},
      {"a name the certificate holds", "wss://localhost:" + port + "/messages", (*sim)->CaFile().string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SSL_CERT_FILE", c.cert_file);
    options.url = c.url;
    auto client = Client::New(options);
    ASSERT_TRUE(client);
    auto connected = (*client)->Connect();
    EXPECT_EQ(connected.has_value(), c.ok) << (connected ? "" : connected.error().Text());
    if (!c.ok && !connected) {
      EXPECT_TRUE(connected.error().Is(ErrorCondition::kUnavailable)) << connected.error().Text();
    }
  }
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace korvel::testing
