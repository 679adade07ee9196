/*
 * Turns bytes bound for a client into an ordered list of frames, pings and connection ends,
 * without sending anything itself. FramePlanner does the cutting and draws random sizes from its
 * own generator, so the same seed and the same sequence of calls give the same plan.
 * FramingControl keeps the shared settings and the armed cuts behind a mutex. What TakeCut returns
 * is the `how` that PlanCut expects.
 */
#include "central_sim/framing.h"

#include <algorithm>

namespace korvel::central_sim {

namespace {

// Both ParseFramingMode and FramingModeName search this table, so a mode added to the enum needs
// its row here to be parsed and printed.
constexpr std::pair<FramingMode, std::string_view> kModes[] = {
    {FramingMode::kPacket, "packet"}, {FramingMode::kPacked, "packed"},         {FramingMode::kSplit, "split"},
    {FramingMode::kRandom, "random"}, {FramingMode::kFragmented, "fragmented"}, {FramingMode::kPing, "ping"},
};

FrameStep Frame(std::string_view data, bool fin) { return FrameStep{FrameStep::Kind::kFrame, std::string(data), fin}; }
FrameStep Ping() { return FrameStep{FrameStep::Kind::kPing, {}, true}; }

}  // namespace

std::optional<FramingMode> ParseFramingMode(std::string_view name) {
  for (const auto& [mode, text] : kModes) {
    if (text == name) return mode;
  }
  return std::nullopt;
}

std::string_view FramingModeName(FramingMode mode) {
  for (const auto& [m, text] : kModes) {
    if (m == mode) return text;
  }
  return "packet";
}

std::optional<CutHow> ParseCutHow(std::string_view name) {
  if (name == "reset") return CutHow::kReset;
  if (name == "close") return CutHow::kClose;
  return std::nullopt;
}

std::string_view CutHowName(CutHow how) { return how == CutHow::kReset ? "reset" : "close"; }

bool FramePlanner::PerPacket(FramingMode mode) {
  // The modes left out take the whole batch: packed joins the packets, while random and ping cut
  // without regard to where a packet ends.
  return mode == FramingMode::kPacket || mode == FramingMode::kSplit || mode == FramingMode::kFragmented;
}

std::size_t FramePlanner::Piece(std::size_t max_chunk, std::size_t left) {
  // The lower bound of 1 keeps the distribution's range valid when max_chunk is 0. Each call uses
  // up a draw, even when `left` then limits the result.
  std::uniform_int_distribution<std::size_t> size(1, std::max<std::size_t>(1, max_chunk));
  return std::min(size(random_), left);
}

std::vector<FrameStep> FramePlanner::Plan(const FramingSettings& settings, std::string_view bytes) {
  std::vector<FrameStep> steps;
  if (bytes.empty()) return steps;
  switch (settings.mode) {
    case FramingMode::kPacket:
    case FramingMode::kPacked: steps.push_back(Frame(bytes, true)); break;
    case FramingMode::kSplit: {
      steps.push_back(Frame(bytes.substr(0, 1), true));
      std::string_view rest = bytes.substr(1);
      // Five bytes go out as 1, 2 and 2, and four as 1, 1 and 2. Two bytes make only two messages
      // and a single byte makes one, so no empty message is sent.
      if (rest.size() >= 2) {
        steps.push_back(Frame(rest.substr(0, rest.size() / 2), true));
        steps.push_back(Frame(rest.substr(rest.size() / 2), true));
      } else if (!rest.empty()) {
        steps.push_back(Frame(rest, true));
      }
      break;
    }
    case FramingMode::kRandom:
      while (!bytes.empty()) {
        std::size_t n = Piece(settings.max_chunk, bytes.size());
        steps.push_back(Frame(bytes.substr(0, n), true));
        bytes.remove_prefix(n);
      }
      break;
    case FramingMode::kFragmented: {
      // The first fragment never holds the whole packet, so every packet of
      // two bytes or more comes in at least two frames.
      std::size_t first = std::min(Piece(settings.max_chunk, bytes.size()), std::max<std::size_t>(1, bytes.size() - 1));
      // A one-byte packet has first equal to its size, so it leaves as a single final frame and
      // the loop below does not run.
      steps.push_back(Frame(bytes.substr(0, first), bytes.size() == first));
      bytes.remove_prefix(first);
      while (!bytes.empty()) {
        std::size_t n = Piece(settings.max_chunk, bytes.size());
        // The comparison comes before remove_prefix, so fin is set exactly on the piece that uses
        // up the packet.
        steps.push_back(Frame(bytes.substr(0, n), n == bytes.size()));
        bytes.remove_prefix(n);
      }
      break;
    }
    case FramingMode::kPing:
      while (!bytes.empty()) {
        // The PING goes in front of each message except the first, which leaves none trailing
        // after the last one.
        if (!steps.empty()) steps.push_back(Ping());
        std::size_t n = Piece(settings.max_chunk, bytes.size());
        std::string_view message = bytes.substr(0, n);
        bytes.remove_prefix(n);
        // One byte cannot be split into two non-empty fragments, so it goes whole, with no PING
        // inside it.
        if (message.size() < 2) {
          steps.push_back(Frame(message, true));
          continue;
        }
        // A five-byte message becomes 2 bytes with fin false, a PING, then 3 bytes with fin true.
        steps.push_back(Frame(message.substr(0, message.size() / 2), false));
        steps.push_back(Ping());
        steps.push_back(Frame(message.substr(message.size() / 2), true));
      }
      break;
  }
  return steps;
}

std::vector<FrameStep> FramePlanner::PlanCut(std::string_view packet, CutHow how) {
  std::vector<FrameStep> steps;
  // A five-byte packet sends 2 bytes before the cut. For a one-byte packet half equals the size,
  // so nothing is sent and only the cut remains.
  std::size_t half = std::max<std::size_t>(1, packet.size() / 2);
  if (half < packet.size()) steps.push_back(Frame(packet.substr(0, half), true));
  steps.push_back(FrameStep{how == CutHow::kReset ? FrameStep::Kind::kReset : FrameStep::Kind::kClose, {}, true});
  return steps;
}

FramingSettings FramingControl::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void FramingControl::SetSettings(const FramingSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

void FramingControl::ArmCut(CutHow how, std::string client_id, int count) {
  // Dropping counts of zero or less keeps each stored count positive, which the countdown to zero
  // in TakeCut relies on.
  if (count <= 0) return;
  std::lock_guard lock(mutex_);
  cuts_.push_back(Armed{how, std::move(client_id), count});
}

void FramingControl::ClearCuts() {
  std::lock_guard lock(mutex_);
  cuts_.clear();
}

std::optional<CutHow> FramingControl::TakeCut(std::string_view client_id) {
  std::lock_guard lock(mutex_);
  // The first match in arming order wins, so an earlier cut for any client is used before a later
  // one that names this client. A cut armed with count 2 serves two calls and is then erased.
  for (auto it = cuts_.begin(); it != cuts_.end(); ++it) {
    if (!it->client_id.empty() && it->client_id != client_id) continue;
    // Copied out first, because erase invalidates the iterator.
    CutHow how = it->how;
    if (--it->count == 0) cuts_.erase(it);
    return how;
  }
  return std::nullopt;
}

nlohmann::ordered_json FramingControl::ToJson() const {
  // One lock spans settings and cuts, so the output shows both as they stood at the same moment.
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out;
  out["mode"] = FramingModeName(settings_.mode);
  out["max_chunk"] = settings_.max_chunk;
  out["seed"] = settings_.seed;
  out["cuts"] = nlohmann::ordered_json::array();
  for (const auto& cut : cuts_) {
    out["cuts"].push_back({{"how", CutHowName(cut.how)}, {"client_id", cut.client_id}, {"count", cut.count}});
  }
  return out;
}

}  // namespace korvel::central_sim
