// Several threads replacing one file through the same SafeFS: each write
// uses its own temporary name, readers only ever see a whole version, and
// no temporary file is left.
#include "util/safe_fs.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/util/scratch_dir.h"

namespace korvel::util {
namespace {

namespace fs = std::filesystem;

TEST(SafeFSConcurrencyTest, ConcurrentAtomicWritesNeverMixContent) {
  testing::ScratchDir scratch;
  auto opened = SafeFS::Open(scratch.Path());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const SafeFS& safe = *opened;

  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  std::vector<std::string> versions;
  for (int w = 0; w < kWriters; ++w) versions.emplace_back(64 * 1024 + static_cast<size_t>(w) * 1000, 'a' + w);
  ASSERT_TRUE(safe.AtomicWrite("shared.yaml", versions[0], 0600).has_value());

  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (writing.load()) {
      auto content = safe.ReadFile("shared.yaml", 1 << 20);
      if (!content) continue;  // only between rename steps on odd file systems
      bool whole = false;
      for (const auto& version : versions) whole = whole || *content == version;
      if (!whole) torn.fetch_add(1);
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWritesEach; ++i) {
          if (!safe.AtomicWrite("shared.yaml", versions[static_cast<size_t>(w)], 0600)) failures.fetch_add(1);
        }
      });
    }
  }
  writing.store(false);
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.Path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"shared.yaml"});
}

}  // namespace
}  // namespace korvel::util
