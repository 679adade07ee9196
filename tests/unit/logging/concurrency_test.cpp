// Several threads and several loggers writing one file through rotation:
// every line must stay whole and none may be lost.
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_test_util.h"
#include "logging/logger_factory.h"

namespace korvel::logging {
namespace {

TEST(LoggingConcurrencyTest, LinesStayWholeThroughRotation) {
  test::TempDir dir;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2500;
  LoggerConfig file;
  file.level = Level::kInfo;
  file.format = "json";
  file.output = "shared.log";
  file.max_size_mb = 1;

  // Two factories: loggers made separately for the same path share its writer.
  std::vector<std::unique_ptr<LoggerFactoryAdapter>> factories;
  for (int i = 0; i < 2; ++i) {
    LoggerFactoryOptions o;
    o.log_dir = dir.path().string();
    factories.push_back(std::make_unique<LoggerFactoryAdapter>(o));
    factories.back()->SetConfig({file});
  }
  const std::string padding(200, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto& factory = *factories[static_cast<std::size_t>(t % 2)];
        const Logger a = factory.NewNamedLogger("writer-" + std::to_string(t));
        const Logger b = factory.NewLogger().WithGroup("g");
        for (int i = 0; i < kPerThread; ++i) {
          const Logger& log = i % 2 == 0 ? a : b;
          log.Info("Line", Int("thread", t), Int("seq", i), String("pad", padding));
        }
      });
    }
  }

  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    for (const auto& line : test::Lines(test::ReadFile(e.path()))) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "torn line in " << e.path() << ": " << line.substr(0, 80);
      const auto& attrs = j.contains("g") ? j["g"] : j;
      const bool inserted = seen.emplace(attrs["thread"].get<int>(), attrs["seq"].get<int>()).second;
      EXPECT_TRUE(inserted) << line.substr(0, 120);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // About 4 MB of lines through a 1 MB limit: the file has been rotated.
  EXPECT_GE(files, 4);
}

}  // namespace
}  // namespace korvel::logging
