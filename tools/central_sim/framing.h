// How the WebSocket front frames the MQTT byte stream it sends to clients
// (broker -> client). MQTT over WebSocket lets a message hold several
// packets or part of one, and RFC 6455 lets a message come in continuation
// frames with control frames between them; these modes produce each case
// so that a client's reassembly can be tested:
//
//   packet      one MQTT packet per message (the default)
//   packed      every packet waiting at the moment in one message
//   split       each packet cut into three messages: the first byte, then
//               the rest in two halves
//   random      the stream cut into messages of random sizes
//               (1..max_chunk bytes), regardless of packet boundaries
//   fragmented  one message per packet, sent as continuation frames of
//               random sizes (at least two frames where the packet allows)
//   ping        the stream cut as in random, each message sent as two
//               fragments with a PING frame between them, and a PING frame
//               between messages (so PINGs arrive mid-packet)
//
// A cut ends one connection in the middle of its next downstream packet:
// the first half of the packet goes out as a message, then the TCP
// connection is reset (SO_LINGER 0) or a Close frame is sent.
//
// Set with --framing, --framing-max-chunk and --framing-seed, or at run
// time with POST /test/framing (see Usage()). FramePlanner is pure and
// belongs to one connection; FramingControl is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::central_sim {

enum class FramingMode { kPacket, kPacked, kSplit, kRandom, kFragmented, kPing };

std::optional<FramingMode> ParseFramingMode(std::string_view name);
std::string_view FramingModeName(FramingMode mode);

struct FramingSettings {
  FramingMode mode = FramingMode::kPacket;
  std::size_t max_chunk = 256;  // largest random piece, bytes (>= 1)
  uint64_t seed = 1;            // each connection's generator starts here
};

enum class CutHow { kReset, kClose };
std::optional<CutHow> ParseCutHow(std::string_view name);
std::string_view CutHowName(CutHow how);

// One thing to send, in order.
struct FrameStep {
  enum class Kind { kFrame, kPing, kReset, kClose };
  Kind kind = Kind::kFrame;
  std::string data;  // the frame's payload (kFrame)
  bool fin = true;   // the last frame of its message (kFrame)
};

class FramePlanner {
 public:
  explicit FramePlanner(const FramingSettings& settings) : random_(settings.seed) {}

  // Whether the mode frames packet by packet (Plan gets one packet) or
  // works on the whole batch waiting (Plan gets all of it).
  static bool PerPacket(FramingMode mode);

  // The steps that send bytes (whole packets) under the settings.
  std::vector<FrameStep> Plan(const FramingSettings& settings, std::string_view bytes);
  // The first half of one packet (at least one byte, never all of it)
  // followed by the cut.
  static std::vector<FrameStep> PlanCut(std::string_view packet, CutHow how);

 private:
  std::size_t Piece(std::size_t max_chunk, std::size_t left);

  std::mt19937_64 random_;
};

// The settings and armed cuts shared by every connection of the front.
class FramingControl {
 public:
  explicit FramingControl(FramingSettings settings = {}) : settings_(settings) {}

  FramingSettings Settings() const;
  void SetSettings(const FramingSettings& settings);
  // Arms count cuts for the connection with this MQTT client identifier
  // (empty: any connection).
  void ArmCut(CutHow how, std::string client_id, int count);
  void ClearCuts();
  // Consumes one armed cut that applies to the client identifier.
  std::optional<CutHow> TakeCut(std::string_view client_id);
  nlohmann::ordered_json ToJson() const;

 private:
  struct Armed {
    CutHow how;
    std::string client_id;
    int count;
  };

  mutable std::mutex mutex_;
  FramingSettings settings_;
  std::vector<Armed> cuts_;
};

}  // namespace korvel::central_sim
