// The MQTT 5 packet codec: packets cut from a stream however it is split,
// the packets a server sends (valid and malformed, with the reason code a
// malformed one ends the connection with), and the packets the client
// sends, read back by the Central double's independent codec.
#include "messaging/mqtt/codec.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "central_sim/mqtt_codec.h"

namespace korvel::mqtt {
namespace {

namespace sim = korvel::central_sim::mqtt;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// All packets the reader yields for this input, fed in pieces of `step`
// bytes, or the violation it stopped with.
struct ReadOutcome {
  std::vector<std::string> packets;  // first byte + body
  std::optional<ProtocolViolation> violation;
};
ReadOutcome ReadAll(const std::string& stream, std::size_t step, std::size_t max = 0) {
  PacketReader reader(max);
  ReadOutcome out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    reader.Append(std::string_view(stream).substr(at, step));
    while (true) {
      auto next = reader.Next();
      if (!next) {
        out.violation = next.error();
        return out;
      }
      if (!*next) break;
      out.packets.push_back(std::string(1, static_cast<char>((*next)->first)) + std::string((*next)->body));
    }
  }
  return out;
}

TEST(PacketReaderTest, CutsPacketsOutOfAStreamHoweverItIsSplit) {
  std::string stream;
  AppendPublish(stream, "a/b", "one", 1, false, 7);
  stream += EncodePingreq();
  AppendPublish(stream, "a/b", std::string(300, 'x'), 0, true, 0);  // two-byte remaining length
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64}, stream.size()}) {
    SCOPED_TRACE(step);
    auto out = ReadAll(stream, step);
    ASSERT_FALSE(out.violation) << out.violation->text;
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(out.packets[0][0]), 0x32);
    EXPECT_EQ(static_cast<uint8_t>(out.packets[1][0]), 0xC0);
    EXPECT_EQ(out.packets[2].size(), 1 + 2 + 3 + 1 + 300u);
  }
}

TEST(PacketReaderTest, RefusesBadFixedHeaders) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t max;
    uint8_t code;
  };
  std::vector<Case> cases = {
      {"remaining length over four bytes", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 0, reason::kMalformedPacket},
      {"remaining length not shortest", Bytes({0xD0, 0x80, 0x00}), 0, reason::kMalformedPacket},
      {"reserved packet type 0", Bytes({0x00, 0x00}), 0, reason::kMalformedPacket},
      // 100 bytes announced, 64 allowed: refused before the body arrives.
      {"beyond the maximum", Bytes({0x30, 0x62, 0x00}), 64, reason::kPacketTooLarge},
      {"huge length, small limit", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), 1024, reason::kPacketTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ReadAll(c.stream, c.stream.size(), c.max);
    ASSERT_TRUE(out.violation);
    EXPECT_EQ(out.violation->reason_code, c.code) << out.violation->text;
    EXPECT_TRUE(out.packets.empty());
  }
}

TEST(PacketReaderTest, KeepsNoMoreThanOnePartialPacket) {
  PacketReader reader(1 << 20);
  std::string stream;
  for (int i = 0; i < 1000; ++i) AppendPublish(stream, "t", std::string(100, 'p'), 0, false, 0);
  std::size_t delivered = 0;
  for (std::size_t at = 0; at < stream.size(); at += 333) {
    reader.Append(std::string_view(stream).substr(at, 333));
    while (auto next = reader.Next()) {
      if (!*next) break;
      ++delivered;
    }
    EXPECT_LT(reader.Buffered(), 106u);
  }
  EXPECT_EQ(delivered, 1000u);
}

RawPacket Raw(const std::string& bytes) {
  // bytes: first byte, then the body (the remaining length is implied).
  return RawPacket{static_cast<uint8_t>(bytes[0]), std::string_view(bytes).substr(1)};
}

// Every packet kind the client reads, valid and malformed. code 0xFF: valid.
struct DecodeCase {
  const char* name;
  std::string packet;
  uint8_t code;
};

uint8_t DecodeAny(const RawPacket& p, std::string& text) {
  auto violation = [&](const ProtocolViolation& v) {
    text = v.text;
    return v.reason_code;
  };
  switch (p.Type()) {
    case PacketType::kConnack: {
      auto d = DecodeConnack(p);
      return d ? 0xFF : violation(d.error());
    }
    case PacketType::kPublish: {
      auto d = DecodePublish(p);
      return d ? 0xFF : violation(d.error());
    }
    case PacketType::kPuback: {
      auto d = DecodePuback(p);
      return d ? 0xFF : violation(d.error());
    }
    case PacketType::kSuback: {
      auto d = DecodeSuback(p);
      return d ? 0xFF : violation(d.error());
    }
    case PacketType::kUnsuback: {
      auto d = DecodeUnsuback(p);
      return d ? 0xFF : violation(d.error());
    }
    case PacketType::kPingresp: {
      auto d = DecodePingresp(p);
      return d ? 0xFF : violation(d.error());
    }
    case PacketType::kDisconnect: {
      auto d = DecodeDisconnect(p);
      return d ? 0xFF : violation(d.error());
    }
    default: return 0xFE;
  }
}

TEST(DecodeTest, ValidAndMalformedPacketsOfAServer) {
  constexpr uint8_t kValid = 0xFF;
  std::vector<DecodeCase> cases = {
      {"CONNACK accepted", Bytes({0x20, 0x00, 0x00, 0x00}), kValid},
      {"CONNACK with receive maximum and reason string",
       Bytes({0x20, 0x00, 0x87, 0x08, 0x21, 0x00, 0x0A, 0x1F, 0x00, 0x02, 'n', 'o'}), kValid},
      {"CONNACK cut short", Bytes({0x20, 0x00}), reason::kMalformedPacket},
      {"CONNACK reserved flags", Bytes({0x21, 0x00, 0x00, 0x00}), reason::kMalformedPacket},
      {"CONNACK reserved acknowledge flags", Bytes({0x20, 0x02, 0x00, 0x00}), reason::kMalformedPacket},
      {"CONNACK property length beyond packet", Bytes({0x20, 0x00, 0x00, 0x05, 0x21}), reason::kMalformedPacket},
      {"CONNACK unknown property", Bytes({0x20, 0x00, 0x00, 0x02, 0x7E, 0x00}), reason::kMalformedPacket},
      {"CONNACK property of another packet", Bytes({0x20, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}), reason::kProtocolError},
      {"CONNACK repeated property", Bytes({0x20, 0x00, 0x00, 0x06, 0x21, 0x00, 0x01, 0x21, 0x00, 0x01}),
       reason::kProtocolError},
      {"CONNACK receive maximum 0", Bytes({0x20, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}), reason::kProtocolError},
      {"CONNACK reason string not UTF-8", Bytes({0x20, 0x00, 0x80, 0x05, 0x1F, 0x00, 0x02, 0xC3, 0x28}),
       reason::kMalformedPacket},
      {"CONNACK property cut short", Bytes({0x20, 0x00, 0x00, 0x02, 0x21, 0x00}), reason::kMalformedPacket},
      {"CONNACK trailing bytes", Bytes({0x20, 0x00, 0x00, 0x00, 0x00}), reason::kMalformedPacket},
      {"PUBLISH QoS 0", Bytes({0x30, 0x00, 0x01, 'a', 0x00, 'x'}), kValid},
      {"PUBLISH QoS 1", Bytes({0x32, 0x00, 0x01, 'a', 0x00, 0x05, 0x00}), kValid},
      {"PUBLISH with user property and subscription identifier",
       Bytes({0x30, 0x00, 0x01, 'a', 0x09, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', 0x0B, 0x01}), kValid},
      {"PUBLISH QoS 3", Bytes({0x36, 0x00, 0x01, 'a', 0x00, 0x01, 0x00}), reason::kMalformedPacket},
      {"PUBLISH DUP with QoS 0", Bytes({0x38, 0x00, 0x01, 'a', 0x00}), reason::kMalformedPacket},
      {"PUBLISH topic length beyond packet", Bytes({0x30, 0x00, 0x09, 'a', 0x00}), reason::kMalformedPacket},
      {"PUBLISH topic not UTF-8", Bytes({0x30, 0x00, 0x02, 0xFF, 0xFE, 0x00}), reason::kMalformedPacket},
      {"PUBLISH topic with a surrogate", Bytes({0x30, 0x00, 0x03, 0xED, 0xA0, 0x80, 0x00}), reason::kMalformedPacket},
      {"PUBLISH topic with U+0000", Bytes({0x30, 0x00, 0x02, 'a', 0x00, 0x00}), reason::kMalformedPacket},
      {"PUBLISH overlong UTF-8", Bytes({0x30, 0x00, 0x02, 0xC0, 0xAF, 0x00}), reason::kMalformedPacket},
      {"PUBLISH wildcard in topic", Bytes({0x30, 0x00, 0x01, '#', 0x00}), reason::kTopicNameInvalid},
      {"PUBLISH empty topic", Bytes({0x30, 0x00, 0x00, 0x00}), reason::kTopicNameInvalid},
      {"PUBLISH topic alias", Bytes({0x30, 0x00, 0x01, 'a', 0x03, 0x23, 0x00, 0x01}), reason::kTopicAliasInvalid},
      {"PUBLISH packet identifier 0", Bytes({0x32, 0x00, 0x01, 'a', 0x00, 0x00, 0x00}), reason::kProtocolError},
      {"PUBLISH QoS 1 without identifier", Bytes({0x32, 0x00, 0x01, 'a', 0x00}), reason::kMalformedPacket},
      {"PUBLISH no property length", Bytes({0x30, 0x00, 0x01, 'a'}), reason::kMalformedPacket},
      {"PUBLISH property length of five bytes", Bytes({0x30, 0x00, 0x01, 'a', 0x80, 0x80, 0x80, 0x80, 0x01}),
       reason::kMalformedPacket},
      {"PUBACK short", Bytes({0x40, 0x00, 0x01}), kValid},
      {"PUBACK refused with reason string", Bytes({0x40, 0x00, 0x01, 0x87, 0x05, 0x1F, 0x00, 0x02, 'n', 'o'}), kValid},
      {"PUBACK no identifier", Bytes({0x40, 0x00}), reason::kMalformedPacket},
      {"PUBACK reserved flags", Bytes({0x42, 0x00, 0x01}), reason::kMalformedPacket},
      {"SUBACK two codes", Bytes({0x90, 0x00, 0x02, 0x00, 0x01, 0x87}), kValid},
      {"SUBACK no codes", Bytes({0x90, 0x00, 0x02, 0x00}), reason::kProtocolError},
      {"UNSUBACK", Bytes({0xB0, 0x00, 0x02, 0x00, 0x00}), kValid},
      {"UNSUBACK properties cut", Bytes({0xB0, 0x00, 0x02, 0x03, 0x1F}), reason::kMalformedPacket},
      {"PINGRESP", Bytes({0xD0}), kValid},
      {"PINGRESP with a body", Bytes({0xD0, 0x00}), reason::kMalformedPacket},
      {"DISCONNECT short", Bytes({0xE0}), kValid},
      {"DISCONNECT with reason string", Bytes({0xE0, 0x87, 0x05, 0x1F, 0x00, 0x02, 'n', 'o'}), kValid},
      {"DISCONNECT reason string beyond packet", Bytes({0xE0, 0x87, 0x05, 0x1F, 0x00, 0x09, 'n', 'o'}),
       reason::kMalformedPacket},
      {"DISCONNECT property of CONNACK", Bytes({0xE0, 0x87, 0x03, 0x21, 0x00, 0x01}), reason::kProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(DecodeAny(Raw(c.packet), text), c.code) << text;
    if (c.code != kValid) {
      EXPECT_FALSE(text.empty());
    }
  }
}

TEST(DecodeTest, ReadsTheFieldsTheClientUses) {
  auto connack = DecodeConnack(
      Raw(Bytes({0x20, 0x00, 0x87, 0x0D, 0x21, 0x00, 0x0A, 0x27, 0x00, 0x01, 0x00, 0x00, 0x1F, 0x00, 0x02, 'n', 'o'})));
  ASSERT_TRUE(connack) << connack.error().text;
  EXPECT_EQ(connack->reason_code, reason::kNotAuthorized);
  EXPECT_EQ(connack->receive_maximum, 10);
  EXPECT_EQ(connack->maximum_packet_size, 65536u);
  EXPECT_EQ(connack->reason_string, "no");

  std::string bytes;
  AppendPublish(bytes, "job/kvl/a", "payload", 1, true, 513);
  PacketReader reader(0);
  reader.Append(bytes);
  auto raw = reader.Next();
  ASSERT_TRUE(raw && *raw);
  auto publish = DecodePublish(**raw);
  ASSERT_TRUE(publish) << publish.error().text;
  EXPECT_EQ(publish->topic, "job/kvl/a");
  EXPECT_EQ(publish->payload, "payload");
  EXPECT_EQ(publish->qos, 1);
  EXPECT_TRUE(publish->retain);
  EXPECT_EQ(publish->packet_id, 513);
  EXPECT_EQ(PublishSize("job/kvl/a", 7, 1), bytes.size());

  auto disconnect = DecodeDisconnect(Raw(EncodeDisconnect(0x87, "duplicate client id").substr(0, 1) +
                                         EncodeDisconnect(0x87, "duplicate client id").substr(2)));
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->reason_code, 0x87);
  EXPECT_EQ(disconnect->reason_string, "duplicate client id");
  EXPECT_TRUE(disconnect->has_properties);
}

// The packets the client sends, read by the double's own codec.
TEST(EncodeTest, PacketsTheClientSendsReadBackIndependently) {
  ConnectPacket connect{.client_id = "agent-1",
                        .username = "tok",
                        .password = "tok",
                        .keep_alive_s = 20,
                        .clean_start = true,
                        .session_expiry_s = 0,
                        .maximum_packet_size = 1 << 20};
  sim::Framer framer(1 << 20);
  framer.Append(EncodeConnect(connect));
  sim::Packet packet;
  ASSERT_EQ(framer.Next(packet), sim::Framer::Status::kPacket);
  ASSERT_EQ(packet.type(), sim::kConnect);
  auto parsed = sim::ParseConnect(packet.body);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->level, 5);
  EXPECT_EQ(parsed->flags & 0x02, 0x02);  // clean start
  EXPECT_EQ(parsed->keep_alive, 20);
  EXPECT_EQ(parsed->client_id, "agent-1");
  EXPECT_EQ(parsed->username, "tok");
  EXPECT_EQ(parsed->password, "tok");
  // Maximum packet size (0x27) = 1 MiB, and no session expiry (0 is the default).
  EXPECT_EQ(parsed->properties, Bytes({0x27, 0x00, 0x10, 0x00, 0x00}));

  std::string publish;
  AppendPublish(publish, "sig/kvl/job/a", "{}", 1, false, 9);
  framer.Append(publish);
  ASSERT_EQ(framer.Next(packet), sim::Framer::Status::kPacket);
  auto p = sim::ParsePublish(packet.flags(), packet.body);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->topic, "sig/kvl/job/a");
  EXPECT_EQ(p->payload, "{}");
  EXPECT_EQ(p->packet_id, 9);
  EXPECT_EQ(p->qos, 1);

  framer.Append(EncodeSubscribe(3, {{"job/kvl/a", 1}, {"dvc/#", 0}}));
  ASSERT_EQ(framer.Next(packet), sim::Framer::Status::kPacket);
  auto s = sim::ParseSubscribe(packet.flags(), packet.body);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->packet_id, 3);
  ASSERT_EQ(s->entries.size(), 2u);
  EXPECT_EQ(s->entries[1].filter, "dvc/#");
  EXPECT_EQ(s->entries[0].options, 1);

  framer.Append(EncodeDisconnect(0x95, "packet too large"));
  ASSERT_EQ(framer.Next(packet), sim::Framer::Status::kPacket);
  auto d = sim::ParseDisconnect(packet.body);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->reason_code, 0x95);
  EXPECT_EQ(d->reason_string, "packet too large");

  EXPECT_EQ(EncodeUnsubscribe(4, {"a/+"}), Bytes({0xA2, 0x08, 0x00, 0x04, 0x00, 0x00, 0x03, 'a', '/', '+'}));
  EXPECT_EQ(EncodePuback(4, 0), Bytes({0x40, 0x02, 0x00, 0x04}));
  EXPECT_EQ(EncodeDisconnect(0), Bytes({0xE0, 0x00}));
  EXPECT_EQ(EncodePingreq(), Bytes({0xC0, 0x00}));
}

TEST(TopicTest, NamesAndFilters) {
  struct Case {
    std::string text;
    bool name;
    bool filter;
  };
  std::vector<Case> cases = {
      {"job/kvl/a", true, true}, {"a/+/c", false, true}, {"#", false, true},     {"a/#", false, true},
      {"a/#/b", false, false},   {"a+/b", false, false}, {"a/b#", false, false}, {"", false, false},
      {"/", true, true},         {"ü/€", true, true},    {"\xFF", false, false}, {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidTopicName(c.text), c.name);
    EXPECT_EQ(IsValidTopicFilter(c.text), c.filter);
  }
}

}  // namespace
}  // namespace korvel::mqtt
