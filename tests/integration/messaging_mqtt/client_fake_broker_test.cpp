// The MQTT client against a scripted peer: the failures no well-behaved
// broker shows (refused upgrades, no CONNACK, no answer to Close, silence,
// oversized and malformed packets), hostile WebSocket framing, the limits
// a server announces in its CONNACK (receive maximum, maximum packet size),
// and the TLS peer checks of wss.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "central_sim/crypto.h"
#include "integration/messaging_mqtt/fake_broker.h"
#include "messaging/mqtt/client.h"
#include "messaging/mqtt/codec.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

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

mqtt::PacketType TypeOf(const std::string& packet) {
  return static_cast<mqtt::PacketType>(static_cast<uint8_t>(packet[0]) >> 4);
}

// A packet as ReadPacket returns it (first byte and body) decoded as a PUBLISH.
std::optional<mqtt::Publish> AsPublish(const std::string& packet) {
  if (TypeOf(packet) != mqtt::PacketType::kPublish) return std::nullopt;
  auto decoded = mqtt::DecodePublish({static_cast<uint8_t>(packet[0]), std::string_view(packet).substr(1)});
  if (!decoded) return std::nullopt;
  return *decoded;
}

// CONNACK properties: Receive Maximum (0x21, two bytes) and Maximum Packet
// Size (0x27, four bytes).
std::string ReceiveMaximumProperty(uint16_t value) {
  return {'\x21', static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}
std::string MaximumPacketSizeProperty(uint32_t value) {
  return {'\x27', static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// Every line the client logs, for the test to search.
class RecordingLogger final : public mqtt::Logger {
 public:
  void Debug(std::string_view line) override { Add("debug: ", line); }
  void Error(std::string_view line) override { Add("error: ", line); }
  // The first line holding every one of the fragments, or "".
  std::string Find(const std::vector<std::string>& fragments) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (std::all_of(fragments.begin(), fragments.end(),
                      [&](const std::string& f) { return line.find(f) != std::string::npos; })) {
        return line;
      }
    }
    return "";
  }
  std::string All() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  void Add(std::string_view level, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(level) + std::string(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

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
  int threads = BaselineThreadCount();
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
  EXPECT_TRUE(ThreadsSettleAtMost(threads)) << ThreadCount() << " threads, " << threads << " before";
}

// A stop ends a connection attempt with "cancelled" long before the connect
// timeout, whether it came before Connect was called (the stop callback then
// runs at once on the caller's thread) or while the CONNACK is awaited.
TEST(MqttClientFakeBrokerTest, AStopCancelsAConnectionAttempt) {
  struct Case {
    const char* name;
    bool stopped_before;
  };
  for (const Case& c : {Case{"stopped before", true}, Case{"stopped while waiting", false}}) {
    SCOPED_TRACE(c.name);
    Mailbox<bool> connect_read;
    auto broker = FakeBroker::Start([&](FakeSession& s) {
      if (!s.Accept() || !s.ReadPacket()) return;
      connect_read.Put(true);
      s.IgnoreUntilClosed();  // the CONNECT stays unanswered
    });
    Observed seen;
    auto options = Options(*broker, seen);
    options.connect_timeout = 60s;
    auto client = Client::New(options);
    ASSERT_TRUE(client);
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    std::jthread stopper([&] {
      if (!c.stopped_before && connect_read.Take(30s)) stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto connected = (*client)->Connect(Context(stop.get_token()));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().Is(ErrorCondition::kCancelled)) << connected.error().Text();
    EXPECT_LT(took, 30s);
    client->reset();
  }
}

TEST(MqttClientFakeBrokerTest, DisconnectIsBoundedWhenTheServerNeverAnswersClose) {
  Mailbox<std::string> disconnect;
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    if (!Handshake(s)) return;
    if (auto p = s.ReadPacket()) disconnect.Put(*p);
    s.IgnoreUntilClosed();  // the Close frame stays unanswered
  });
  Observed seen;
  int threads = BaselineThreadCount();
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
  EXPECT_TRUE(ThreadsSettleAtMost(threads)) << ThreadCount() << " threads, " << threads << " before";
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
    std::string logged;  // what the error line gives as the cause
  };
  std::vector<Case> cases = {
      {"over the announced maximum", PublishPacket("a/b", std::string(2000, 'x')), 0x95,
       "packet of " + std::to_string(mqtt::PublishSize("a/b", 2000, 0)) +
           " bytes exceeds the maximum of 1024; disconnecting with packet too large (0x95)"},
      {"remaining length of five bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), 0x81,
       "remaining length longer than four bytes; disconnecting with malformed packet (0x81)"},
      {"topic not UTF-8", std::string("\x30\x05\x00\x02\xC3\x28\x00", 7), 0x81,
       "PUBLISH: topic is not valid UTF-8; disconnecting with malformed packet (0x81)"},
      {"property length beyond the packet", std::string("\x30\x05\x00\x01\x61\x09\x01", 7), 0x81,
       "property length beyond the packet; disconnecting with malformed packet (0x81)"},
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
    auto logger = std::make_shared<RecordingLogger>();
    auto options = Options(*broker, seen);
    options.maximum_packet_size = 1024;
    options.logger = logger;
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
    // The loss is reported after the line is written, on the same thread.
    EXPECT_NE(logger->Find({"error: Protocol violation by the server: ", c.logged}), "") << logger->All();
    EXPECT_NE(logger->Find({"error: Connection to " + options.url + " lost: protocol violation by the server"}), "")
        << logger->All();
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

// The server allows three QoS 1 publications in flight (Receive Maximum 3)
// and holds its PUBACKs. Fifty started at once go out three at a time: the
// fourth only after a PUBACK, each later one only after the next. To tell
// "not sent" from "not read yet", the broker reads up to a marker the
// client writes after whatever it had sent: the SUBSCRIBE the test asks
// for after starting every publication, then the client's PUBACK of a
// probe PUBLISH the broker sends right after each of its own PUBACKs.
TEST(MqttClientFakeBrokerTest, KeepsQos1PublicationsWithinTheServersReceiveMaximum) {
  constexpr int kCount = 50;
  constexpr std::size_t kReceiveMaximum = 3;
  struct Report {
    std::vector<std::string> payloads;   // in the order the broker read them
    std::vector<std::size_t> in_flight;  // at each marker
    std::size_t most = 0;
    std::string failure;
  };
  Mailbox<Report> reports;
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    Report report;
    if (!Handshake(s, ConnackPacket(0, ReceiveMaximumProperty(kReceiveMaximum)))) return;
    std::deque<uint16_t> held;
    // Reads PUBLISHes until the marker (a packet of this type) and returns it.
    auto read_to = [&](mqtt::PacketType marker) -> std::optional<std::string> {
      while (auto packet = s.ReadPacket()) {
        if (TypeOf(*packet) == marker) {
          report.in_flight.push_back(held.size());
          return packet;
        }
        auto publish = AsPublish(*packet);
        if (!publish || publish->qos != 1) {
          report.failure = "unexpected packet of type " + std::to_string(static_cast<int>(TypeOf(*packet)));
          return std::nullopt;
        }
        held.push_back(publish->packet_id);
        report.payloads.emplace_back(publish->payload);
        report.most = std::max(report.most, held.size());
      }
      report.failure = "connection ended";
      return std::nullopt;
    };
    auto subscribe = read_to(mqtt::PacketType::kSubscribe);
    if (subscribe) {
      // SUBACK granting QoS 1 to the one filter; the identifier follows the first byte.
      s.Send(std::string("\x90\x04", 2) + subscribe->substr(1, 2) + std::string("\x00\x01", 2));
      for (uint16_t probe = 1000; !held.empty(); ++probe) {
        s.Send(mqtt::EncodePuback(held.front(), mqtt::reason::kSuccess));
        held.pop_front();
        s.Send(PublishPacket("probe", std::to_string(probe), 1, probe));
        if (!read_to(mqtt::PacketType::kPuback)) break;
      }
    }
    reports.Put(std::move(report));
    s.IgnoreUntilClosed();
  });
  Observed seen;
  // Before the client, which may still call back into it while it closes.
  Mailbox<std::pair<int, Result<uint8_t>>> done;
  auto client = Client::New(Options(*broker, seen));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  ASSERT_EQ((*client)->Accepted()->receive_maximum, kReceiveMaximum);
  for (int i = 0; i < kCount; ++i) {
    (*client)->PublishAsync("t/window", std::to_string(i), 1, false, [&done, i](Result<uint8_t> r) {
      done.Put({i, std::move(r)});
    });
  }
  auto granted = (*client)->Subscribe({{"probe", 1}});
  ASSERT_TRUE(granted) << granted.error().Text();
  for (int i = 0; i < kCount; ++i) {
    auto completed = done.Take();
    ASSERT_TRUE(completed) << "publication " << i << " never completed";
    EXPECT_EQ(completed->first, i);
    EXPECT_TRUE(completed->second) << completed->second.error().Text();
  }
  auto report = reports.Take();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->failure, "");
  EXPECT_EQ(report->most, kReceiveMaximum);
  ASSERT_FALSE(report->in_flight.empty());
  EXPECT_EQ(report->in_flight.front(), kReceiveMaximum) << "before the first PUBACK";
  EXPECT_LE(*std::max_element(report->in_flight.begin(), report->in_flight.end()), kReceiveMaximum);
  ASSERT_EQ(report->payloads.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(report->payloads[i], std::to_string(i));
  EXPECT_TRUE((*client)->IsConnected());
  EXPECT_FALSE(seen.lost.Take(0ms));
}

// A publication larger than the server's Maximum Packet Size never leaves:
// it fails at once with invalid input and the connection stays up; a packet
// of exactly the maximum goes out, and so do later publications.
TEST(MqttClientFakeBrokerTest, PublicationsOverTheServersMaximumPacketSizeFailLocally) {
  constexpr uint32_t kMaximum = 4096;
  const std::string topic = "t/size";
  // Payload sizes whose PUBLISH is exactly the maximum, per QoS.
  auto fitting = [&](uint8_t qos) {
    std::size_t payload = kMaximum;
    while (mqtt::PublishSize(topic, payload, qos) > kMaximum) --payload;
    return payload;
  };
  struct Case {
    const char* name;
    uint8_t qos;
    std::size_t payload;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"QoS 1, one byte over", 1, fitting(1) + 1, false},  {"QoS 0, one byte over", 0, fitting(0) + 1, false},
      {"QoS 1, 1.5 MiB", 1, 1536 * 1024, false},           {"QoS 1, exactly the maximum", 1, fitting(1), true},
      {"QoS 0, exactly the maximum", 0, fitting(0), true},
  };
  ASSERT_EQ(mqtt::PublishSize(topic, fitting(1), 1), kMaximum);
  Mailbox<std::string> received;  // payload sizes of the PUBLISHes the broker read
  auto broker = FakeBroker::Start([&](FakeSession& s) {
    if (!Handshake(s, ConnackPacket(0, MaximumPacketSizeProperty(kMaximum)))) return;
    while (auto packet = s.ReadPacket()) {
      auto publish = AsPublish(*packet);
      if (!publish) continue;
      received.Put(publish->topic == topic ? std::to_string(publish->payload.size()) : std::string(publish->payload));
      if (publish->qos == 1) s.Send(mqtt::EncodePuback(publish->packet_id, mqtt::reason::kSuccess));
    }
  });
  Observed seen;
  auto client = Client::New(Options(*broker, seen));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect());
  ASSERT_EQ((*client)->Accepted()->maximum_packet_size, kMaximum);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto published = (*client)->Publish(topic, std::string(c.payload, 's'), c.qos, false);
    if (c.sent) {
      ASSERT_TRUE(published) << published.error().Text();
      EXPECT_EQ(received.Take(), std::to_string(c.payload));
    } else {
      ASSERT_FALSE(published);
      EXPECT_TRUE(published.error().Is(ErrorCondition::kInvalidInput)) << published.error().Text();
      std::string text = published.error().Text();
      EXPECT_NE(text.find("publish: packet of " + std::to_string(mqtt::PublishSize(topic, c.payload, c.qos)) +
                          " bytes exceeds the server's maximum of " + std::to_string(kMaximum)),
                std::string::npos)
          << text;
    }
    EXPECT_TRUE((*client)->IsConnected());
    // The next publication goes through, and is the next thing the broker sees.
    ASSERT_TRUE((*client)->Publish("t/after", c.name, 1, false));
    EXPECT_EQ(received.Take(), c.name);
  }
  EXPECT_FALSE(received.Take(0ms));
  EXPECT_FALSE(seen.lost.Take(0ms));
}

// wss: the server's certificate must name the URL's host, a DNS name or an
// address, or the handshake is broken off with the reason; a DNS name goes
// to the server as SNI, an address never does (RFC 6066). Certificates
// from a test CA of the test's own, trusted through ca_file.
TEST(MqttClientFakeBrokerTest, TlsChecksThePeerNameAndSendsAHostNameAsSni) {
  auto named = central_sim::GenerateTlsMaterial({"localhost"}, {"127.0.0.1"});
  auto elsewhere = central_sim::GenerateTlsMaterial({"elsewhere.test"}, {"192.0.2.1"});
  ASSERT_TRUE(named && elsewhere);
  struct Case {
    const char* name;
    const central_sim::TlsMaterial* material;
    std::string host;
    std::optional<std::string> server_name;
    std::string refusal;  // "": connects
  };
  const std::vector<Case> cases = {
      {"a DNS name the certificate holds", &*named, "localhost", "localhost", ""},
      {"an address the certificate holds", &*named, "127.0.0.1", std::nullopt, ""},
      {"a DNS name the certificate lacks", &*elsewhere, "localhost", "localhost", "hostname mismatch"},
      {"an address the certificate lacks", &*elsewhere, "127.0.0.1", std::nullopt, "IP address mismatch"},
  };
  TempDir dir("mqtt-tls");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "ca.pem", c.material->ca_pem);
    auto broker = FakeBroker::Start(
        [](FakeSession& s) {
          if (Handshake(s)) s.IgnoreUntilClosed();
        },
        FakeTls{c.material->cert_pem, c.material->key_pem});
    Observed seen;
    auto options = Options(*broker, seen);
    options.url = broker->Url(c.host);
    options.ca_file = (dir / "ca.pem").string();
    auto client = Client::New(options);
    ASSERT_TRUE(client);
    auto connected = (*client)->Connect();
    auto handshake = broker->TlsHandshakes().Take();
    ASSERT_TRUE(handshake) << "no TLS handshake reached the server";
    EXPECT_EQ(handshake->server_name, c.server_name);
    if (c.refusal.empty()) {
      ASSERT_TRUE(connected) << connected.error().Text();
      EXPECT_TRUE(handshake->ok);
      EXPECT_TRUE((*client)->IsConnected());
    } else {
      ASSERT_FALSE(connected);
      EXPECT_TRUE(connected.error().Is(ErrorCondition::kUnavailable)) << connected.error().Text();
      EXPECT_NE(connected.error().Text().find("TLS handshake with " + c.host + ": certificate verify failed"),
                std::string::npos)
          << connected.error().Text();
      EXPECT_NE(connected.error().Text().find(c.refusal), std::string::npos) << connected.error().Text();
      EXPECT_FALSE(handshake->ok);
      EXPECT_FALSE((*client)->Refusal());
    }
  }
}

}  // namespace
}  // namespace korvel::testing
