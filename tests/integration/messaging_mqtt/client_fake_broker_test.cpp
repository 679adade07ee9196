// The MQTT client against a scripted peer: the failures no well-behaved
// broker shows (refused upgrades, no CONNACK, no answer to Close, silence,
// oversized and malformed packets) and hostile WebSocket framing.

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/messaging_mqtt/fake_broker.h"
#include "messaging/mqtt/client.h"
#include "test_support/process.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using mqtt::Client;
using mqtt::ClientOptions;

ClientOptions Options(const FakeBroker& broker, Observed& seen) {
  ClientOptions o;
  o.url = broker.Url();
  o.client_id = "fake-test";
  o.username = o.password = std::string("token");
  o.connect_timeout = 5s;
  o.close_timeout = 500ms;
  o.handlers.on_message = [&seen](const mqtt::Message& m) { seen.messages.Put(m); };
  o.handlers.on_connection_lost = [&seen](const Error& e) { seen.lost.Put(e); };
  o.handlers.on_server_disconnect = [&seen](const mqtt::ServerDisconnect& d) { seen.disconnects.Put(d); };
  return o;
}

// Accepts, reads the CONNECT and answers with an accepting CONNACK.
bool Handshake(FakeSession& s, const std::string& connack = ConnackPacket(0)) {
  if (!s.Accept()) return false;
  auto connect = s.ReadPacket();
  return connect && static_cast<uint8_t>((*connect)[0]) == 0x10 && s.Send(connack);
}

TEST(MqttClientFakeBrokerTest, RefusedUpgradesAndMissingConnackEndConnectWithTheirCondition) {
  struct Case {
    const char* name;
    FakeBroker::Script script;
    ErrorCondition condition;
  };
  std::vector<Case> cases = {
      {"upgrade answered 401", [](FakeSession& s) { s.AnswerHttp(401); }, ErrorCondition::kUnauthenticated},
      {"upgrade answered 200", [](FakeSession& s) { s.AnswerHttp(200); }, ErrorCondition::kUnavailable},
      {"socket accepted, CONNACK never sent",
       [](FakeSession& s) {
         if (s.Accept()) s.IgnoreUntilClosed();
       },
       ErrorCondition::kDeadlineExceeded},
      {"first packet not a CONNACK",
       [](FakeSession& s) {
         if (s.Accept() && s.ReadPacket()) s.Send(PublishPacket("a", "b"));
         s.IgnoreUntilClosed();
       },
       ErrorCondition::kUnavailable},
      {"CONNACK refused with 0x86",
       [](FakeSession& s) {
         Handshake(s, ConnackPacket(0x86, std::string("\x1F\x00\x03"
                                                      "bad",
                                                      6)));
         s.IgnoreUntilClosed();
       },
       ErrorCondition::kUnauthenticated},
  };
  int threads = ThreadCount();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = FakeBroker::Start(c.script);
    Observed seen;
    auto options = Options(*broker, seen);
    options.connect_timeout = 700ms;
    auto client = Client::New(options);
    ASSERT_TRUE(client) << client.error().Text();
    auto started = std::chrono::steady_clock::now();
    auto connected = (*client)->Connect();
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().Is(c.condition)) << connected.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE((*client)->IsConnected());
    if (c.condition == ErrorCondition::kUnauthenticated && (*client)->Refusal()) {
      EXPECT_EQ((*client)->Refusal()->reason_code, 0x86);
      EXPECT_EQ((*client)->Refusal()->reason_string, "bad");
    }
    EXPECT_FALSE((*client)->Publish("a", "b", 1, false));
    client->reset();
  }
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(MqttClientFakeBrokerTest, DisconnectIsBoundedWhenTheServerNeverAnswersClose) {
  Mailbox<std::string> disconnect;
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    if (!Handshake(s)) return;
    if (auto p = s.ReadPacket()) disconnect.Put(*p);
    s.IgnoreUntilClosed();  // the Close frame stays unanswered
  });
  Observed seen;
  int threads = ThreadCount();
  auto client = Client::New(Options(*broker, seen));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  auto started = std::chrono::steady_clock::now();
  auto closed = (*client)->Disconnect(0x04, "bye");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrorCondition::kDeadlineExceeded)) << closed.error().Text();
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 400ms);  // it did wait for the close, up to its limit
  auto packet = disconnect.Take();
  ASSERT_TRUE(packet);
  EXPECT_EQ(static_cast<uint8_t>((*packet)[0]), 0xE0);
  EXPECT_EQ(static_cast<uint8_t>((*packet)[1]), 0x04);
  EXPECT_FALSE(seen.lost.Take(0ms)) << "a requested disconnect is no loss";
  EXPECT_TRUE((*client)->Disconnect());  // again: nothing happens, nothing more to report
  client->reset();
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(MqttClientFakeBrokerTest, KeepAliveFindsASilentServer) {
  auto broker = FakeBroker::Start([](FakeSession& s) {
    // Server keep-alive 1 s, then silence: PINGREQs stay unanswered.
    if (Handshake(s, ConnackPacket(0, std::string("\x13\x00\x01", 3)))) s.IgnoreUntilClosed();
  });
  Observed seen;
  auto client = Client::New(Options(*broker, seen));
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*client)->Connect());
  auto lost = seen.lost.Take(5s);
  ASSERT_TRUE(lost);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(lost->Is(ErrorCondition::kDeadlineExceeded)) << lost->Text();
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE((*client)->IsConnected());
  auto publish = (*client)->Publish("a", "b", 1, false);
  ASSERT_FALSE(publish);
  EXPECT_TRUE(publish.error().Is(ErrorCondition::kUnavailable));
}

TEST(MqttClientFakeBrokerTest, BadPacketsEndTheConnectionWithTheirReasonCode) {
  struct Case {
    const char* name;
    std::string packet;
    uint8_t code;
  };
  std::vector<Case> cases = {
      {"over the announced maximum", PublishPacket("a/b", std::string(2000, 'x')), 0x95},
      {"remaining length of five bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), 0x81},
      {"topic not UTF-8", std::string("\x30\x05\x00\x02\xC3\x28\x00", 7), 0x81},
      {"property length beyond the packet", std::string("\x30\x05\x00\x01\x61\x09\x01", 7), 0x81},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox<std::string> answer;
    auto broker = FakeBroker::Start([&](FakeSession& s) {
      if (!Handshake(s)) return;
      s.Send(PublishPacket("a/b", "fine"));
      s.Send(c.packet);
      if (auto p = s.ReadPacket()) answer.Put(*p);
      s.IgnoreUntilClosed();
    });
    Observed seen;
    auto options = Options(*broker, seen);
    options.maximum_packet_size = 1024;
    auto client = Client::New(options);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Connect());
    auto first = seen.messages.Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "fine");
    auto lost = seen.lost.Take();
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->Is(ErrorCondition::kUnavailable)) << lost->Text();
    auto disconnect = answer.Take();
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(static_cast<uint8_t>((*disconnect)[0]), 0xE0);
    EXPECT_EQ(static_cast<uint8_t>((*disconnect)[1]), c.code);
    EXPECT_FALSE(seen.messages.Take(0ms));
  }
}

TEST(MqttClientFakeBrokerTest, ServerDisconnectIsReportedWithReasonCodeAndString) {
  auto broker = FakeBroker::Start([](FakeSession& s) {
    if (!Handshake(s)) return;
    // 0x87 with reason string "duplicate client id".
    std::string props = std::string("\x1F\x00\x13", 3) + "duplicate client id";
    std::string body = std::string(1, '\x87') + std::string(1, static_cast<char>(props.size())) + props;
    s.Send(std::string(1, '\xE0') + std::string(1, static_cast<char>(body.size())) + body);
    s.IgnoreUntilClosed();
  });
  Observed seen;
  auto client = Client::New(Options(*broker, seen));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  auto disconnect = seen.disconnects.Take();
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->reason_code, 0x87);
  EXPECT_EQ(disconnect->reason_string, "duplicate client id");
  EXPECT_TRUE(disconnect->has_properties);
  auto lost = seen.lost.Take();
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->Is(ErrorCondition::kUnauthenticated)) << lost->Text();
}

// Packets packed into one message, split across messages, cut at random
// sizes, sent as continuation frames with PINGs between fragments and in
// the middle of a packet: every packet arrives, in order, at once.
TEST(MqttClientFakeBrokerTest, ReassemblesPacketsUnderHostileFraming) {
  constexpr int kCount = 2000;
  std::string stream;
  for (int i = 0; i < kCount; ++i) stream += PublishPacket("t/" + std::to_string(i % 7), std::to_string(i), 1, i + 1);
  Mailbox<int> acks;
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    if (!Handshake(s)) return;
    std::mt19937 random(42);
    std::size_t at = 0;
    int mode = 0;
    while (at < stream.size()) {
      std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 700);
      std::string chunk = stream.substr(at, n);
      bool ok = false;
      switch (mode++ % 4) {
        case 0: ok = s.Send(chunk); break;
        case 1: ok = s.SendFragmented(chunk, 1 + random() % 50, false); break;
        case 2: ok = s.SendFragmented(chunk, 1 + random() % 50, true); break;
        case 3: ok = s.SendFragmented(chunk, 3, true); break;
      }
      if (!ok) return;
      at += n;
    }
    int count = 0;
    while (count < kCount) {
      auto p = s.ReadPacket();
      if (!p) break;
      if (static_cast<uint8_t>((*p)[0]) == 0x40) ++count;
    }
    acks.Put(count);
    s.IgnoreUntilClosed();
  });
  Observed seen;
  auto client = Client::New(Options(*broker, seen));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  for (int i = 0; i < kCount; ++i) {
    auto m = seen.messages.Take(5s);
    ASSERT_TRUE(m) << "message " << i << " missing";
    ASSERT_EQ(m->payload, std::to_string(i));
    ASSERT_EQ(m->topic, "t/" + std::to_string(i % 7));
  }
  EXPECT_EQ(acks.Take(), kCount);
  EXPECT_FALSE(seen.lost.Take(0ms));
}

}  // namespace
}  // namespace korvel::testing
