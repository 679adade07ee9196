// Races between writers, readers, the tidy task and Close. Run under
// ThreadSanitizer as well.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/fifo_map.h"

namespace korvel::util {
namespace {

using namespace std::chrono_literals;
using Map = FIFOMap<std::string, int>;

// Index and list agree: every listed key is present once and the counts match.
void ExpectConsistent(const Map& m) {
  // These are separate reads of the map, so the comparison means something only once no other
  // thread or tidy pass changes it.
  const auto keys = m.KeysFIFO();
  const auto values = m.ValuesFIFO();
  EXPECT_EQ(keys.size(), m.Len());
  EXPECT_EQ(values.size(), keys.size());
  // A key listed twice would make the set smaller than the list.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  for (const auto& k : keys) EXPECT_TRUE(m.Has(k)) << k;
}

TEST(FIFOMapConcurrencyTest, InsertsProceedWhileATidyPassWaitsOnTheVeto) {
  std::promise<void> asking;
  std::promise<void> inserted;
  auto inserted_future = inserted.get_future();
  std::atomic<int> asks{0};
  std::atomic<bool> inserted_during_veto{false};
  // The test moves this clock by hand, so entries expire only when it says so.
  std::atomic<std::int64_t> now_ns{std::chrono::nanoseconds(1h).count()};
  FIFOOptions<int> o;
  o.ttl = 1ns;
  // Far longer than the test, which leaves the passes to the explicit Tidy calls.
  o.tidy_interval = 24h;
  o.now = [&now_ns] { return Map::TimePoint(std::chrono::nanoseconds(now_ns.load())); };
  o.on_tidy = [&](const int&) {
    // The pass waits here for another thread's insert, which needs the
    // write lock: the pass must not be holding it.
    if (asks.fetch_add(1) == 0) {
      asking.set_value();
      // The wait is bounded: if the pass did hold the lock, this would time out and record false
      // instead of deadlocking.
      inserted_during_veto = inserted_future.wait_for(10s) == std::future_status::ready;
    }
    return true;
  };
  Map m(o);
  m.Set("old", 1);
  // "old" was stored at 1h with a TTL of 1ns, so at 1h and 1s it is due.
  now_ns += std::chrono::nanoseconds(1s).count();

  auto pass = std::async(std::launch::async, [&m] { m.Tidy(); });
  auto writer = std::async(std::launch::async, [&] {
    if (asking.get_future().wait_for(10s) != std::future_status::ready) return;
    m.Set("new", 2);
    inserted.set_value();
  });
  writer.get();
  pass.get();
  EXPECT_TRUE(inserted_during_veto) << "insert blocked by the tidy pass";

  // "new" was not in the pass's snapshot, so it waits for the next pass.
  EXPECT_EQ(m.KeysFIFO(), std::vector<std::string>{"new"});
  EXPECT_EQ(asks.load(), 1);
  now_ns += std::chrono::nanoseconds(1s).count();
  m.Tidy();
  EXPECT_EQ(m.Len(), 0u);
}

TEST(FIFOMapConcurrencyTest, WritersReadersAndTheTidyTaskKeepTheMapConsistent) {
  FIFOOptions<int> o;
  o.max_size = 200;
  o.ttl = 2ms;
  o.tidy_interval = 1ms;
  // Multiples of three are refused, so expired entries that must stay are mixed with ones that may
  // go.
  o.on_tidy = [](const int& v) { return v % 3 != 0; };
  Map m(o);

  constexpr int kThreads = 4;
  constexpr int kOps = 20'000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kOps; ++i) {
        // 7 and 500 share no factor, so a thread steps through all 500 keys before repeating. That
        // is more than max_size allows, and the threads meet on the same keys.
        const std::string key = std::to_string((i * 7 + t) % 500);
        switch (i % 8) {
          case 0: m.SetWithTTL(key, i, 1ms); break;
          case 1: m.Delete(key); break;
          case 2: (void)m.Get(key); break;
          case 3: m.ClearTTL(key); break;
          case 4: (void)m.PopOldest(); break;
          case 5: (void)m.KeysFIFO(); break;
          default: m.Set(key, i); break;
        }
      }
    });
  }
  // Passes of the caller's own next to the task's, and Clear under both.
  threads.emplace_back([&m] {
    for (int i = 0; i < 200; ++i) {
      m.Tidy();
      if (i % 50 == 0) m.Clear();
    }
  });
  // Destroying a jthread joins it, so the writers are done before the final pass.
  threads.clear();
  m.Tidy();
  // Comes before the check, since a background pass could remove entries between its reads.
  m.Close();
  ExpectConsistent(m);
}

TEST(FIFOMapConcurrencyTest, InsertVetoMayUseAnotherMap) {
  // Declared before jobs so that it outlives it: the callback of jobs refers to this map.
  Map payloads;
  FIFOOptions<int> o;
  o.max_size = 50;
  o.tidy_interval = 1ms;
  o.ttl = 1ms;
  o.on_tidy = [&payloads](const int& v) {
    payloads.Delete(std::to_string(v));
    return true;
  };
  Map jobs(o);

  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5'000; ++i) {
        // Unique across the threads: i = 2 and t = 1 give 7, which no other pair gives.
        // Subtracting 3 names the same thread's previous entry.
        const int id = i * 3 + t;
        payloads.Set(std::to_string(id), id);
        jobs.Set(std::to_string(id), id);
        (void)payloads.Get(std::to_string(id - 3));
      }
    });
  }
  threads.clear();
  jobs.Close();
  ExpectConsistent(jobs);
  ExpectConsistent(payloads);
  EXPECT_LE(jobs.Len(), 50u);
}

TEST(FIFOMapConcurrencyTest, CloseFromManyThreadsAndFromTheVeto) {
  for (int round = 0; round < 20; ++round) {
    // The callback has to be built before the map it closes. The pointer is set before the first
    // insert, and without entries there is nothing to ask about.
    Map* self = nullptr;
    std::atomic<bool> asked{false};
    FIFOOptions<int> o;
    o.ttl = 1ns;
    o.tidy_interval = 1ms;
    o.on_tidy = [&](const int&) {
      // Only the first call closes the map. Close runs inside a pass here, so it must not wait for
      // that same pass to finish.
      if (!asked.exchange(true)) self->Close();
      return true;
    };
    auto m = std::make_unique<Map>(o);
    self = m.get();
    for (int i = 0; i < 100; ++i) m->Set(std::to_string(i), i);
    std::vector<std::jthread> closers;
    for (int t = 0; t < 3; ++t) closers.emplace_back([&m] { m->Close(); });
    closers.clear();
    // Close ends the tidying, not the use of the map: inserts and lookups still work.
    m->Set("after", 1);
    EXPECT_TRUE(m->Has("after"));
    m.reset();
  }
}

}  // namespace
}  // namespace korvel::util
