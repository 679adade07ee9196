// Message bus costs: messages per second from a delivering thread (the
// client's I/O thread) through the relay to a reader, and heap bytes held
// per backlogged message while the reader does not read.
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "messaging/client_bus.h"
#include "unit/messaging/fake_message_client.h"

namespace korvel::messaging {
namespace {

using testing::FakeMessageClient;

constexpr char kTopic[] = "job/kvl/bench-agent";

// One batch of messages per iteration: delivered from one thread, read on
// another, timed from the first delivery to the last read.
void BM_BusRelay(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string payload(static_cast<std::size_t>(state.range(1)), 'p');
  FakeMessageClient client;
  auto bus = ClientBus::New(&client, {});
  if (!bus) {
    state.SkipWithError("no bus");
    return;
  }
  auto queue = (*bus)->Subscribe(kTopic);
  if (!queue) {
    state.SkipWithError("no subscription");
    return;
  }
  for (auto _ : state) {
    std::jthread reader([&queue, count] {
      for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize((*queue)->Receive());
    });
    for (std::size_t i = 0; i < count; ++i) client.Deliver(kTopic, payload);
    reader.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_BusRelay)->Args({100'000, 64})->Args({100'000, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap held by a backlog that nobody reads: bytes per message, payload
// included, next to the payload size.
void BM_BusBacklogMemory(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string payload(static_cast<std::size_t>(state.range(1)), 'p');
  double per_message = 0;
  for (auto _ : state) {
    FakeMessageClient client;
    auto bus = ClientBus::New(&client, {});
    auto queue = (*bus)->Subscribe(kTopic);
    std::size_t before = mallinfo2().uordblks;
    for (std::size_t i = 0; i < count; ++i) client.Deliver(kTopic, payload);
    // The relay moves everything to the reader's queue; wait for it.
    while ((*queue)->Size() < count) std::this_thread::yield();
    std::size_t after = mallinfo2().uordblks;
    per_message = static_cast<double>(after - before) / static_cast<double>(count);
    (*bus)->UnsubscribeAll();
  }
  state.counters["heap_bytes_per_message"] = per_message;
  state.counters["heap_mib_total"] = per_message * static_cast<double>(count) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BusBacklogMemory)
    ->Args({100'000, 64})
    ->Args({100'000, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::messaging

BENCHMARK_MAIN();
