/*
 * Checks loggers through the capturing handler and capturing factory, which keep records in memory
 * so that level, message, attributes and source can be read back. Loggers are derived with names,
 * groups and attributes, and the records show what reached the handler.
 */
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
  // Holds the handler itself, so the check after the block shows that the very same one is back.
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

namespace korvel::logging {
namespace {

TEST(CapturingLoggerFactoryTest, NamedLoggersRecordTheirSnakeCaseName) {
  testing::CapturingLoggerFactory factory(Level::kInfo);
  factory.NewNamedLogger("JobRepo").Info("Stored", String("job_id", "j1"));
  factory.NewNamedLogger("worker").Debug("Hidden");
  // The forced DEBUG level gets past the INFO threshold of the factory, whereas the worker's debug
  // line above is dropped.
  factory.NewLeveledLogger(Level::kDebug).Debug("Shown");
  const auto records = factory.handler->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].LoggerName(), "job_repo");
  EXPECT_EQ(records[0].Text("job_id"), "j1");
  EXPECT_EQ(records[1].message, "Shown");
  // The record is already there, so a timeout of zero is enough.
  EXPECT_TRUE(factory.handler->WaitForMessage("Stored", std::chrono::milliseconds(0)));
}

TEST(LoggerTest, GroupsAndDerivedAttributesInCapturedRecords) {
  auto handler = testing::CapturingHandler::Create();
  const Logger log = handler->NewLogger().WithGroup("req").With({Int("id", 7)});
  log.Log(Level::kWarn, "Handled", {String("path", "/x")});
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 1u);
  // Derived and call attributes stay separate here, each wrapped in its own "req" group rather
  // than merged into one.
  EXPECT_EQ(records[0].attrs, (std::vector<Attr>{Group("req", {Int("id", 7)}), Group("req", {String("path", "/x")})}));
  EXPECT_FALSE(Logger().Enabled(Level::kError));  // a default logger discards
  Logger().Error("Nowhere");
}

}  // namespace
}  // namespace korvel::logging
