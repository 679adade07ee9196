// The Central double's WebSocket front under each framing of downstream
// data: a client that sees every frame checks the framing itself, and that
// the MQTT byte stream reassembles to the same packets in order; the cuts
// end a connection in the middle of a packet with a TCP reset or a Close
// frame, and the double keeps serving.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "central_sim/mqtt_codec.h"
#include "integration/central_sim_framing/ws_frame_client.h"
#include "integration/central_sim_test_util.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
namespace mqtt = central_sim::mqtt;

constexpr std::size_t kMaxChunk = 200;
constexpr int kBurst = 300;

// What a client saw, frame by frame, and the packets it reassembled.
struct Observed {
  std::vector<std::string> messages;  // the bytes of each data message
  std::vector<std::size_t> frames_per_message;
  std::size_t continuation_frames = 0;
  std::size_t pings = 0;
  std::size_t pings_between_fragments = 0;
  std::size_t pings_mid_packet = 0;
  std::size_t messages_ending_mid_packet = 0;
  std::vector<std::string> packets;  // whole MQTT packets, in order
  bool closed_by_server = false;     // a Close frame arrived
};

class MqttFrameReader {
 public:
  explicit MqttFrameReader(WsFrameClient& client) : client_(client), framer_(16 * 1024 * 1024) {}

  // Reads frames until done() holds; the first failure of a read ends it.
  Result<> ReadUntil(const std::function<bool(const Observed&)>& done) {
    while (!done(seen)) {
      auto frame = client_.ReadFrame(10s);
      if (!frame) return std::unexpected(frame.error());
      if (auto ok = Take(*frame); !ok) return ok;
    }
    return Ok();
  }

  bool PartialPacket() const { return !framer_.Empty(); }

  Observed seen;

 private:
  Result<> Take(const WsFrame& frame) {
    switch (frame.opcode) {
      case 0:
      case 2: {
        if (frame.opcode == 0) {
          if (!in_message_) return Fail("continuation frame outside a message");
          ++seen.continuation_frames;
        } else if (in_message_) {
          return Fail("new message before the last one finished");
        }
        message_ += frame.payload;
        ++frames_;
        framer_.Append(frame.payload);
        mqtt::Packet packet;
        while (true) {
          auto status = framer_.Next(packet);
          if (status == mqtt::Framer::Status::kNeedMore) break;
          if (status != mqtt::Framer::Status::kPacket) return Fail("malformed MQTT stream");
          seen.packets.emplace_back(packet.raw);
        }
        in_message_ = !frame.fin;
        if (frame.fin) {
          seen.messages.push_back(std::move(message_));
          seen.frames_per_message.push_back(frames_);
          if (PartialPacket()) ++seen.messages_ending_mid_packet;
          message_.clear();
          frames_ = 0;
        }
        return Ok();
      }
      case 8: seen.closed_by_server = true; return Ok();
      case 9:
        ++seen.pings;
        if (in_message_) ++seen.pings_between_fragments;
        if (PartialPacket()) ++seen.pings_mid_packet;
        return Ok();
      case 10: return Ok();
      default: return Fail("unexpected opcode " + std::to_string(frame.opcode));
    }
  }

  WsFrameClient& client_;
  mqtt::Framer framer_;
  std::string message_;
  std::size_t frames_ = 0;
  bool in_message_ = false;
};

std::size_t CountType(const Observed& seen, int type) {
  std::size_t n = 0;
  for (const auto& p : seen.packets) n += (static_cast<unsigned char>(p[0]) >> 4) == type ? 1 : 0;
  return n;
}

// Whether bytes are exactly n whole MQTT packets.
bool HoldsWholePackets(std::string_view bytes, std::size_t* n) {
  mqtt::Framer framer(16 * 1024 * 1024);
  framer.Append(bytes);
  mqtt::Packet packet;
  *n = 0;
  while (framer.Next(packet) == mqtt::Framer::Status::kPacket) ++*n;
  return framer.Empty();
}

class CentralSimFramingTest : public SharedCentralSimTest<CentralSimFramingTest>,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override { PostTest(*sim_, "/framing", Json{{"mode", "packet"}, {"cut", nullptr}}); }

  // A registered agent connected over its own WebSocket and subscribed
  // (QoS 0, so that the broker sends without waiting for acknowledgements)
  // to its job topic.
  struct Agent {
    std::string subject;
    std::string topic;
    std::unique_ptr<WsFrameClient> ws;
    std::unique_ptr<MqttFrameReader> reader;
  };

  Agent Connect(const std::string& subject) {
    Agent agent;
    agent.subject = subject;
    agent.topic = "job/kvl/" + subject;
    Json minted = MintToken(*sim_, Json{{"subject", subject}, {"roles", {"korvel"}}, {"register", true}});
    std::string token = minted.value("token", "");
    auto ws = WsFrameClient::Open(sim_->Address(), "/messages");
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().Text());
    if (!ws) return agent;
    agent.ws = std::move(*ws);
    agent.reader = std::make_unique<MqttFrameReader>(*agent.ws);
    EXPECT_TRUE(agent.ws->SendBinary(mqtt::EncodeV5Connect(subject, token, token, 60)));
    auto connack = agent.reader->ReadUntil([](const Observed& s) { return CountType(s, mqtt::kConnack) == 1; });
    EXPECT_TRUE(connack) << connack.error().Text();
    EXPECT_TRUE(agent.ws->SendBinary(mqtt::EncodeSubscribe(1, "", {{agent.topic, 0}})));
    auto suback = agent.reader->ReadUntil([](const Observed& s) { return CountType(s, mqtt::kSuback) == 1; });
    EXPECT_TRUE(suback) << suback.error().Text();
    return agent;
  }

  void Publish(const std::string& topic, const std::string& payload, int count) {
    PostTest(*sim_, "/publish",
             Json{{"topic", topic}, {"payload", payload}, {"qos", 1}, {"retain", false}, {"count", count}});
  }
};

TEST_P(CentralSimFramingTest, StreamReassemblesToTheSamePacketsInOrder) {
  const std::string mode = GetParam();
  PostTest(*sim_, "/framing", Json{{"mode", mode}, {"max_chunk", kMaxChunk}, {"seed", 7}});
  Agent agent = Connect("framing-" + mode);
  ASSERT_TRUE(agent.reader);

  const std::string body(700, 'j');
  Publish(agent.topic, body, kBurst);
  auto read = agent.reader->ReadUntil(
      [](const Observed& s) { return CountType(s, mqtt::kPublish) == static_cast<std::size_t>(kBurst); });
  ASSERT_TRUE(read) << read.error().Text();
  const Observed& seen = agent.reader->seen;

  // The packets: CONNACK, SUBACK, then every PUBLISH in order and intact.
  ASSERT_EQ(seen.packets.size(), static_cast<std::size_t>(kBurst) + 2);
  EXPECT_EQ(static_cast<unsigned char>(seen.packets[0][0]) >> 4, mqtt::kConnack);
  EXPECT_EQ(static_cast<unsigned char>(seen.packets[1][0]) >> 4, mqtt::kSuback);
  for (int i = 0; i < kBurst; ++i) {
    const std::string& raw = seen.packets[static_cast<std::size_t>(i) + 2];
    mqtt::Framer framer(16 * 1024 * 1024);
    framer.Append(raw);
    mqtt::Packet packet;
    ASSERT_EQ(framer.Next(packet), mqtt::Framer::Status::kPacket);
    auto publish = mqtt::ParsePublish(packet.flags(), packet.body);
    ASSERT_TRUE(publish) << i;
    EXPECT_EQ(publish->topic, agent.topic);
    ASSERT_EQ(publish->payload, body + ":" + std::to_string(i));
  }
  EXPECT_FALSE(agent.reader->PartialPacket());

  // The framing itself.
  std::size_t whole_messages = 0;
  std::size_t packed_messages = 0;
  for (const auto& m : seen.messages) {
    std::size_t n = 0;
    if (HoldsWholePackets(m, &n) && n >= 1) ++whole_messages;
    if (n >= 2) ++packed_messages;
  }
  const std::size_t packets = seen.packets.size();
  if (mode == "packet") {
    EXPECT_EQ(seen.messages.size(), packets);
    EXPECT_EQ(whole_messages, packets);
    EXPECT_EQ(seen.continuation_frames, 0u);
  } else if (mode == "packed") {
    EXPECT_EQ(whole_messages, seen.messages.size()) << "a packed message holds whole packets only";
    EXPECT_GT(packed_messages, 0u) << "no message held several packets";
    EXPECT_LT(seen.messages.size(), packets);
  } else if (mode == "split") {
    // Three messages per packet, of which only the last ends it.
    EXPECT_EQ(seen.messages.size(), 3 * packets);
    EXPECT_EQ(seen.messages_ending_mid_packet, 2 * packets);
  } else if (mode == "random") {
    for (const auto& m : seen.messages) EXPECT_LE(m.size(), kMaxChunk);
    EXPECT_GT(seen.messages_ending_mid_packet, packets / 2);
  } else if (mode == "fragmented") {
    EXPECT_EQ(seen.messages.size(), packets);
    EXPECT_EQ(whole_messages, packets);
    EXPECT_GE(seen.continuation_frames, packets);
    for (std::size_t f : seen.frames_per_message) EXPECT_GE(f, 2u);
  } else if (mode == "ping") {
    EXPECT_GT(seen.pings_between_fragments, 0u);
    EXPECT_GT(seen.pings_mid_packet, 0u);
    EXPECT_GT(seen.continuation_frames, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CentralSimFramingTest,
                         ::testing::Values("packet", "packed", "split", "random", "fragmented", "ping"),
                         [](const auto& param_info) { return std::string(param_info.param); });

class CentralSimCutTest : public SharedCentralSimTest<CentralSimCutTest>,
                          public ::testing::WithParamInterface<const char*> {};

// The cut sends half of the client's next packet and then resets the TCP
// connection or sends a Close frame; the client is left with a partial
// packet, and the double serves the next connection as before.
TEST_P(CentralSimCutTest, CutsTheConnectionInTheMiddleOfAPacket) {
  const std::string how = GetParam();
  const std::string subject = "cut-" + how;
  const std::string topic = "job/kvl/" + subject;
  Json minted = MintToken(*sim_, Json{{"subject", subject}, {"roles", {"korvel"}}, {"register", true}});
  std::string token = minted.value("token", "");

  auto ws = WsFrameClient::Open(sim_->Address(), "/messages");
  ASSERT_TRUE(ws) << ws.error().Text();
  MqttFrameReader reader(**ws);
  ASSERT_TRUE((*ws)->SendBinary(mqtt::EncodeV5Connect(subject, token, token, 60)));
  ASSERT_TRUE(reader.ReadUntil([](const Observed& s) { return CountType(s, mqtt::kConnack) == 1; }));
  ASSERT_TRUE((*ws)->SendBinary(mqtt::EncodeSubscribe(1, "", {{topic, 0}})));
  ASSERT_TRUE(reader.ReadUntil([](const Observed& s) { return CountType(s, mqtt::kSuback) == 1; }));

  PostTest(*sim_, "/framing", Json{{"cut", {{"how", how}, {"client_id", subject}}}});
  PostTest(*sim_, "/publish",
           Json{{"topic", topic}, {"payload", std::string(1000, 'c')}, {"qos", 0}, {"retain", false}});

  // A reset ends the reads with ECONNRESET; a Close frame ends the stream
  // (the server then waits for the client's Close, which never comes).
  auto end = reader.ReadUntil([](const Observed& s) { return s.closed_by_server; });
  EXPECT_TRUE(reader.PartialPacket()) << "the connection did not end inside a packet";
  EXPECT_EQ(CountType(reader.seen, mqtt::kPublish), 0u);
  if (how == "reset") {
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(std::errc::connection_reset)) << end.error().Text();
    EXPECT_FALSE(reader.seen.closed_by_server);
  } else {
    EXPECT_TRUE(end) << end.error().Text();
    EXPECT_TRUE(reader.seen.closed_by_server);
  }
  // The cut was used up: a new connection of the same client works.
  auto again = WsFrameClient::Open(sim_->Address(), "/messages");
  ASSERT_TRUE(again) << again.error().Text();
  MqttFrameReader second(**again);
  ASSERT_TRUE((*again)->SendBinary(mqtt::EncodeV5Connect(subject, token, token, 60)));
  ASSERT_TRUE(second.ReadUntil([](const Observed& s) { return CountType(s, mqtt::kConnack) == 1; }));
  ASSERT_TRUE((*again)->SendBinary(mqtt::EncodeSubscribe(1, "", {{topic, 0}})));
  ASSERT_TRUE(second.ReadUntil([](const Observed& s) { return CountType(s, mqtt::kSuback) == 1; }));
  PostTest(*sim_, "/publish", Json{{"topic", topic}, {"payload", "after"}, {"qos", 0}, {"retain", false}});
  ASSERT_TRUE(second.ReadUntil([](const Observed& s) { return CountType(s, mqtt::kPublish) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Hows, CentralSimCutTest, ::testing::Values("reset", "close"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace korvel::testing
