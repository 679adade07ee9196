/*
 * Checks that pending bytes and taken bytes are kept apart: TakeOne and TakeAll answer views, and
 * these stay readable while more is pushed or pending packets are dropped. A view is read here
 * only before the next take. The last test compares AppendPublish, which writes into a string
 * already in use, with EncodePublish.
 */
#include "central_sim/packet_queue.h"

#include <gtest/gtest.h>

#include "central_sim/mqtt_codec.h"

namespace korvel::central_sim {
namespace {

TEST(PacketQueueTest, TakeOneKeepsPacketBoundariesAndOrderAcrossTurns) {
  PacketQueue queue;
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(queue.TakeOne().empty());
  queue.Push("first");
  queue.PushWith([](std::string& out) { out += "second"; });
  std::string_view one = queue.TakeOne();
  EXPECT_EQ(one, "first");
  // A packet pushed while the first one is being written must not disturb
  // the bytes of the packet in flight.
  queue.Push(std::string(4096, 'x'));
  EXPECT_EQ(one, "first");
  EXPECT_EQ(queue.TakeOne(), "second");
  EXPECT_FALSE(queue.Empty());
  EXPECT_EQ(queue.TakeOne(), std::string(4096, 'x'));
  EXPECT_TRUE(queue.Empty());
  EXPECT_TRUE(queue.TakeOne().empty());
}

TEST(PacketQueueTest, TakeAllGathersPendingPacketsAndDropPendingSparesTheTakenOnes) {
  PacketQueue queue;
  EXPECT_EQ(queue.TakeAll(), "");
  queue.Push("ab");
  queue.Push("cd");
  EXPECT_EQ(queue.PendingBytes(), 4u);
  std::string_view all = queue.TakeAll();
  EXPECT_EQ(all, "abcd");
  // Taken bytes no longer count as pending, though the view still reads them.
  EXPECT_EQ(queue.PendingBytes(), 0u);
  queue.Push(std::string(1000, 'z'));
  queue.DropPending();
  EXPECT_EQ(all, "abcd");
  EXPECT_TRUE(queue.Empty());
  // Nothing of the dropped 1000 bytes may turn up in the next take.
  queue.Push("ef");
  EXPECT_EQ(queue.TakeAll(), "ef");
}

TEST(PacketQueueTest, AppendPublishWritesTheSameBytesAsEncodePublish) {
  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    uint8_t qos;
    bool retain;
    uint16_t id;
  };
  // 513 is 0x0201, so swapped id bytes would show. A payload of 200000 bytes is over 16383 and
  // needs a remaining length of three bytes.
  std::vector<Case> cases = {
      {"qos 0", "sig/kvl/dvc/a", R"({"device":"d"})", 0, false, 0},
      {"qos 1 retained", "job/kvl/a", "x", 1, true, 513},
      {"long payload", "t", std::string(200000, 'p'), 1, false, 7},
      {"empty payload", "t/u", "", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The six bytes already there must survive; they are skipped again before framing.
    std::string out = "prefix";
    mqtt::AppendPublish(out, c.topic, c.payload, c.qos, c.retain, c.id);
    EXPECT_EQ(out, "prefix" + mqtt::EncodePublish(c.topic, c.payload, c.qos, c.retain, c.id));
    mqtt::Framer framer(1024 * 1024);
    framer.Append(std::string_view(out).substr(6));
    mqtt::Packet packet;
    ASSERT_EQ(framer.Next(packet), mqtt::Framer::Status::kPacket);
    auto publish = mqtt::ParsePublish(packet.flags(), packet.body);
    ASSERT_TRUE(publish);
    EXPECT_EQ(publish->topic, c.topic);
    EXPECT_EQ(publish->payload, c.payload);
    EXPECT_EQ(publish->qos, c.qos);
    EXPECT_EQ(publish->retain, c.retain);
    EXPECT_EQ(publish->packet_id, c.id);
  }
}

}  // namespace
}  // namespace korvel::central_sim
