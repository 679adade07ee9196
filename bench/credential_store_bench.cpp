// Secret Service round trips of the credential backend: each operation on
// its own, and the sequence of a command that starts cold (probe write,
// probe delete, one read). Needs a session bus with an unlocked keyring:
// run it through bench/credential_store.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "identity/secret_service_store.h"

namespace {

using korvel::identity::SecretServiceStore;

constexpr const char* kService = "__korvel_bench_service__";

void BM_Get(benchmark::State& state) {
  SecretServiceStore store;
  if (!store.Set(kService, "reader", "token")) {
    state.SkipWithError("no usable secret service");
    return;
  }
  for (auto _ : state) {
    auto secret = store.Get(kService, "reader");
    if (!secret) state.SkipWithError(secret.error().Text().c_str());
    benchmark::DoNotOptimize(secret);
  }
  (void)store.Delete(kService, "reader");
}
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SetThenDelete(benchmark::State& state) {
  SecretServiceStore store;
  int n = 0;
  for (auto _ : state) {
    const std::string key = "probe" + std::to_string(n++);
    if (!store.Set(kService, key, "value") || !store.Delete(kService, key)) {
      state.SkipWithError("set or delete failed");
      break;
    }
  }
}
BENCHMARK(BM_SetThenDelete)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a command does with a new store: the probe's write and delete, then
// one read. The process's connection and session stay open between
// iterations, so this is the store's share of a cold start.
void BM_NewStoreProbeThenGet(benchmark::State& state) {
  if (!SecretServiceStore().Set(kService, "reader", "token")) {
    state.SkipWithError("no usable secret service");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    SecretServiceStore store;
    const std::string key = "probe" + std::to_string(n++);
    if (!store.Set(kService, key, "value") || !store.Delete(kService, key) || !store.Get(kService, "reader")) {
      state.SkipWithError("probe or read failed");
      break;
    }
  }
  (void)SecretServiceStore().Delete(kService, "reader");
}
BENCHMARK(BM_NewStoreProbeThenGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
