// FIFOMap costs: single-thread Set/Get/Delete rate, one tidy pass over
// 100,000 entries, and heap bytes per entry.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/fifo_map.h"

namespace korvel::util {
namespace {

using namespace std::chrono_literals;
using Map = FIFOMap<std::string, std::int64_t>;

// Job identifiers are UUIDs (36 characters); short keys fit the string's
// inline buffer and show the map's own cost.
std::vector<std::string> MakeKeys(std::size_t n, std::size_t length) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The parts add up to 8+4+4+4+12 digits and four dashes, 36 characters. The multiplier
    // scatters the leading digits, so key 1 starts with 9e3779b1, and they stay distinct for the
    // counts used here.
    std::string k = fmt::format("{:08x}-4b1c-4d2e-9f30-{:012x}", i * 2654435761u % 0xffffffffu, i);
    // A length of 8 keeps only the scattered prefix, which must therefore be unique by itself; 36
    // leaves the key whole.
    k.resize(length, 'x');
    keys.push_back(std::move(k));
  }
  return keys;
}

// As the job repository configures its maps: bounded, expiring, with a
// veto, and a tidy task that does not tick during the measurement.
FIFOOptions<std::int64_t> RepositoryOptions() {
  FIFOOptions<std::int64_t> o;
  // Far above the entry counts used here, so the size limit never evicts anything.
  o.max_size = 10'000'000;
  o.ttl = 1h;
  o.tidy_interval = 24h;
  // Values stored here are never negative, so the callback is called but does not hold back a
  // removal.
  o.on_tidy = [](const std::int64_t& v) { return v >= 0; };
  return o;
}

void BM_SetGetDelete(benchmark::State& state) {
  const auto key_length = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kResident = 10'000;
  constexpr std::size_t kChurn = 4'096;
  const auto resident = MakeKeys(kResident, key_length);
  // Builds 14,096 keys and drops the first 10,000, which equal the resident ones, so the churn
  // never touches a resident entry.
  auto churn = MakeKeys(kResident + kChurn, key_length);
  churn.erase(churn.begin(), churn.begin() + kResident);

  Map m(RepositoryOptions());
  for (std::size_t i = 0; i < resident.size(); ++i) m.Set(resident[i], static_cast<std::int64_t>(i));
  std::size_t i = 0;
  for (auto _ : state) {
    // Each key is set, read and deleted within one iteration, so the map returns to 10,000 entries
    // every time.
    const std::string& k = churn[i++ % kChurn];
    m.Set(k, 1);
    benchmark::DoNotOptimize(m.Get(k));
    benchmark::DoNotOptimize(m.Delete(k));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_SetGetDelete)->ArgName("key_len")->Arg(8)->Arg(36);

void BM_TidyPass100k(benchmark::State& state) {
  const bool all_expire = state.range(0) != 0;
  constexpr std::size_t kEntries = 100'000;
  const auto keys = MakeKeys(kEntries, 36);
  // The map reads this shared time point as its clock, so entries age by assignment rather than by
  // waiting.
  auto now = std::make_shared<Map::TimePoint>(Map::Clock::now());
  auto options = RepositoryOptions();
  options.now = [now] { return *now; };
  Map m(options);
  for (auto _ : state) {
    state.PauseTiming();
    // Refills on the first iteration and after a pass that removed everything. The clock then
    // moves 2 hours, past the 1 hour ttl, or just 1 minute, well within it.
    if (m.Len() != kEntries) {
      for (std::size_t i = 0; i < kEntries; ++i) m.Set(keys[i], static_cast<std::int64_t>(i));
    }
    *now = *now + (all_expire ? 2h : 1min);
    state.ResumeTiming();
    m.Tidy();
    if (all_expire && m.Len() != 0) state.SkipWithError("entries were not removed");
    // Without these untimed reads the one-minute steps would add up, and after about 60 passes the
    // entries would reach the ttl.
    if (!all_expire) {
      state.PauseTiming();
      for (const auto& k : keys) benchmark::DoNotOptimize(m.Get(k));  // keep them fresh
      state.ResumeTiming();
    }
  }
  state.SetLabel(all_expire ? "every entry expires" : "nothing expires");
}
BENCHMARK(BM_TidyPass100k)->ArgName("expire")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemoryPerEntry(benchmark::State& state) {
  const auto key_length = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kEntries = 100'000;
  const auto keys = MakeKeys(kEntries, key_length);
  double bytes_per_entry = 0;
  for (auto _ : state) {
    // Taken after the keys are built, so the difference covers the map and its own copies but not
    // the source vector.
    const auto before = ::mallinfo2().uordblks;
    {
      Map m(RepositoryOptions());
      for (std::size_t i = 0; i < kEntries; ++i) m.Set(keys[i], static_cast<std::int64_t>(i));
      // Read while the map is still alive; the block then destroys it, so the next iteration
      // starts without its entries.
      const auto after = ::mallinfo2().uordblks;
      bytes_per_entry = static_cast<double>(after - before) / kEntries;
    }
  }
  state.counters["bytes_per_entry"] = bytes_per_entry;
  state.SetLabel("std::string key, int64 value, heap bytes incl. key storage");
}
BENCHMARK(BM_MemoryPerEntry)->ArgName("key_len")->Arg(8)->Arg(36)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::util

BENCHMARK_MAIN();
