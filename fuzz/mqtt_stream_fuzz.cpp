// A broker's byte stream as the WebSocket delivers it, cut anywhere: the
// packet reader must find the same packets (and the same violation) however
// the bytes were split, and no packet may crash its decoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.h"
#include "messaging/mqtt/codec.h"

namespace {

namespace mqtt = korvel::mqtt;
using korvel::fuzz::Check;

// What one reader made of the stream. Bodies are held as owned strings, so two results can be
// compared after both readers have moved on.
struct Cut {
  std::vector<std::pair<uint8_t, std::string>> packets;
  std::optional<uint8_t> violation;  // the reason code that ended the stream
};

// Takes every whole packet out of the reader; false once it is unusable.
bool Drain(mqtt::PacketReader& reader, Cut& cut) {
  // Next has three outcomes: an error ends the stream and leaves its reason code in cut, an empty
  // value means no whole packet is waiting, and a packet is added in stream order.
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      cut.violation = next.error().reason_code;
      return false;
    }
    if (!next->has_value()) return true;
    cut.packets.emplace_back((*next)->first, std::string((*next)->body));
  }
}

// Apart from a publish, decoded results are dropped, since only the decoding itself is under test.
// Types without a case are skipped.
void DecodeOne(const mqtt::RawPacket& packet) {
  switch (packet.Type()) {
    case mqtt::PacketType::kConnack: (void)mqtt::DecodeConnack(packet); break;
    case mqtt::PacketType::kPublish:
      if (auto publish = mqtt::DecodePublish(packet)) {
        Check(mqtt::IsValidTopicName(publish->topic), "a decoded publish has a valid topic name");
        Check(publish->qos <= 2, "a decoded publish has a QoS of 0, 1 or 2");
      }
      break;
    case mqtt::PacketType::kPuback:
    case mqtt::PacketType::kPubrec:
    case mqtt::PacketType::kPubrel:
    case mqtt::PacketType::kPubcomp: (void)mqtt::DecodePuback(packet); break;
    case mqtt::PacketType::kSuback: (void)mqtt::DecodeSuback(packet); break;
    case mqtt::PacketType::kUnsuback: (void)mqtt::DecodeUnsuback(packet); break;
    case mqtt::PacketType::kPingresp: (void)mqtt::DecodePingresp(packet); break;
    case mqtt::PacketType::kDisconnect: (void)mqtt::DecodeDisconnect(packet); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The limit is 0 or lies between 2 and 65536. Both readers must get the same one, or they could
  // differ for a reason other than the cuts.
  const std::size_t max_packet_size = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<std::size_t>(2, 1 << 16);
  std::string stream;
  std::vector<std::size_t> cuts;
  // cuts holds the end offset of each piece: lengths 3 and 5 give 3 and 8, so the pieces are [0,
  // 3) and [3, 8). The length itself uses up input, so the last piece may be shorter than drawn,
  // or empty.
  while (input.remaining_bytes() > 0) {
    const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(1, 512);
    stream += input.ConsumeBytesAsString(n);
    cuts.push_back(stream.size());
  }

  mqtt::PacketReader whole_reader(max_packet_size);
  whole_reader.Append(stream);
  Cut whole;
  Drain(whole_reader, whole);

  mqtt::PacketReader piece_reader(max_packet_size);
  Cut pieces;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    piece_reader.Append(std::string_view(stream).substr(from, to - from));
    from = to;
    // Bytes after a violation are not appended, because the reader is unusable by then.
    if (!Drain(piece_reader, pieces)) break;
  }

  Check(whole.packets == pieces.packets, "the packets do not depend on how the stream was cut");
  Check(whole.violation == pieces.violation, "a violation does not depend on how the stream was cut");
  // Decoding one list is enough, as the checks above abort unless both are equal.
  for (const auto& [first, body] : whole.packets) DecodeOne(mqtt::RawPacket{first, body});
  return 0;
}
