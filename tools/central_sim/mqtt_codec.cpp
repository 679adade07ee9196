/*
 * Cuts an MQTT byte stream into packets and translates packets between their wire form and
 * structs, mainly for MQTT 5. Framer collects received bytes and yields whole packets, whose body
 * then goes to the matching Parse function. The parsers read through Reader, and WalkProperties
 * checks property blocks for most of them. The encoders build a body with the Put helpers and,
 * except for AppendPublish, let Frame add the fixed header. Many parsed fields are views into the
 * input, so the input must outlive them.
 */
#include "central_sim/mqtt_codec.h"

namespace korvel::central_sim::mqtt {
namespace {

// Takes values off the front of a view without copying them. Each read checks the length first and
// returns false when bytes are missing. VarInt and Field may have consumed part of their input by
// then, so a caller has to give up after the first false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool U8(uint8_t& out) {
    if (data_.size() < 1) return false;
    out = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool U16(uint16_t& out) {
    if (data_.size() < 2) return false;
    // The bytes pass through uint8_t because a signed char of 0x80 or above would spread its sign
    // into the upper bits. The high byte comes first: 0x01 0x2C reads as 300.
    out = static_cast<uint16_t>((static_cast<uint8_t>(data_[0]) << 8) | static_cast<uint8_t>(data_[1]));
    data_.remove_prefix(2);
    return true;
  }
  // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
  // 0xC1 0x02 is 65 + 2 * 128 = 321. A fourth byte that still asks for more fails, so the largest
  // value is 268435455.
  bool VarInt(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = 0;
      if (!U8(b)) return false;
      out |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // A length-prefixed string or binary field.
  bool Field(std::string_view& out) {
    uint16_t len = 0;
    // The && runs U16 first, so len is set by the time it is passed to Bytes.
    return U16(len) && Bytes(len, out);
  }
  // Like Field, but with a variable-length prefix. The view leaves the prefix out, which is the
  // form PutProperties takes.
  bool Properties(std::string_view& out) {
    uint32_t len = 0;
    return VarInt(len) && Bytes(len, out);
  }
  std::string_view Rest() const { return data_; }
  bool AtEnd() const { return data_.empty(); }

 private:
  std::string_view data_;
};

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
// The inverse of Reader::VarInt: 321 becomes 0xC1 0x02. The loop tests at its end so that zero
// still writes one byte.
void PutVarInt(std::string& out, std::size_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v > 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v > 0);
}
void PutField(std::string& out, std::string_view s) {
  // The prefix has 16 bits, so s may hold at most 65535 bytes; ReasonStringProperty cuts its text
  // to that length.
  PutU16(out, static_cast<uint16_t>(s.size()));
  out += s;
}
void PutProperties(std::string& out, std::string_view props) {
  PutVarInt(out, props.size());
  out += props;
}
std::string Frame(uint8_t first, std::string_view body) {
  std::string out;
  // The 5 covers the type byte and up to four length bytes.
  out.reserve(body.size() + 5);
  out += static_cast<char>(first);
  PutVarInt(out, body.size());
  out += body;
  return out;
}
std::string ReasonStringProperty(std::string_view reason) {
  std::string props;
  // An empty reason leaves the property out altogether, and the block is then written with length
  // zero.
  if (!reason.empty()) {
    props += static_cast<char>(0x1F);
    PutField(props, reason.substr(0, 65535));
  }
  return props;
}

// Walks a property block, checking each property's length; reports the
// topic alias and the reason string on the way.
bool WalkProperties(std::string_view props, std::optional<uint16_t>* topic_alias, std::optional<std::string>* reason,
                    std::optional<uint16_t>* receive_maximum = nullptr,
                    std::optional<uint32_t>* maximum_packet_size = nullptr) {
  Reader r(props);
  while (!r.AtEnd()) {
    uint32_t id = 0;
    if (!r.VarInt(id)) return false;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t var = 0;
    std::string_view s, s2;
    // The cases are grouped by the form of the value: one byte, two bytes, four bytes, a
    // variable-length integer, one length-prefixed field or two of them. A property in the wrong
    // group would shift the reading position for all that follow it.
    switch (id) {
      case 0x01:
      case 0x17:
      case 0x19:
      case 0x24:
      case 0x25:
      case 0x28:
      case 0x29:
      case 0x2A:
        if (!r.U8(u8)) return false;
        break;
      case 0x13:
      case 0x22:
        if (!r.U16(u16)) return false;
        break;
      case 0x21:
        if (!r.U16(u16)) return false;
        // A null pointer means the caller does not want the value. The bytes are consumed either
        // way, so the next identifier is read from the right place.
        if (receive_maximum != nullptr) *receive_maximum = u16;
        break;
      case 0x23:
        if (!r.U16(u16)) return false;
        if (topic_alias != nullptr) *topic_alias = u16;
        break;
      case 0x02:
      case 0x11:
      case 0x18:
        if (!r.Bytes(4, s)) return false;
        break;
      case 0x27:
        if (!r.Bytes(4, s)) return false;
        // Four bytes, highest first: 00 01 00 00 is 65536. Bytes has already made sure that all
        // four are there.
        if (maximum_packet_size != nullptr) {
          *maximum_packet_size = static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
        }
        break;
      case 0x0B:
        if (!r.VarInt(var)) return false;
        break;
      case 0x03:
      case 0x08:
      case 0x09:
      case 0x12:
      case 0x15:
      case 0x16:
      case 0x1A:
      case 0x1C:
        if (!r.Field(s)) return false;
        break;
      case 0x1F:
        if (!r.Field(s)) return false;
        if (reason != nullptr) *reason = std::string(s);
        break;
      case 0x26:
        // A user property is a name followed by a value, each with its own length.
        if (!r.Field(s) || !r.Field(s2)) return false;
        break;
      // The length of an unknown property cannot be told, so the walk cannot skip it and fails.
      default: return false;
    }
  }
  return true;
}

}  // namespace

// Consumed bytes are dropped here, not in Next. The buffer is cleared when all of it was read;
// otherwise its front is erased once more than 64 KiB and more than half are consumed. With 70000
// of 100000 bytes read, the erase moves 30000; with 70000 of 200000 it waits. Views from an
// earlier Next may dangle after this call.
void Framer::Append(std::string_view data) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data);
}

// Yields the next whole packet as views into the buffer. The position moves only when kPacket is
// returned, so after any other status the next call looks at the same bytes again from the type
// byte on.
Framer::Status Framer::Next(Packet& out) {
  std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
  if (avail.size() < 2) return Status::kNeedMore;
  std::size_t len = 0;
  std::size_t i = 1;
  for (int shift = 0;; shift += 7, ++i) {
    // Indexes 1 to 4 hold the length. Reaching 5 means that four bytes all asked for another,
    // which is malformed whether or not a further byte has come.
    if (i >= avail.size()) return i > 4 ? Status::kMalformed : Status::kNeedMore;
    if (i > 4) return Status::kMalformed;
    uint8_t b = static_cast<uint8_t>(avail[i]);
    len |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  std::size_t header = i + 1;
  // Tested before the body has arrived, so an oversized packet is refused from its header alone.
  // The limit includes the header: a body of 100 bytes counts as 102.
  if (header + len > max_) return Status::kTooLarge;
  if (avail.size() < header + len) return Status::kNeedMore;
  out.first = static_cast<uint8_t>(avail[0]);
  out.raw = avail.substr(0, header + len);
  out.body = avail.substr(header, len);
  pos_ += header + len;
  return Status::kPacket;
}

// Reads just the protocol name and level. It accepts the older name "MQIsdp" and any level, so a
// caller can learn the level of a client that ParseConnect turns away.
Result<uint8_t> ConnectProtocolLevel(std::string_view body) {
  Reader r(body);
  std::string_view name;
  uint8_t level = 0;
  if (!r.Field(name) || !r.U8(level)) return Fail("truncated CONNECT");
  if (name != "MQTT" && name != "MQIsdp") return Failf("unknown protocol name \"{}\"", std::string(name));
  return level;
}

// Reads the fields in wire order. The flags come early and decide which of the later fields are
// present, so a wrong flag shows up as a truncated field or as trailing bytes.
Result<Connect> ParseConnect(std::string_view body) {
  Reader r(body);
  Connect c;
  std::string_view name;
  if (!r.Field(name) || !r.U8(c.level)) return Fail("truncated CONNECT");
  if (name != "MQTT") return Fail("protocol name is not MQTT");
  if (c.level != 5) return Failf("protocol level {} is not MQTT 5", c.level);
  if (!r.U8(c.flags) || !r.U16(c.keep_alive)) return Fail("truncated CONNECT");
  if (c.flags & 0x01) return Fail("reserved CONNECT flag is set");
  if (!r.Properties(c.properties) || !WalkProperties(c.properties, nullptr, nullptr))
    return Fail("malformed CONNECT properties");
  if (!r.Field(c.client_id)) return Fail("CONNECT without client identifier");
  c.has_will = (c.flags & 0x04) != 0;
  // Bits 3 and 4 hold the will QoS. Flags 0xCE mean user name, password, a will with QoS 1 and
  // clean start.
  uint8_t will_qos = (c.flags >> 3) & 0x03;
  // Without a will, its QoS bits and the retain bit 0x20 must be zero.
  if (!c.has_will && (will_qos != 0 || (c.flags & 0x20))) return Fail("will flags without a will");
  if (will_qos == 3) return Fail("will QoS 3");
  if (c.has_will) {
    if (!r.Properties(c.will_properties) || !WalkProperties(c.will_properties, nullptr, nullptr) ||
        !r.Field(c.will_topic) || !r.Field(c.will_payload)) {
      return Fail("malformed will");
    }
  }
  std::string_view field;
  // The user name comes before the password on the wire, but each has its own flag; MQTT 5 allows
  // a password without a user name.
  if (c.flags & 0x80) {
    if (!r.Field(field)) return Fail("CONNECT user name is truncated");
    c.username = field;
  }
  if (c.flags & 0x40) {
    if (!r.Field(field)) return Fail("CONNECT password is truncated");
    c.password = field;
  }
  // Leftover bytes mean that the flags and the contents disagree.
  if (!r.AtEnd()) return Fail("CONNECT has trailing bytes");
  return c;
}

// Writes a CONNECT from c but with the given credentials; the user name and password held in c are
// not used.
std::string EncodeConnect(const Connect& c, std::string_view username, std::string_view password) {
  std::string body;
  PutField(body, "MQTT");
  body += static_cast<char>(5);
  // The mask keeps clean start and the will bits and drops the reserved bit and both credential
  // bits. The latter are then set regardless, because both fields are written below: 0x02 becomes
  // 0xC2.
  body += static_cast<char>((c.flags & 0x3E) | 0x80 | 0x40);
  PutU16(body, c.keep_alive);
  PutProperties(body, c.properties);
  PutField(body, c.client_id);
  // has_will must agree with bit 0x04 of the flags, as ParseConnect sets it. Otherwise the
  // receiver would look for will fields that are not there, or take them for credentials.
  if (c.has_will) {
    PutProperties(body, c.will_properties);
    PutField(body, c.will_topic);
    PutField(body, c.will_payload);
  }
  PutField(body, username);
  PutField(body, password);
  return Frame(0x10, body);
}

Result<Connack> ParseConnack(std::string_view body) {
  Reader r(body);
  Connack c;
  std::string_view props;
  if (!r.U8(c.flags) || !r.U8(c.reason_code)) return Fail("truncated CONNACK");
  // A body that ends after the reason code is accepted and leaves the optional values unset.
  if (r.AtEnd()) return c;
  if (!r.Properties(props) ||
      !WalkProperties(props, nullptr, &c.reason_string, &c.receive_maximum, &c.maximum_packet_size)) {
    return Fail("malformed CONNACK properties");
  }
  return c;
}

Result<std::string> AnnounceMaximumPacketSize(std::string_view connack_body, uint32_t maximum) {
  Reader r(connack_body);
  uint8_t flags = 0;
  uint8_t code = 0;
  std::string_view props;
  if (!r.U8(flags) || !r.U8(code)) return Fail("truncated CONNACK");
  // A missing property block leaves props empty. The walk below accepts that, and the new block
  // then holds only the added property.
  if (!r.AtEnd() && !r.Properties(props)) return Fail("malformed CONNACK properties");
  std::optional<uint32_t> announced;
  if (!WalkProperties(props, nullptr, nullptr, nullptr, &announced)) return Fail("malformed CONNACK properties");
  // A broker's own lower limit stands; a higher one is not ours to change.
  if (announced) return Frame(0x20, connack_body);
  std::string extended(props);
  // The value follows its identifier as four bytes, highest first, written as two halves: 65536
  // becomes 0x0001 and 0x0000. PutProperties then works out the block's new length.
  extended += static_cast<char>(0x27);
  PutU16(extended, static_cast<uint16_t>(maximum >> 16));
  PutU16(extended, static_cast<uint16_t>(maximum & 0xFFFF));
  std::string body{static_cast<char>(flags), static_cast<char>(code)};
  PutProperties(body, extended);
  return Frame(0x20, body);
}

Result<Publish> ParsePublish(uint8_t flags, std::string_view body) {
  Publish p;
  // The flags are the low four bits of the packet's first byte: 0x0B means dup, QoS 1 and retain.
  p.qos = (flags >> 1) & 0x03;
  p.retain = (flags & 0x01) != 0;
  p.dup = (flags & 0x08) != 0;
  if (p.qos == 3) return Fail("PUBLISH with QoS 3");
  Reader r(body);
  // An empty topic passes, since MQTT 5 allows it together with a topic alias. The alias is
  // reported so that the caller can decide.
  if (!r.Field(p.topic)) return Fail("truncated PUBLISH topic");
  // The identifier is on the wire only for QoS 1 and 2, and zero is not a valid one. Reading it
  // for QoS 0 would eat into the properties.
  if (p.qos > 0 && (!r.U16(p.packet_id) || p.packet_id == 0)) return Fail("PUBLISH without packet identifier");
  std::string_view props;
  if (!r.Properties(props) || !WalkProperties(props, &p.topic_alias, nullptr))
    return Fail("malformed PUBLISH properties");
  // The payload has no length of its own: it is whatever follows the properties, and it may be
  // empty.
  p.payload = r.Rest();
  return p;
}

Result<Subscribe> ParseSubscribe(uint8_t flags, std::string_view body) {
  if (flags != 0x02) return Fail("SUBSCRIBE with wrong fixed header flags");
  Reader r(body);
  Subscribe s;
  if (!r.U16(s.packet_id) || s.packet_id == 0) return Fail("SUBSCRIBE without packet identifier");
  if (!r.Properties(s.properties) || !WalkProperties(s.properties, nullptr, nullptr))
    return Fail("malformed SUBSCRIBE properties");
  while (!r.AtEnd()) {
    SubscribeEntry e;
    if (!r.Field(e.filter) || !r.U8(e.options)) return Fail("truncated SUBSCRIBE entry");
    // Bits 6 and 7 are reserved, and the value 3 is invalid both for the QoS (bits 0 and 1) and
    // for the retain handling (bits 4 and 5). 0x2D passes: its QoS is 1 and its retain handling 2.
    if ((e.options & 0xC0) != 0 || (e.options & 0x03) == 3 || ((e.options >> 4) & 0x03) == 3) {
      return Fail("SUBSCRIBE options use reserved bits");
    }
    s.entries.push_back(e);
  }
  if (s.entries.empty()) return Fail("SUBSCRIBE without topic filters");
  return s;
}

std::string EncodeSubscribe(uint16_t packet_id, std::string_view properties,
                            const std::vector<SubscribeEntry>& entries) {
  std::string body;
  PutU16(body, packet_id);
  PutProperties(body, properties);
  for (const auto& e : entries) {
    PutField(body, e.filter);
    body += static_cast<char>(e.options);
  }
  // Packet type 8 with flags 0x02, the value that ParseSubscribe insists on.
  return Frame(0x82, body);
}

// Keeps the property block as raw bytes, checking its length but not its contents, so that
// EncodeSuback can write it out again unchanged. The rest of the body is one reason code per topic
// filter, in the order of the SUBSCRIBE.
Result<Suback> ParseSuback(std::string_view body) {
  Reader r(body);
  Suback s;
  if (!r.U16(s.packet_id) || !r.Properties(s.properties)) return Fail("truncated SUBACK");
  for (char c : r.Rest()) s.codes.push_back(static_cast<uint8_t>(c));
  return s;
}

std::string EncodeSuback(uint16_t packet_id, std::string_view properties, const std::vector<uint8_t>& codes) {
  std::string body;
  PutU16(body, packet_id);
  PutProperties(body, properties);
  for (uint8_t c : codes) body += static_cast<char>(c);
  return Frame(0x90, body);
}

Result<Disconnect> ParseDisconnect(std::string_view body) {
  Disconnect d;
  Reader r(body);
  // An empty body is valid and stands for a normal disconnection, so the defaults of d are
  // returned. A body with only a reason code is complete as well.
  if (r.AtEnd()) return d;
  if (!r.U8(d.reason_code)) return Fail("truncated DISCONNECT");
  if (r.AtEnd()) return d;
  std::string_view props;
  if (!r.Properties(props) || !WalkProperties(props, nullptr, &d.reason_string))
    return Fail("malformed DISCONNECT properties");
  return d;
}

std::string EncodeConnack(uint8_t reason_code, std::string_view reason_string) {
  std::string body;
  // The acknowledge flags: zero says that no earlier session is present.
  body += static_cast<char>(0);
  body += static_cast<char>(reason_code);
  PutProperties(body, ReasonStringProperty(reason_string));
  return Frame(0x20, body);
}

// The form for protocol levels before 5. It has no property block, and such a client would not
// expect one, so the body is always two bytes.
std::string EncodeConnackV3(uint8_t return_code) {
  std::string body;
  body += static_cast<char>(0);
  body += static_cast<char>(return_code);
  return Frame(0x20, body);
}

std::string EncodeDisconnect(uint8_t reason_code, std::string_view reason_string) {
  std::string body;
  body += static_cast<char>(reason_code);
  PutProperties(body, ReasonStringProperty(reason_string));
  return Frame(0xE0, body);
}

std::string EncodeAck(PacketType type, uint16_t packet_id, uint8_t reason_code) {
  std::string body;
  PutU16(body, packet_id);
  body += static_cast<char>(reason_code);
  PutProperties(body, "");
  // The low four bits stay zero, as PUBACK, PUBREC and PUBCOMP require. A PUBREL would need 0x02
  // there.
  return Frame(static_cast<uint8_t>(type << 4), body);
}

// Adds the packet to the end of out, so several packets can be gathered in one buffer. The body
// length goes on the wire before the body, so it is computed up front and must match what is
// written below: topic "a/b" with a 4-byte payload at QoS 1 gives 2 + 3 + 2 + 1 + 4 = 12.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                   uint16_t packet_id) {
  // Topic field, packet identifier, an empty property block, the payload.
  std::size_t body = 2 + topic.size() + (qos > 0 ? 2 : 0) + 1 + payload.size();
  out.reserve(out.size() + body + 5);
  // QoS 1 with retain gives 0x33. The dup bit is not set here.
  out += static_cast<char>(0x30 | (qos << 1) | (retain ? 1 : 0));
  PutVarInt(out, body);
  PutField(out, topic);
  if (qos > 0) PutU16(out, packet_id);
  PutProperties(out, "");
  out += payload;
}

std::string EncodePublish(std::string_view topic, std::string_view payload, uint8_t qos, bool retain,
                          uint16_t packet_id) {
  std::string out;
  AppendPublish(out, topic, payload, qos, retain, packet_id);
  return out;
}

std::string EncodeV5Connect(std::string_view client_id, std::string_view username, std::string_view password,
                            uint16_t keep_alive) {
  Connect c;
  c.flags = 0x02;  // clean start
  c.keep_alive = keep_alive;
  c.client_id = client_id;
  return EncodeConnect(c, username, password);
}

// The length is given because the second byte is zero and would otherwise end the string after one
// byte.
std::string EncodePingreq() { return std::string("\xC0\x00", 2); }

// A topic name is what a message is published to, so the wildcards '+' and '#' are refused
// anywhere in it.
bool IsValidTopicName(std::string_view topic) {
  if (topic.empty()) return false;
  for (char c : topic) {
    if (c == '+' || c == '#' || c == '\0') return false;
  }
  return true;
}

// Checks the filter level by level. A '+' must fill its level, and a '#' must fill the last one:
// "a/+/#" passes, while "a/b+" and "#/a" fail. Empty levels are allowed, as in "a//b" or "a/".
bool IsValidTopicFilter(std::string_view filter) {
  if (filter.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find('\0') != std::string_view::npos) return false;
    if (level.find('+') != std::string_view::npos && level != "+") return false;
    if (level.find('#') != std::string_view::npos && (level != "#" || end != std::string_view::npos)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace korvel::central_sim::mqtt
