#include "logging/logger.h"

#include <gtest/gtest.h>

#include "logging/testing.h"

namespace korvel::logging {
namespace {

TEST(LoggerTest, CapturesLevelMessageAndAttributes) {
  auto handler = testing::CapturingHandler::Create(Level::kInfo);
  Logger log = handler->NewLogger().With({String("logger", "worker")});
  log.Debug("Hidden");
  log.Info("Worker starting", Int("count", 3), String("k", "v"));
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].message, "Worker starting");
  EXPECT_EQ(records[0].LoggerName(), "worker");
  EXPECT_EQ(records[0].Text("count"), "3");
  EXPECT_EQ(records[0].Text("k"), "v");
  EXPECT_NE(records[0].source.line(), 0u);
}

TEST(LoggerTest, CaptureDefaultRestoresPrevious) {
  auto before = Default().GetHandler();
  {
    testing::CaptureDefault capture;
    Default().Warn("Careful");
    EXPECT_TRUE(capture.handler->Contains(Level::kWarn, "Careful"));
  }
  EXPECT_EQ(Default().GetHandler(), before);
}

}  // namespace
}  // namespace korvel::logging
