/*
 * Checks that a planner can cut outgoing bytes into frames, messages and pings in several ways
 * without changing what the receiver puts together. Bytes and FramesPerMessage reduce a plan to
 * what the tests compare: the joined data and the number of frames in each message. The other
 * tests cover deliberate cuts, which FramingControl holds until they are taken or cleared, and the
 * names and flags that choose a mode.
 */
#include "central_sim/framing.h"
#include "central_sim/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::central_sim {
namespace {

using Kind = FrameStep::Kind;

// The bytes of every data frame in order: what a client reassembles.
std::string Bytes(const std::vector<FrameStep>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (s.kind == Kind::kFrame) out += s.data;
  }
  return out;
}

// Messages (runs of data frames ending with fin) and their frame counts.
std::vector<std::size_t> FramesPerMessage(const std::vector<FrameStep>& steps) {
  std::vector<std::size_t> out;
  std::size_t frames = 0;
  for (const auto& s : steps) {
    // Other steps do not end a message, so a ping between two fragments leaves the count running.
    if (s.kind != Kind::kFrame) continue;
    ++frames;
    if (s.fin) {
      out.push_back(frames);
      frames = 0;
    }
  }
  // Frames left over here had no closing fin. EXPECT is needed because ASSERT does not compile in
  // a function that returns a value.
  EXPECT_EQ(frames, 0u) << "the last message is not finished";
  return out;
}

TEST(FramePlannerTest, EveryModeSendsTheBytesUnchangedAndFinishesItsMessages) {
  std::string bytes;
  // 7 shares no factor with 256, so the first 256 rounds give every byte value once, NUL included;
  // handling the data as C text would show up as a difference.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  for (auto mode : {FramingMode::kPacket, FramingMode::kPacked, FramingMode::kSplit, FramingMode::kRandom,
                    FramingMode::kFragmented, FramingMode::kPing}) {
    SCOPED_TRACE(std::string(FramingModeName(mode)));
    FramingSettings settings{mode, 16, 3};
    FramePlanner planner(settings);
    auto steps = planner.Plan(settings, bytes);
    EXPECT_EQ(Bytes(steps), bytes);
    auto frames = FramesPerMessage(steps);
    switch (mode) {
      case FramingMode::kPacket:
      case FramingMode::kPacked: EXPECT_EQ(frames, std::vector<std::size_t>{1}); break;
      case FramingMode::kSplit:
        // Three messages of one frame each, the first with a single byte, so the packet's start
        // arrives alone.
        EXPECT_EQ(frames, (std::vector<std::size_t>{1, 1, 1}));
        EXPECT_EQ(steps[0].data.size(), 1u);
        break;
      case FramingMode::kRandom:
        // 1000 bytes in pieces of at most 16 need at least 63 messages; the integer division gives
        // 62, a slightly looser bound.
        EXPECT_GE(frames.size(), 1000u / 16);
        for (const auto& s : steps) EXPECT_LE(s.data.size(), 16u);
        break;
      case FramingMode::kFragmented:
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_GE(frames[0], 1000u / 16);
        break;
      case FramingMode::kPing: {
        std::size_t pings = 0;
        bool ping_between_fragments = false;
        // Starts at 1 because each ping is judged by the step before it: a frame without fin there
        // means the ping lies inside a message.
        for (std::size_t i = 1; i < steps.size(); ++i) {
          if (steps[i].kind != Kind::kPing) continue;
          ++pings;
          if (steps[i - 1].kind == Kind::kFrame && !steps[i - 1].fin) ping_between_fragments = true;
        }
        // frames has one entry per message, so this asks for more pings than messages.
        EXPECT_GT(pings, frames.size());
        EXPECT_TRUE(ping_between_fragments);
        break;
      }
    }
  }
}

TEST(FramePlannerTest, SameSeedSameCuts) {
  FramingSettings settings{FramingMode::kRandom, 64, 99};
  FramePlanner a(settings);
  FramePlanner b(settings);
  std::string bytes(5000, 'x');
  auto sizes = [](const std::vector<FrameStep>& steps) {
    std::vector<std::size_t> out;
    for (const auto& s : steps) out.push_back(s.data.size());
    return out;
  };
  // All bytes are equal, so only the sizes in order can show where the cuts fell; two planners
  // with seed 99 must agree on each.
  EXPECT_EQ(sizes(a.Plan(settings, bytes)), sizes(b.Plan(settings, bytes)));
}

TEST(FramePlannerTest, SmallPacketsStillComeInPieces) {
  FramingSettings fragmented{FramingMode::kFragmented, 256, 1};
  FramePlanner planner(fragmented);
  // The length is given because the second byte is NUL. Two bytes are far below the limit of 256
  // and must still be cut: into two frames of one message here, into two messages below.
  auto steps = planner.Plan(fragmented, std::string("\xd0\x00", 2));  // PINGRESP
  EXPECT_EQ(FramesPerMessage(steps), std::vector<std::size_t>{2});
  FramingSettings split{FramingMode::kSplit, 256, 1};
  // The planner was built with the fragmented settings; the ones passed to Plan decide.
  EXPECT_EQ(FramesPerMessage(planner.Plan(split, std::string("\xd0\x00", 2))), (std::vector<std::size_t>{1, 1}));
}

TEST(FramePlannerTest, CutSendsLessThanThePacketThenEnds) {
  for (auto how : {CutHow::kReset, CutHow::kClose}) {
    auto steps = FramePlanner::PlanCut(std::string(101, 'p'), how);
    ASSERT_EQ(steps.size(), 2u);
    // 101 / 2 rounds down to 50, so the receiver is left with an incomplete packet.
    EXPECT_EQ(steps[0].data.size(), 50u);
    EXPECT_EQ(steps[1].kind, how == CutHow::kReset ? Kind::kReset : Kind::kClose);
  }
}

TEST(FramingControlTest, CutsApplyToTheirClientAndAreUsedUp) {
  FramingControl control;
  control.ArmCut(CutHow::kClose, "agent-1", 2);
  control.ArmCut(CutHow::kReset, "", 1);
  // agent-1 has two cuts. It takes one here and one three lines below, and the calls for "other"
  // in between do not use them up.
  EXPECT_EQ(control.TakeCut("agent-1"), CutHow::kClose);
  EXPECT_EQ(control.TakeCut("other"), CutHow::kReset);
  EXPECT_EQ(control.TakeCut("other"), std::nullopt);
  EXPECT_EQ(control.TakeCut("agent-1"), CutHow::kClose);
  EXPECT_EQ(control.TakeCut("agent-1"), std::nullopt);
  control.ArmCut(CutHow::kClose, "", 5);
  control.ClearCuts();
  EXPECT_EQ(control.TakeCut("x"), std::nullopt);
}

TEST(FramingControlTest, ModeNames) {
  // Each name goes to a mode and back, so a name changed in only one of the two functions fails
  // here.
  for (auto name : {"packet", "packed", "split", "random", "fragmented", "ping"}) {
    auto mode = ParseFramingMode(name);
    ASSERT_TRUE(mode) << name;
    EXPECT_EQ(FramingModeName(*mode), name);
  }
  EXPECT_FALSE(ParseFramingMode("chunky"));
  EXPECT_EQ(ParseCutHow("reset"), CutHow::kReset);
  EXPECT_FALSE(ParseCutHow("rst"));
}

TEST(FramingControlTest, CommandLineFlags) {
  auto options = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--framing", "ping",
                               "--framing-max-chunk", "9", "--framing-seed=5"});
  ASSERT_TRUE(options) << options.error().Text();
  EXPECT_EQ(options->framing.mode, FramingMode::kPing);
  EXPECT_EQ(options->framing.max_chunk, 9u);
  EXPECT_EQ(options->framing.seed, 5u);
  auto bad = ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--framing", "chunky"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("--framing must be"), std::string::npos);
  // A chunk limit of 0 is refused while parsing, before a planner could be given it.
  EXPECT_FALSE(ParseOptions({"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x", "--framing-max-chunk", "0"}));
}

}  // namespace
}  // namespace korvel::central_sim
