/*
 * Drives the MQTT 5 codec in both directions. Packets come from the encoders, or are spelled out
 * byte by byte where a malformed or broker-side form is wanted. They go into a Framer with Append,
 * and Next cuts off one packet at a time. The parsers take the body of that packet, not the whole
 * of it; those for PUBLISH and SUBSCRIBE also need the flags of the fixed header.
 */
#include "central_sim/mqtt_codec.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::central_sim::mqtt {
namespace {

TEST(FramerTest, CutsPacketsAcrossAppendsAndRejectsBadLengths) {
  Framer framer(1024);
  std::string two = EncodePingreq() + EncodePublish("a/b", "xyz", 1, false, 7);
  // PINGREQ is two bytes, so three bytes hold all of it plus the first byte of PUBLISH: one packet
  // comes out, then kNeedMore until the rest arrives.
  framer.Append(two.substr(0, 3));
  Packet p;
  ASSERT_EQ(framer.Next(p), Framer::Status::kPacket);
  EXPECT_EQ(p.type(), kPingreq);
  EXPECT_EQ(framer.Next(p), Framer::Status::kNeedMore);
  framer.Append(two.substr(3));
  ASSERT_EQ(framer.Next(p), Framer::Status::kPacket);
  auto publish = ParsePublish(p.flags(), p.body);
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->topic, "a/b");
  EXPECT_EQ(publish->payload, "xyz");
  EXPECT_EQ(publish->packet_id, 7);
  EXPECT_EQ(publish->qos, 1);

  Framer malformed(1024);
  // A remaining length takes at most four bytes. The fourth 0xff still announces another, so no
  // body is needed to refuse this.
  malformed.Append(std::string("\x30\xff\xff\xff\xff\x01", 6));
  EXPECT_EQ(malformed.Next(p), Framer::Status::kMalformed);
  Framer small(16);
  small.Append(EncodePublish("topic", std::string(64, 'x'), 0, false, 0));
  EXPECT_EQ(small.Next(p), Framer::Status::kTooLarge);
}

TEST(ConnectTest, CredentialsAreReplacedAndEverythingElseKept) {
  std::string packet = EncodeV5Connect("client-1", "token", "token", 20);
  Framer framer(1024);
  framer.Append(packet);
  Packet p;
  ASSERT_EQ(framer.Next(p), Framer::Status::kPacket);
  auto connect = ParseConnect(p.body);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->client_id, "client-1");
  EXPECT_EQ(connect->username, "token");
  EXPECT_EQ(connect->keep_alive, 20);
  std::string rewritten = EncodeConnect(*connect, "relay", "secret");
  Framer again(1024);
  again.Append(rewritten);
  ASSERT_EQ(again.Next(p), Framer::Status::kPacket);
  auto second = ParseConnect(p.body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->client_id, "client-1");
  EXPECT_EQ(second->username, "relay");
  EXPECT_EQ(second->password, "secret");
  EXPECT_EQ(second->keep_alive, 20);
  // Bit 0x02 is clean start; it has to survive the rewriting along with the client id and
  // keep-alive.
  EXPECT_EQ(second->flags & 0x02, 0x02);
}

TEST(ConnectTest, MalformedConnectsAreRefused) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The explicit lengths matter: each body begins with a zero byte, where a plain C string would
  // end. The last two cases have one fault each: a byte after the empty client id, and a two-byte
  // property block whose id 0x7f is not defined.
  std::vector<Case> cases = {
      {"truncated", std::string("\x00\x04MQ", 4)},
      {"reserved flag", std::string("\x00\x04MQTT\x05\x01\x00\x3c\x00\x00\x00", 13)},
      {"MQTT 3.1.1", std::string("\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 12)},
      {"trailing bytes", std::string("\x00\x04MQTT\x05\x02\x00\x3c\x00\x00\x00\x01", 14)},
      {"unknown property", std::string("\x00\x04MQTT\x05\x02\x00\x3c\x02\x7f\x00\x00\x00", 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseConnect(c.body));
  }
  // The level can be read even from a body that ParseConnect refuses: this is the 3.1.1 case
  // above.
  EXPECT_EQ(ConnectProtocolLevel(std::string("\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 12)).value_or(0), 4);
}

TEST(SubscribeTest, EntriesRoundTripAndSubackCodes) {
  std::string packet = EncodeSubscribe(9, "", {{"job/kvl/a", 1}, {"dvc/kvl/b", 0}});
  Framer framer(1024);
  framer.Append(packet);
  Packet p;
  ASSERT_EQ(framer.Next(p), Framer::Status::kPacket);
  auto sub = ParseSubscribe(p.flags(), p.body);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->packet_id, 9);
  ASSERT_EQ(sub->entries.size(), 2u);
  EXPECT_EQ(sub->entries[1].filter, "dvc/kvl/b");
  EXPECT_FALSE(ParseSubscribe(0x00, p.body));  // wrong fixed-header flags

  std::string ack = EncodeSuback(9, "", {1, reason::kNotAuthorized});
  Framer acks(1024);
  acks.Append(ack);
  ASSERT_EQ(acks.Next(p), Framer::Status::kPacket);
  auto suback = ParseSuback(p.body);
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->codes, (std::vector<uint8_t>{1, reason::kNotAuthorized}));
}

TEST(TopicTest, NamesAndFilters) {
  EXPECT_TRUE(IsValidTopicName("sig/kvl/job/a"));
  EXPECT_FALSE(IsValidTopicName("sig/+/job"));
  EXPECT_FALSE(IsValidTopicName(""));
  EXPECT_TRUE(IsValidTopicFilter("job/kvl/+"));
  EXPECT_TRUE(IsValidTopicFilter("#"));
  // "#" may only stand last, and "+" must fill a level by itself, which "kv+" breaks.
  EXPECT_FALSE(IsValidTopicFilter("job/#/x"));
  EXPECT_FALSE(IsValidTopicFilter("job/kv+"));
}

// The body of a whole packet, as the relay's framer hands it over.
std::string BodyOf(const std::string& packet) {
  Framer framer(1024);
  framer.Append(packet);
  Packet p;
  if (framer.Next(p) != Framer::Status::kPacket) return "";
  return std::string(p.body);
}

TEST(ConnackTest, TheFrontAnnouncesItsMaximumPacketSizeUnlessTheBrokerDid) {
  struct Case {
    const char* name;
    std::string connack;  // the broker's, whole
    std::optional<uint32_t> maximum;
    std::optional<std::string> reason_string;
    std::optional<uint16_t> receive_maximum;
  };
  // In the third case the remaining length 0x0B is 2 bytes of flags and reason code, 1 of property
  // length and 8 of properties: receive maximum 0x0014, which is 20, and the reason string "hi".
  // The fourth holds 0x00000200, so 512 must come back.
  const std::vector<Case> cases = {
      {"no properties at all", std::string("\x20\x02\x00\x00", 4), 1048576, std::nullopt, std::nullopt},
      {"an empty property block", std::string("\x20\x03\x00\x00\x00", 5), 1048576, std::nullopt, std::nullopt},
      {"others kept", std::string("\x20\x0B\x00\x00\x08\x21\x00\x14\x1F\x00\x02hi", 13), 1048576, "hi", 20},
      {"the broker's own limit stands", std::string("\x20\x08\x00\x00\x05\x27\x00\x00\x02\x00", 10), 512, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes a body but returns a whole packet, hence the second BodyOf before
    // parsing.
    auto announced = AnnounceMaximumPacketSize(BodyOf(c.connack), 1048576);
    ASSERT_TRUE(announced) << announced.error().Text();
    auto parsed = ParseConnack(BodyOf(*announced));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->reason_code, 0);
    EXPECT_EQ(parsed->maximum_packet_size, c.maximum);
    EXPECT_EQ(parsed->reason_string, c.reason_string);
    EXPECT_EQ(parsed->receive_maximum, c.receive_maximum);
  }
  // The first body stops before the reason code; the second claims 5 bytes of properties but holds
  // 2.
  EXPECT_FALSE(AnnounceMaximumPacketSize(std::string("\x00", 1), 1048576));
  EXPECT_FALSE(AnnounceMaximumPacketSize(std::string("\x00\x00\x05\x27\x00", 5), 1048576));
}

}  // namespace
}  // namespace korvel::central_sim::mqtt
