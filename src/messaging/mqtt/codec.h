// MQTT 5 packets as the client needs them: encoders for what it sends,
// decoders for what a server sends, and a reader that cuts packets out of a
// byte stream however the transport split it. Pure functions and values;
// a PacketReader belongs to one connection and one thread.
//
// Decoders never trust a length: every count is checked against the bytes
// at hand before it is used, so a hostile packet costs at most its own size,
// which the reader bounds by the maximum packet size the client announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::mqtt {

enum class PacketType : uint8_t {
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

// Reason codes of MQTT 5 the client sends or branches on.
namespace reason {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kNormalDisconnection = 0x00;
inline constexpr uint8_t kGrantedQos1 = 0x01;
inline constexpr uint8_t kGrantedQos2 = 0x02;
inline constexpr uint8_t kNoMatchingSubscribers = 0x10;
inline constexpr uint8_t kNoSubscriptionExisted = 0x11;
inline constexpr uint8_t kUnspecifiedError = 0x80;
inline constexpr uint8_t kMalformedPacket = 0x81;
inline constexpr uint8_t kProtocolError = 0x82;
inline constexpr uint8_t kImplementationSpecificError = 0x83;
inline constexpr uint8_t kUnsupportedProtocolVersion = 0x84;
inline constexpr uint8_t kClientIdentifierNotValid = 0x85;
inline constexpr uint8_t kBadUserNameOrPassword = 0x86;
inline constexpr uint8_t kNotAuthorized = 0x87;
inline constexpr uint8_t kServerUnavailable = 0x88;
inline constexpr uint8_t kServerBusy = 0x89;
inline constexpr uint8_t kBanned = 0x8A;
inline constexpr uint8_t kServerShuttingDown = 0x8B;
inline constexpr uint8_t kBadAuthenticationMethod = 0x8C;
inline constexpr uint8_t kKeepAliveTimeout = 0x8D;
inline constexpr uint8_t kSessionTakenOver = 0x8E;
inline constexpr uint8_t kTopicFilterInvalid = 0x8F;
inline constexpr uint8_t kTopicNameInvalid = 0x90;
inline constexpr uint8_t kPacketIdentifierInUse = 0x91;
inline constexpr uint8_t kPacketIdentifierNotFound = 0x92;
inline constexpr uint8_t kReceiveMaximumExceeded = 0x93;
inline constexpr uint8_t kTopicAliasInvalid = 0x94;
inline constexpr uint8_t kPacketTooLarge = 0x95;
inline constexpr uint8_t kQuotaExceeded = 0x97;
inline constexpr uint8_t kQosNotSupported = 0x9B;
}  // namespace reason

// Why a server's bytes cannot be used: the reason code to end the
// connection with (malformed packet, protocol error, packet too large...)
// and a lower-case text for the log.
struct ProtocolViolation {
  uint8_t reason_code = reason::kMalformedPacket;
  std::string text{};
};

template <typename T>
using Decoded = std::expected<T, ProtocolViolation>;

// ---- encoding (what the client sends) ----

struct ConnectPacket {
  std::string client_id{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  uint16_t keep_alive_s = 20;
  bool clean_start = true;
  uint32_t session_expiry_s = 0;
  // Announced so that a server never sends more than the reader accepts;
  // 0 leaves it out (no limit).
  uint32_t maximum_packet_size = 0;
  // 0 leaves it out (65,535).
  uint16_t receive_maximum = 0;
};
std::string EncodeConnect(const ConnectPacket& packet);

// Appends a PUBLISH to out (writers gather several packets into one
// transport message). packet_id is ignored for QoS 0.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                   uint16_t packet_id, bool dup = false);
// The size AppendPublish would add, to check it against the server's
// maximum packet size before building it.
std::size_t PublishSize(std::string_view topic, std::size_t payload_size, uint8_t qos);
std::string EncodePuback(uint16_t packet_id, uint8_t reason_code);

struct SubscribeRequest {
  std::string filter{};
  uint8_t qos = 1;  // maximum QoS asked for
};
std::string EncodeSubscribe(uint16_t packet_id, const std::vector<SubscribeRequest>& requests);
std::string EncodeUnsubscribe(uint16_t packet_id, const std::vector<std::string>& filters);
std::string EncodePingreq();
// reason_string empty: none sent.
std::string EncodeDisconnect(uint8_t reason_code, std::string_view reason_string = {});

// ---- decoding (what a server sends) ----

// One packet cut from the stream: the first byte and the bytes after the
// remaining length. The body is a view into the reader's buffer.
struct RawPacket {
  uint8_t first = 0;
  std::string_view body{};
  PacketType Type() const { return static_cast<PacketType>(first >> 4); }
  uint8_t Flags() const { return first & 0x0F; }
};

// Cuts a byte stream into packets independently of how the bytes arrived
// (several packets in one chunk, one packet over many). A packet whose
// remaining length announces more than the maximum is refused as soon as
// its fixed header is read, before any of its body is kept.
class PacketReader {
 public:
  // max_packet_size counts the whole packet, fixed header included (as the
  // Maximum Packet Size property does); 0 means no limit of our own.
  explicit PacketReader(std::size_t max_packet_size) : max_(max_packet_size) {}

  void Append(std::string_view bytes);
  // The next whole packet, std::nullopt when more bytes are needed, or the
  // violation that ends the stream (the reader is then unusable). Views of
  // an earlier packet stay valid until the next Append.
  Decoded<std::optional<RawPacket>> Next();
  // Bytes held for a packet not yet complete.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Properties of the packets the client reads, with the ones it uses.
struct Connack {
  bool session_present = false;
  uint8_t reason_code = 0;
  std::optional<std::string> reason_string{};
  uint16_t receive_maximum = 65535;
  std::optional<uint32_t> maximum_packet_size{};
  std::optional<uint16_t> server_keep_alive_s{};
  std::optional<std::string> assigned_client_id{};
  uint8_t maximum_qos = 2;
  bool retain_available = true;
  uint16_t topic_alias_maximum = 0;
};

struct Publish {
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::string_view topic{};
  uint16_t packet_id = 0;
  std::string_view payload{};
};

// PUBACK (and the other acknowledgements of one packet identifier).
struct Ack {
  uint16_t packet_id = 0;
  uint8_t reason_code = 0;
  std::optional<std::string> reason_string{};
};

// SUBACK and UNSUBACK: one reason code per filter, in request order.
struct SubscriptionAck {
  uint16_t packet_id = 0;
  std::vector<uint8_t> reason_codes{};
  std::optional<std::string> reason_string{};
};

struct Disconnect {
  uint8_t reason_code = 0;
  std::optional<std::string> reason_string{};
  std::optional<std::string> server_reference{};
  bool has_properties = false;
};

Decoded<Connack> DecodeConnack(const RawPacket& packet);
// Topic aliases are refused: the client announces a topic alias maximum of
// 0, so a server must not use them.
Decoded<Publish> DecodePublish(const RawPacket& packet);
Decoded<Ack> DecodePuback(const RawPacket& packet);
Decoded<SubscriptionAck> DecodeSuback(const RawPacket& packet);
Decoded<SubscriptionAck> DecodeUnsuback(const RawPacket& packet);
Decoded<std::monostate> DecodePingresp(const RawPacket& packet);
Decoded<Disconnect> DecodeDisconnect(const RawPacket& packet);

// ---- text rules ----

// Well-formed UTF-8 without U+0000 and without surrogates, as MQTT requires
// of every string.
bool IsValidMqttUtf8(std::string_view text);
// A topic name: valid UTF-8, not empty, no wildcards, at most 65,535 bytes.
bool IsValidTopicName(std::string_view topic);
// A topic filter: as a name, with "+" only as a whole level and "#" only as
// the whole last level.
bool IsValidTopicFilter(std::string_view filter);

// The text of a reason code ("not authorized"), for logs and errors.
std::string_view ReasonCodeText(uint8_t reason_code);

}  // namespace korvel::mqtt
