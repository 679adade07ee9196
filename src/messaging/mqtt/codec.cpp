/*
 * Turns MQTT 5 packets into wire bytes and wire bytes back into structs, without doing any I/O.
 * Outgoing packets are built body first and then framed, except PUBLISH, which is appended
 * straight to the caller's buffer. Incoming bytes go to PacketReader::Append, Next cuts out one
 * whole packet at a time, and the decoder for its type reads the body through a bounds-checked
 * cursor and a shared property parser. Bad input comes back as a ProtocolViolation holding a
 * reason code and a text. The reader's buffer is the only state kept between calls.
 */
#include "messaging/mqtt/codec.h"

#include <initializer_list>

#include <fmt/format.h>

namespace korvel::mqtt {
namespace {

// Sent in CONNECT right after the protocol name "MQTT"; 5 selects MQTT 5.
constexpr uint8_t kProtocolLevel = 5;

// Property identifiers of MQTT 5 (section 2.2.2.2).
enum Property : uint8_t {
  // These are wire values and also bit positions in the 64-bit masks below, so each must stay
  // under 64.
  kPayloadFormatIndicator = 0x01,
  kMessageExpiryInterval = 0x02,
  kContentType = 0x03,
  kResponseTopic = 0x08,
  kCorrelationData = 0x09,
  kSubscriptionIdentifier = 0x0B,
  kSessionExpiryInterval = 0x11,
  kAssignedClientIdentifier = 0x12,
  kServerKeepAlive = 0x13,
  kAuthenticationMethod = 0x15,
  kAuthenticationData = 0x16,
  kRequestProblemInformation = 0x17,
  kWillDelayInterval = 0x18,
  kRequestResponseInformation = 0x19,
  kResponseInformation = 0x1A,
  kServerReference = 0x1C,
  kReasonString = 0x1F,
  kReceiveMaximum = 0x21,
  kTopicAliasMaximum = 0x22,
  kTopicAlias = 0x23,
  kMaximumQos = 0x24,
  kRetainAvailable = 0x25,
  kUserProperty = 0x26,
  kMaximumPacketSize = 0x27,
  kWildcardSubscriptionAvailable = 0x28,
  kSubscriptionIdentifierAvailable = 0x29,
  kSharedSubscriptionAvailable = 0x2A,
};

// How a property's value is laid out on the wire, which decides how ReadProperties reads it.
enum class PropertyKind : uint8_t { kUnknown, kByte, kTwoBytes, kFourBytes, kVarInt, kUtf8, kBinary, kUtf8Pair };

// A property carries no length of its own for fixed-size kinds, so the parser cannot step over an
// identifier it gets kUnknown for and has to give up on the packet. A new identifier needs an
// entry here as well as in the enum.
PropertyKind KindOf(uint8_t id) {
  switch (id) {
    case kPayloadFormatIndicator:
    case kRequestProblemInformation:
    case kRequestResponseInformation:
    case kMaximumQos:
    case kRetainAvailable:
    case kWildcardSubscriptionAvailable:
    case kSubscriptionIdentifierAvailable:
    case kSharedSubscriptionAvailable: return PropertyKind::kByte;
    case kServerKeepAlive:
    case kReceiveMaximum:
    case kTopicAliasMaximum:
    case kTopicAlias: return PropertyKind::kTwoBytes;
    case kMessageExpiryInterval:
    case kSessionExpiryInterval:
    case kWillDelayInterval:
    case kMaximumPacketSize: return PropertyKind::kFourBytes;
    case kSubscriptionIdentifier: return PropertyKind::kVarInt;
    case kContentType:
    case kResponseTopic:
    case kAssignedClientIdentifier:
    case kAuthenticationMethod:
    case kResponseInformation:
    case kServerReference:
    case kReasonString: return PropertyKind::kUtf8;
    case kCorrelationData:
    case kAuthenticationData: return PropertyKind::kBinary;
    case kUserProperty: return PropertyKind::kUtf8Pair;
    default: return PropertyKind::kUnknown;
  }
}

// Builds a set of identifiers as a bit mask. For example {0x1F, 0x26} sets bits 31 and 38, giving
// 0x4080000000.
constexpr uint64_t Bits(std::initializer_list<uint8_t> ids) {
  uint64_t mask = 0;
  // The shifted 1 must be 64 bits wide, since identifiers such as 0x26 lie beyond the width of an
  // int.
  for (uint8_t id : ids) mask |= uint64_t{1} << id;
  return mask;
}

// The properties each packet the client reads may carry.
constexpr uint64_t kConnackProperties =
    Bits({kSessionExpiryInterval, kReceiveMaximum, kMaximumQos, kRetainAvailable, kMaximumPacketSize,
          kAssignedClientIdentifier, kTopicAliasMaximum, kReasonString, kUserProperty, kWildcardSubscriptionAvailable,
          kSubscriptionIdentifierAvailable, kSharedSubscriptionAvailable, kServerKeepAlive, kResponseInformation,
          kServerReference, kAuthenticationMethod, kAuthenticationData});
// The topic alias is in this set although DecodePublish refuses it: its callback then sees it and
// can answer with the specific topic alias reason code instead of a general protocol error.
constexpr uint64_t kPublishProperties =
    Bits({kPayloadFormatIndicator, kMessageExpiryInterval, kTopicAlias, kResponseTopic, kCorrelationData, kUserProperty,
          kSubscriptionIdentifier, kContentType});
// Shared by PUBACK, SUBACK and UNSUBACK.
constexpr uint64_t kAckProperties = Bits({kReasonString, kUserProperty});
constexpr uint64_t kDisconnectProperties =
    Bits({kSessionExpiryInterval, kReasonString, kUserProperty, kServerReference});

// Used where the bytes break the encoding; ProtocolError is for input that parses but breaks a
// rule, such as a repeated property. The two differ in the reason code they carry.
ProtocolViolation Malformed(std::string text) { return {reason::kMalformedPacket, std::move(text)}; }
ProtocolViolation ProtocolError(std::string text) { return {reason::kProtocolError, std::move(text)}; }

// Reads big-endian fields from a packet body; every read checks the bytes
// left first.
class Cursor {
 public:
  // Holds a view, not a copy, so the packet bytes must outlive the cursor and every view read from
  // it.
  explicit Cursor(std::string_view data) : data_(data) {}

  // pos_ stays at or below the size because each read checks first, so this subtraction cannot
  // wrap.
  std::size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  bool Byte(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool U16(uint16_t& out) {
    if (Remaining() < 2) return false;
    // char may be signed, so each byte is made unsigned before it is combined; otherwise a byte of
    // 0x80 or more would spread sign bits over the result. Bytes 01 2C give 300.
    out = static_cast<uint16_t>((static_cast<uint8_t>(data_[pos_]) << 8) | static_cast<uint8_t>(data_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& out) {
    if (Remaining() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += 4;
    return true;
  }
  // A variable byte integer in its shortest form (longer forms are malformed).
  bool VarInt(uint32_t& out) {
    // Seven bits per byte, lowest group first, with the top bit meaning that more follow: 80 01
    // gives 0 + 1 * 128 = 128.
    out = 0;
    uint32_t multiplier = 1;
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = 0;
      if (!Byte(byte)) return false;
      out += (byte & 0x7F) * multiplier;
      // A last byte of zero after the first adds nothing, so the value had a shorter form: 80 00
      // is refused while a lone 00 is a valid zero.
      if ((byte & 0x80) == 0) return i == 0 || (byte & 0x7F) != 0;
      multiplier *= 128;
    }
    // The fourth byte still asked for another one, which the format does not permit.
    return false;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    // Comparing against the bytes left, rather than adding n to pos_, leaves no sum that could
    // overflow.
    if (Remaining() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // A two-byte length, then that many bytes; strings use the same layout and have their UTF-8
  // checked by the caller. On failure the length may already be consumed, so the cursor should not
  // be read further.
  bool Binary(std::string_view& out) {
    uint16_t n = 0;
    return U16(n) && Bytes(n, out);
  }
  // Takes everything left, possibly nothing, and leaves the cursor at its end.
  std::string_view Rest() {
    std::string_view rest = data_.substr(pos_);
    pos_ = data_.size();
    return rest;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Numeric kinds fill number, string and binary kinds fill text. The text is a view into the
// packet, so a callback that keeps it must copy it.
struct PropertyValue {
  uint8_t id = 0;
  uint32_t number = 0;
  std::string_view text{};
};

// Reads a property section (length, then properties), checks each
// identifier against the allowed set, its type and UTF-8, and refuses
// repeats of properties that may appear once. Calls on(value) for each.
template <typename OnProperty>
Decoded<bool> ReadProperties(Cursor& cursor, uint64_t allowed, std::string_view packet, OnProperty on) {
  // For example 05 1F 00 02 6F 6B is a section of 5 bytes holding one reason string, "ok".
  uint32_t length = 0;
  if (!cursor.VarInt(length)) return std::unexpected(Malformed(fmt::format("{}: bad property length", packet)));
  std::string_view bytes;
  if (!cursor.Bytes(length, bytes)) {
    return std::unexpected(Malformed(fmt::format("{}: property length beyond the packet", packet)));
  }
  // A second cursor limited to the section keeps a property with a bad length from reading into
  // the payload or reason codes behind it. The outer cursor already stands after the section.
  Cursor props(bytes);
  uint64_t seen = 0;
  while (!props.AtEnd()) {
    uint32_t id32 = 0;
    // The limit of 63 keeps the shifts by id below within 64 bits; the identifiers known here are
    // all smaller.
    if (!props.VarInt(id32) || id32 > 63) {
      return std::unexpected(Malformed(fmt::format("{}: bad property identifier", packet)));
    }
    auto id = static_cast<uint8_t>(id32);
    PropertyKind kind = KindOf(id);
    // Tested before the allowed set, so an identifier that does not exist is malformed, while a
    // known one in the wrong packet is a protocol error.
    if (kind == PropertyKind::kUnknown) {
      return std::unexpected(Malformed(fmt::format("{}: unknown property 0x{:02x}", packet, id)));
    }
    if ((allowed & (uint64_t{1} << id)) == 0) {
      return std::unexpected(ProtocolError(fmt::format("{}: property 0x{:02x} not allowed here", packet, id)));
    }
    // These two may occur several times in one packet, so they are left out of the repeat check.
    if (id != kUserProperty && id != kSubscriptionIdentifier) {
      if ((seen & (uint64_t{1} << id)) != 0) {
        return std::unexpected(ProtocolError(fmt::format("{}: property 0x{:02x} repeated", packet, id)));
      }
      seen |= uint64_t{1} << id;
    }
    PropertyValue value{.id = id};
    // A short read only clears this flag; the check after the switch reports it for every kind in
    // one place.
    bool ok = true;
    switch (kind) {
      case PropertyKind::kByte: {
        uint8_t b = 0;
        ok = props.Byte(b);
        value.number = b;
        break;
      }
      case PropertyKind::kTwoBytes: {
        uint16_t v = 0;
        ok = props.U16(v);
        value.number = v;
        break;
      }
      case PropertyKind::kFourBytes: ok = props.U32(value.number); break;
      case PropertyKind::kVarInt: ok = props.VarInt(value.number); break;
      case PropertyKind::kUtf8:
        ok = props.Binary(value.text);
        if (ok && !IsValidMqttUtf8(value.text)) {
          return std::unexpected(Malformed(fmt::format("{}: property 0x{:02x} is not valid UTF-8", packet, id)));
        }
        break;
      case PropertyKind::kBinary: ok = props.Binary(value.text); break;
      // Both halves are checked but not handed on: the callback sees the identifier with an empty
      // text.
      case PropertyKind::kUtf8Pair: {
        std::string_view key, val;
        ok = props.Binary(key) && props.Binary(val);
        if (ok && (!IsValidMqttUtf8(key) || !IsValidMqttUtf8(val))) {
          return std::unexpected(Malformed(fmt::format("{}: user property is not valid UTF-8", packet)));
        }
        break;
      }
      case PropertyKind::kUnknown: break;
    }
    if (!ok) return std::unexpected(Malformed(fmt::format("{}: property 0x{:02x} cut short", packet, id)));
    // The callback can refuse a value with its own reason code, and that violation is passed on
    // unchanged.
    if (auto checked = on(value); !checked) return std::unexpected(std::move(checked.error()));
  }
  return true;
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// The reverse of Cursor::VarInt. For 300 the first round writes 44 with the top bit set, AC, and
// leaves 2, so the bytes are AC 02. The do loop makes zero come out as one byte.
void PutVarInt(std::string& out, uint32_t v) {
  do {
    auto byte = static_cast<uint8_t>(v % 128);
    v /= 128;
    if (v > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v > 0);
}
// The limits are 128, 128 squared and 128 cubed. The result must agree with what PutVarInt writes;
// four bytes hold at most 268,435,455.
std::size_t VarIntSize(std::size_t v) { return v < 128 ? 1 : v < 16'384 ? 2 : v < 2'097'152 ? 3 : 4; }
// The length prefix has 16 bits, so s must be at most 65,535 bytes long.
void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Fixed header, then the body.
std::string Frame(PacketType type, uint8_t flags, const std::string& body) {
  std::string out;
  // Five is the largest fixed header: one type byte and up to four length bytes.
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>((static_cast<uint8_t>(type) << 4) | flags));
  PutVarInt(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

// Reports failure through status and leaves it untouched on success, so callers pass in a good
// status and test it before using the identifier. Zero is refused because MQTT reserves it.
uint16_t ReadPacketId(Cursor& cursor, std::string_view packet, Decoded<bool>& status) {
  uint16_t id = 0;
  if (!cursor.U16(id)) {
    status = std::unexpected(Malformed(fmt::format("{}: no packet identifier", packet)));
  } else if (id == 0) {
    status = std::unexpected(ProtocolError(fmt::format("{}: packet identifier 0", packet)));
  }
  return id;
}

// Packet types other than PUBLISH have fixed flag bits, and a mismatch is treated as a malformed
// packet.
Decoded<std::monostate> CheckFlags(const RawPacket& packet, uint8_t expected, std::string_view name) {
  if (packet.Flags() != expected) {
    return std::unexpected(Malformed(fmt::format("{}: reserved flags set", name)));
  }
  return std::monostate{};
}

// SUBACK and UNSUBACK have the same layout, so both decoders come here and differ only in the name
// used in error texts.
Decoded<SubscriptionAck> DecodeSubscriptionAck(const RawPacket& packet, std::string_view name) {
  if (auto flags = CheckFlags(packet, 0, name); !flags) return std::unexpected(flags.error());
  Cursor cursor(packet.body);
  Decoded<bool> status = true;
  SubscriptionAck ack;
  ack.packet_id = ReadPacketId(cursor, name, status);
  if (!status) return std::unexpected(status.error());
  auto props = ReadProperties(cursor, kAckProperties, name, [&](const PropertyValue& p) -> Decoded<bool> {
    if (p.id == kReasonString) ack.reason_string = std::string(p.text);
    return true;
  });
  if (!props) return std::unexpected(props.error());
  // Everything after the properties is one reason code per byte. The number is not compared with
  // the filters asked for, as the request is not known here; a caller pairing the two must compare
  // them.
  std::string_view codes = cursor.Rest();
  if (codes.empty()) return std::unexpected(ProtocolError(fmt::format("{}: no reason codes", name)));
  ack.reason_codes.assign(codes.begin(), codes.end());
  return ack;
}

}  // namespace

// ---- encoding ----

std::string EncodeConnect(const ConnectPacket& packet) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back(static_cast<char>(kProtocolLevel));
  // The flags announce which payload fields follow, so they must agree with the strings written at
  // the end. An empty but present password still sets its bit and is written with length zero.
  uint8_t flags = 0;
  if (packet.clean_start) flags |= 0x02;
  if (packet.password) flags |= 0x40;
  if (packet.username) flags |= 0x80;
  body.push_back(static_cast<char>(flags));
  PutU16(body, packet.keep_alive_s);
  // Collected apart from the body because their total length has to be written first. A receive
  // maximum of 20 alone gives 21 00 14, preceded by the length 3.
  std::string props;
  // A zero in this and the next two fields means that the property is left out, so the server
  // applies the protocol's default.
  if (packet.session_expiry_s != 0) {
    props.push_back(static_cast<char>(kSessionExpiryInterval));
    PutU32(props, packet.session_expiry_s);
  }
  if (packet.receive_maximum != 0) {
    props.push_back(static_cast<char>(kReceiveMaximum));
    PutU16(props, packet.receive_maximum);
  }
  if (packet.maximum_packet_size != 0) {
    props.push_back(static_cast<char>(kMaximumPacketSize));
    PutU32(props, packet.maximum_packet_size);
  }
  PutVarInt(body, static_cast<uint32_t>(props.size()));
  body.append(props);
  // MQTT fixes this order: client identifier, user name, password.
  PutString(body, packet.client_id);
  if (packet.username) PutString(body, *packet.username);
  if (packet.password) PutString(body, *packet.password);
  return Frame(PacketType::kConnect, 0, body);
}

// The whole packet's size, known without building it. Topic "a/b" with a 10-byte payload at QoS 1
// has 2 + 3 + 2 + 1 + 10 = 18 bytes after the header, so 1 + 1 + 18 = 20 in total.
std::size_t PublishSize(std::string_view topic, std::size_t payload_size, uint8_t qos) {
  std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + 1 + payload_size;
  return 1 + VarIntSize(remaining) + remaining;
}

// Adds to whatever out already holds, so several packets can share one buffer, and writes in place
// so that the payload is copied once. The packet identifier is ignored at QoS 0.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                   uint16_t packet_id, bool dup) {
  uint8_t first = static_cast<uint8_t>(static_cast<uint8_t>(PacketType::kPublish) << 4);
  // DUP is dropped at QoS 0, where MQTT forbids it; DecodePublish refuses that combination too.
  // QoS 1 with retain gives a first byte of 0x30 | 0x02 | 0x01 = 0x33.
  if (dup && qos > 0) first |= 0x08;
  first |= static_cast<uint8_t>((qos & 0x03) << 1);
  if (retain) first |= 0x01;
  // The same sum as in PublishSize, and it must match the bytes appended below. If one of them
  // changes alone, the receiver loses the packet boundary.
  std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + 1 + payload.size();
  out.reserve(out.size() + 1 + VarIntSize(remaining) + remaining);
  out.push_back(static_cast<char>(first));
  PutVarInt(out, static_cast<uint32_t>(remaining));
  PutString(out, topic);
  if (qos > 0) PutU16(out, packet_id);
  out.push_back('\0');  // no properties
  out.append(payload);
}

// Success yields a two-byte body, any other code a three-byte one. The property length is left out
// in both, which MQTT 5 reads as no properties.
std::string EncodePuback(uint16_t packet_id, uint8_t reason_code) {
  std::string body;
  PutU16(body, packet_id);
  // The reason code and property length may be left out on success.
  if (reason_code != reason::kSuccess) body.push_back(static_cast<char>(reason_code));
  return Frame(PacketType::kPuback, 0, body);
}

std::string EncodeSubscribe(uint16_t packet_id, const std::vector<SubscribeRequest>& requests) {
  std::string body;
  PutU16(body, packet_id);
  // Property length zero: no properties.
  body.push_back('\0');
  for (const auto& r : requests) {
    PutString(body, r.filter);
    // Only the QoS bits are set; the other subscription options stay at zero, their protocol
    // defaults.
    body.push_back(static_cast<char>(r.qos & 0x03));
  }
  // MQTT requires the flag bits 0010 for SUBSCRIBE and UNSUBSCRIBE, and a server treats other
  // values as malformed.
  return Frame(PacketType::kSubscribe, 0x02, body);
}

std::string EncodeUnsubscribe(uint16_t packet_id, const std::vector<std::string>& filters) {
  std::string body;
  PutU16(body, packet_id);
  body.push_back('\0');
  for (const auto& f : filters) PutString(body, f);
  return Frame(PacketType::kUnsubscribe, 0x02, body);
}

// Type 12 in the upper four bits, then a remaining length of zero. The list of characters keeps
// the zero byte, which would end a plain C string.
std::string EncodePingreq() { return std::string{'\xC0', '\x00'}; }

std::string EncodeDisconnect(uint8_t reason_code, std::string_view reason_string) {
  std::string body;
  // A normal disconnection without text has an empty body, the short form. With a text the code
  // has to be written even when it is 0x00, because the properties come after it.
  if (reason_code != reason::kNormalDisconnection || !reason_string.empty()) {
    body.push_back(static_cast<char>(reason_code));
    std::string props;
    if (!reason_string.empty()) {
      props.push_back(static_cast<char>(kReasonString));
      // Cut to what the 16-bit length prefix can express.
      PutString(props, reason_string.substr(0, 65535));
    }
    PutVarInt(body, static_cast<uint32_t>(props.size()));
    body.append(props);
  }
  return Frame(PacketType::kDisconnect, 0, body);
}

// ---- stream ----

void PacketReader::Append(std::string_view bytes) {
  // Drop what earlier packets used before growing, so the buffer holds at
  // most one partial packet plus the new bytes.
  if (pos_ > 0) {
    // This moves the bytes in the buffer, so views taken from packets returned earlier must no
    // longer be used once Append is called.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// An empty optional means that more bytes are needed; call again after Append. One Append may
// complete several packets, so callers repeat until it is empty. Errors raised while reading the
// header consume nothing, so a further call meets the same bytes again.
Decoded<std::optional<RawPacket>> PacketReader::Next() {
  std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
  if (rest.size() < 2) return std::optional<RawPacket>{};
  uint32_t remaining = 0;
  uint32_t multiplier = 1;
  std::size_t header = 1;
  // header is the index of the length byte being read and ends on the last one. For 30 80 01 the
  // length is 128 and header is 2, so the packet takes 2 + 1 + 128 = 131 bytes.
  for (;; ++header) {
    // Tested before asking for more input: four length bytes that all have the top bit set are
    // refused at once instead of waiting for a fifth.
    if (header > 4) return std::unexpected(Malformed("remaining length longer than four bytes"));
    if (header >= rest.size()) return std::optional<RawPacket>{};
    auto byte = static_cast<uint8_t>(rest[header]);
    remaining += (byte & 0x7F) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80) == 0) {
      if (header > 1 && (byte & 0x7F) == 0) {
        return std::unexpected(Malformed("remaining length not in its shortest form"));
      }
      break;
    }
  }
  std::size_t total = header + 1 + remaining;
  // Done before waiting for the body, so an oversized packet is refused from its header alone and
  // is not collected first. A maximum of 0 means no limit.
  if (max_ != 0 && total > max_) {
    return std::unexpected(ProtocolViolation{reason::kPacketTooLarge,
                                             fmt::format("packet of {} bytes exceeds the maximum of {}", total, max_)});
  }
  if (rest.size() < total) return std::optional<RawPacket>{};
  RawPacket packet{static_cast<uint8_t>(rest[0]), rest.substr(header + 1, remaining)};
  // The bytes are only marked as used; the next Append removes them, which keeps the packet's body
  // readable until then.
  pos_ += total;
  if (packet.Type() == PacketType{0}) return std::unexpected(Malformed("packet type 0 is reserved"));
  return std::optional<RawPacket>{packet};
}

// ---- decoding ----

Decoded<Connack> DecodeConnack(const RawPacket& packet) {
  if (auto flags = CheckFlags(packet, 0, "CONNACK"); !flags) return std::unexpected(flags.error());
  Cursor cursor(packet.body);
  uint8_t ack_flags = 0;
  Connack connack;
  if (!cursor.Byte(ack_flags) || !cursor.Byte(connack.reason_code)) {
    return std::unexpected(Malformed("CONNACK: cut short"));
  }
  // Only the lowest bit, session present, has a meaning; the other seven must be zero.
  if ((ack_flags & 0xFE) != 0) return std::unexpected(Malformed("CONNACK: reserved flags set"));
  connack.session_present = (ack_flags & 0x01) != 0;
  // A property that is absent leaves the default value in Connack.
  auto props = ReadProperties(cursor, kConnackProperties, "CONNACK", [&](const PropertyValue& p) -> Decoded<bool> {
    switch (p.id) {
      case kReasonString: connack.reason_string = std::string(p.text); break;
      case kReceiveMaximum:
        // MQTT forbids zero here; accepting it would leave no room for even one unacknowledged QoS
        // 1 message.
        if (p.number == 0) return std::unexpected(ProtocolError("CONNACK: receive maximum 0"));
        connack.receive_maximum = static_cast<uint16_t>(p.number);
        break;
      case kMaximumPacketSize:
        if (p.number == 0) return std::unexpected(ProtocolError("CONNACK: maximum packet size 0"));
        connack.maximum_packet_size = p.number;
        break;
      case kServerKeepAlive: connack.server_keep_alive_s = static_cast<uint16_t>(p.number); break;
      case kAssignedClientIdentifier: connack.assigned_client_id = std::string(p.text); break;
      case kMaximumQos:
        // The property can only say 0 or 1; a server with full QoS 2 support leaves it out.
        if (p.number > 1) return std::unexpected(ProtocolError("CONNACK: maximum QoS beyond 1"));
        connack.maximum_qos = static_cast<uint8_t>(p.number);
        break;
      case kRetainAvailable:
        if (p.number > 1) return std::unexpected(ProtocolError("CONNACK: retain available beyond 1"));
        connack.retain_available = p.number == 1;
        break;
      case kTopicAliasMaximum: connack.topic_alias_maximum = static_cast<uint16_t>(p.number); break;
      // The remaining allowed properties have been checked for form but are not kept.
      default: break;
    }
    return true;
  });
  if (!props) return std::unexpected(props.error());
  if (!cursor.AtEnd()) return std::unexpected(Malformed("CONNACK: bytes after the properties"));
  // A refused connection has no session, so the two together contradict each other.
  if (connack.session_present && connack.reason_code != reason::kSuccess) {
    return std::unexpected(ProtocolError("CONNACK: session present with a refusal"));
  }
  return connack;
}

Decoded<Publish> DecodePublish(const RawPacket& packet) {
  Publish publish;
  uint8_t flags = packet.Flags();
  // The four flag bits are DUP (0x08), two bits of QoS and retain (0x01). Flags of 0x0B mean DUP,
  // QoS 1 and retain.
  publish.qos = (flags >> 1) & 0x03;
  publish.retain = (flags & 0x01) != 0;
  publish.dup = (flags & 0x08) != 0;
  if (publish.qos == 3) return std::unexpected(Malformed("PUBLISH: QoS 3"));
  if (publish.qos == 0 && publish.dup) return std::unexpected(Malformed("PUBLISH: DUP set with QoS 0"));
  Cursor cursor(packet.body);
  // The topic is a view into the packet bytes and lasts only as long as they do.
  if (!cursor.Binary(publish.topic)) return std::unexpected(Malformed("PUBLISH: topic cut short"));
  if (!IsValidMqttUtf8(publish.topic)) return std::unexpected(Malformed("PUBLISH: topic is not valid UTF-8"));
  // QoS 0 carries no identifier, so the properties follow the topic directly. Reading one anyway
  // would swallow the property length.
  if (publish.qos > 0) {
    Decoded<bool> status = true;
    publish.packet_id = ReadPacketId(cursor, "PUBLISH", status);
    if (!status) return std::unexpected(status.error());
  }
  auto props = ReadProperties(cursor, kPublishProperties, "PUBLISH", [&](const PropertyValue& p) -> Decoded<bool> {
    // EncodeConnect announces no topic alias maximum, which means zero, so the server may not use
    // aliases.
    if (p.id == kTopicAlias) {
      return std::unexpected(ProtocolViolation{reason::kTopicAliasInvalid, "PUBLISH: topic alias not allowed"});
    }
    if (p.id == kSubscriptionIdentifier && p.number == 0) {
      return std::unexpected(ProtocolError("PUBLISH: subscription identifier 0"));
    }
    return true;
  });
  if (!props) return std::unexpected(props.error());
  // Comes after the properties because an empty topic goes with an alias, and the alias should be
  // reported first. Bad UTF-8 was refused above, so what fails here is an empty name or one with a
  // wildcard.
  if (!IsValidTopicName(publish.topic)) {
    return std::unexpected(ProtocolViolation{reason::kTopicNameInvalid, "PUBLISH: invalid topic name"});
  }
  // Whatever is left is the payload, and an empty one is valid. It is not checked against the
  // payload format indicator.
  publish.payload = cursor.Rest();
  return publish;
}

Decoded<Ack> DecodePuback(const RawPacket& packet) {
  if (auto flags = CheckFlags(packet, 0, "PUBACK"); !flags) return std::unexpected(flags.error());
  Cursor cursor(packet.body);
  Decoded<bool> status = true;
  Ack ack;
  ack.packet_id = ReadPacketId(cursor, "PUBACK", status);
  if (!status) return std::unexpected(status.error());
  if (cursor.AtEnd()) return ack;  // success, short form
  // The read cannot fail, since the cursor was just found not to be at its end.
  cursor.Byte(ack.reason_code);
  // A three-byte body has a reason code but no property length, and counts as having no
  // properties.
  if (cursor.AtEnd()) return ack;
  auto props = ReadProperties(cursor, kAckProperties, "PUBACK", [&](const PropertyValue& p) -> Decoded<bool> {
    if (p.id == kReasonString) ack.reason_string = std::string(p.text);
    return true;
  });
  if (!props) return std::unexpected(props.error());
  if (!cursor.AtEnd()) return std::unexpected(Malformed("PUBACK: bytes after the properties"));
  return ack;
}

Decoded<SubscriptionAck> DecodeSuback(const RawPacket& packet) { return DecodeSubscriptionAck(packet, "SUBACK"); }

Decoded<SubscriptionAck> DecodeUnsuback(const RawPacket& packet) { return DecodeSubscriptionAck(packet, "UNSUBACK"); }

Decoded<std::monostate> DecodePingresp(const RawPacket& packet) {
  if (auto flags = CheckFlags(packet, 0, "PINGRESP"); !flags) return flags;
  if (!packet.body.empty()) return std::unexpected(Malformed("PINGRESP: has a body"));
  return std::monostate{};
}

Decoded<Disconnect> DecodeDisconnect(const RawPacket& packet) {
  if (auto flags = CheckFlags(packet, 0, "DISCONNECT"); !flags) return std::unexpected(flags.error());
  Cursor cursor(packet.body);
  Disconnect disconnect;
  if (cursor.AtEnd()) return disconnect;  // normal disconnection, short form
  cursor.Byte(disconnect.reason_code);
  if (cursor.AtEnd()) return disconnect;
  // Set as soon as a property section exists, even an empty one: body 98 00 sets it, body 98 does
  // not.
  disconnect.has_properties = true;
  auto props =
      ReadProperties(cursor, kDisconnectProperties, "DISCONNECT", [&](const PropertyValue& p) -> Decoded<bool> {
        if (p.id == kReasonString) disconnect.reason_string = std::string(p.text);
        if (p.id == kServerReference) disconnect.server_reference = std::string(p.text);
        return true;
      });
  if (!props) return std::unexpected(props.error());
  if (!cursor.AtEnd()) return std::unexpected(Malformed("DISCONNECT: bytes after the properties"));
  return disconnect;
}

// ---- text rules ----

bool IsValidMqttUtf8(std::string_view text) {
  // Walks the text one code point at a time. Empty text is valid.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    // U+0000 is valid in UTF-8 in general but forbidden in MQTT strings.
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The first byte gives the sequence length and the top bits of the code point. min is the
    // smallest value that needs that length, used below to catch overlong forms.
    std::size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      // A continuation byte with no start, or a first byte of 0xF8 or more.
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 AF decodes to 0x2F, below
    // its min of 0x80; ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// For names that messages are published to. Wildcards belong to filters only, and the size limit
// is that of the 16-bit length prefix.
bool IsValidTopicName(std::string_view topic) {
  return !topic.empty() && topic.size() <= 65535 && topic.find_first_of("+#") == std::string_view::npos &&
         IsValidMqttUtf8(topic);
}

// Splits the filter at each slash and checks the wildcards level by level. Empty levels are
// allowed, so "/a" and "a/" both pass.
bool IsValidTopicFilter(std::string_view filter) {
  if (filter.empty() || filter.size() > 65535 || !IsValidMqttUtf8(filter)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find_first_of("+#") != std::string_view::npos) {
      // A wildcard must fill its whole level: "a/+/b" passes, "a+/b" does not.
      if (level.size() != 1) return false;
      // "#" covers everything below it, so it must be the last level: "a/#" passes, "#/a" does
      // not.
      if (level == "#" && end != std::string_view::npos) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Descriptive text only, for any packet type. One code can mean different things by packet: 0x00
// is also granted QoS 0 in a SUBACK and a normal disconnection in a DISCONNECT. Codes not listed
// get a general text, so the result is usable for any byte.
std::string_view ReasonCodeText(uint8_t code) {
  switch (code) {
    case 0x00: return "success";
    case 0x01: return "granted QoS 1";
    case 0x02: return "granted QoS 2";
    case 0x04: return "disconnect with will message";
    case 0x10: return "no matching subscribers";
    case 0x11: return "no subscription existed";
    case 0x80: return "unspecified error";
    case 0x81: return "malformed packet";
    case 0x82: return "protocol error";
    case 0x83: return "implementation specific error";
    case 0x84: return "unsupported protocol version";
    case 0x85: return "client identifier not valid";
    case 0x86: return "bad user name or password";
    case 0x87: return "not authorized";
    case 0x88: return "server unavailable";
    case 0x89: return "server busy";
    case 0x8A: return "banned";
    case 0x8B: return "server shutting down";
    case 0x8C: return "bad authentication method";
    case 0x8D: return "keep alive timeout";
    case 0x8E: return "session taken over";
    case 0x8F: return "topic filter invalid";
    case 0x90: return "topic name invalid";
    case 0x91: return "packet identifier in use";
    case 0x92: return "packet identifier not found";
    case 0x93: return "receive maximum exceeded";
    case 0x94: return "topic alias invalid";
    case 0x95: return "packet too large";
    case 0x96: return "message rate too high";
    case 0x97: return "quota exceeded";
    case 0x98: return "administrative action";
    case 0x99: return "payload format invalid";
    case 0x9A: return "retain not supported";
    case 0x9B: return "QoS not supported";
    case 0x9C: return "use another server";
    case 0x9D: return "server moved";
    case 0x9E: return "shared subscriptions not supported";
    case 0x9F: return "connection rate exceeded";
    case 0xA0: return "maximum connect time";
    case 0xA1: return "subscription identifiers not supported";
    case 0xA2: return "wildcard subscriptions not supported";
    default: return "unknown reason code";
  }
}

}  // namespace korvel::mqtt
