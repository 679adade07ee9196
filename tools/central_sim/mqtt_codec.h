// The part of MQTT 5 the WebSocket front and Central's own broker link
// need: packet framing of a byte stream, parsing of CONNECT, CONNACK,
// PUBLISH, SUBSCRIBE and SUBACK, and encoding of the packets the front and
// the link send themselves. Parsed packets are views into the framer's
// buffer. Plain functions and values; a Framer belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel::central_sim::mqtt {

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
  kAuth = 15,
};

// Reason codes this double sends.
namespace reason {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kUnspecified = 0x80;
inline constexpr uint8_t kMalformedPacket = 0x81;
inline constexpr uint8_t kProtocolError = 0x82;
inline constexpr uint8_t kUnsupportedProtocolVersion = 0x84;
inline constexpr uint8_t kBadUserNameOrPassword = 0x86;
inline constexpr uint8_t kNotAuthorized = 0x87;
inline constexpr uint8_t kServerUnavailable = 0x88;
inline constexpr uint8_t kServerShuttingDown = 0x8B;
inline constexpr uint8_t kTopicFilterInvalid = 0x8F;
inline constexpr uint8_t kTopicNameInvalid = 0x90;
inline constexpr uint8_t kTopicAliasInvalid = 0x94;
inline constexpr uint8_t kPacketTooLarge = 0x95;
}  // namespace reason

struct Packet {
  uint8_t first = 0;      // packet type and flags
  std::string_view body;  // variable header and payload
  std::string_view raw;   // the whole packet
  uint8_t type() const { return first >> 4; }
  uint8_t flags() const { return first & 0x0F; }
};

// Cuts a byte stream into packets.
class Framer {
 public:
  enum class Status { kPacket, kNeedMore, kMalformed, kTooLarge };

  explicit Framer(std::size_t max_packet_size) : max_(max_packet_size) {}

  void Append(std::string_view data);
  // The next complete packet. Views stay valid until the next Append.
  Status Next(Packet& out);
  bool Empty() const { return pos_ == buf_.size(); }

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;
};

struct Connect {
  uint8_t level = 0;
  uint8_t flags = 0;
  uint16_t keep_alive = 0;
  std::string_view properties;  // property bytes without their length
  std::string_view client_id;
  bool has_will = false;
  std::string_view will_properties;
  std::string_view will_topic;
  std::string_view will_payload;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
};

// Reads the protocol name and level only, so that an older client can be
// answered in its own protocol version.
Result<uint8_t> ConnectProtocolLevel(std::string_view body);
Result<Connect> ParseConnect(std::string_view body);
// The same CONNECT with other credentials.
std::string EncodeConnect(const Connect& connect, std::string_view username, std::string_view password);

struct Connack {
  uint8_t flags = 0;
  uint8_t reason_code = 0;
  std::optional<std::string> reason_string;
  std::optional<uint16_t> receive_maximum;
  std::optional<uint32_t> maximum_packet_size;
};
Result<Connack> ParseConnack(std::string_view body);
// The broker's CONNACK (its body) as a whole packet that also announces
// this Maximum Packet Size, so that clients learn the front's limit before
// they run into it; one that announces a limit already is kept as it is.
Result<std::string> AnnounceMaximumPacketSize(std::string_view connack_body, uint32_t maximum);

struct Publish {
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::string_view topic;
  uint16_t packet_id = 0;
  std::optional<uint16_t> topic_alias;
  std::string_view payload;
};
Result<Publish> ParsePublish(uint8_t flags, std::string_view body);

struct SubscribeEntry {
  std::string_view filter;
  uint8_t options = 0;
};
struct Subscribe {
  uint16_t packet_id = 0;
  std::string_view properties;
  std::vector<SubscribeEntry> entries;
};
Result<Subscribe> ParseSubscribe(uint8_t flags, std::string_view body);
std::string EncodeSubscribe(uint16_t packet_id, std::string_view properties,
                            const std::vector<SubscribeEntry>& entries);

struct Suback {
  uint16_t packet_id = 0;
  std::string_view properties;
  std::vector<uint8_t> codes;
};
Result<Suback> ParseSuback(std::string_view body);
std::string EncodeSuback(uint16_t packet_id, std::string_view properties, const std::vector<uint8_t>& codes);

struct Disconnect {
  uint8_t reason_code = 0;
  std::optional<std::string> reason_string;
};
Result<Disconnect> ParseDisconnect(std::string_view body);

std::string EncodeConnack(uint8_t reason_code, std::string_view reason_string);
// The CONNACK of MQTT 3.1/3.1.1 (return code), for refusing older clients.
std::string EncodeConnackV3(uint8_t return_code);
std::string EncodeDisconnect(uint8_t reason_code, std::string_view reason_string);
// PUBACK, PUBREC or PUBCOMP with a reason code.
std::string EncodeAck(PacketType type, uint16_t packet_id, uint8_t reason_code);
std::string EncodePublish(std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                          uint16_t packet_id);
// The same PUBLISH appended to `out`, for writers that gather packets.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                   uint16_t packet_id);
std::string EncodeV5Connect(std::string_view client_id, std::string_view username, std::string_view password,
                            uint16_t keep_alive);
std::string EncodePingreq();

// Topic rules of MQTT: a name has no wildcards; a filter uses them properly.
bool IsValidTopicName(std::string_view topic);
bool IsValidTopicFilter(std::string_view filter);

}  // namespace korvel::central_sim::mqtt
