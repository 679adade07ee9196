// Printer exchanges against zel-printer-sim (in process, loopback TCP):
// print data throughput, the state query round trip, and the CPU time of
// ten printers polled at the default interval.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "logging/logger_factory.h"
#include "marking/zel_communicator.h"
#include "marking/zel_connector_lan.h"
#include "zel_printer_sim/printer_sim.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;

// Drives the printer communication code against a simulator on a loopback port picked by the
// system, at three scales: bulk data, one short query with its answer, and ten pollers over a time
// window. Each benchmark starts its own simulator on a store directory, runs its loop, stops the
// simulator and then deletes the directory. The communication code needs a logger factory to
// start, and gets one that hands out default-constructed loggers.
class QuietFactory final : public logging::LoggerFactory {
 public:
  std::vector<logging::LoggerConfig> Config() const override { return {}; }
  std::string LogDir() const override { return ""; }
  logging::Logger NewLeveledLogger(logging::Level) const override { return {}; }
  logging::Logger NewLogger() const override { return {}; }
  logging::Logger NewNamedLogger(std::string_view) const override { return {}; }
  void SetConfig(std::vector<logging::LoggerConfig>) override {}
};

// The process id keeps parallel runs apart. Benchmarks of one run get the same path in turn, and
// creating a directory that already exists does no harm.
std::filesystem::path StoreDir() {
  const auto dir = std::filesystem::temp_directory_path() / ("marking-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_PrintData10MB(benchmark::State& state) {
  const auto dir = StoreDir();
  auto sim = zel_sim::PrinterSim::Start("127.0.0.1:0", dir);
  if (!sim) return state.SkipWithError(sim.error().Text().c_str());
  QuietFactory factory;
  marking::ZelConnectorLan lan((*sim)->Address(), 5s, 3s);
  lan.Start(factory);
  const std::string data(10 * 1024 * 1024, 'x');
  // Counts the sends so far. The simulator's print count is cumulative, so the third iteration has
  // to wait for three prints, not for one.
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto result = lan.SendData({"", data, marking::kReadNone, 0});
    if (result.error_class != marking::kClassNone) return state.SkipWithError("send failed");
    // Until the simulator has the whole file: the figure is end to end.
    ++n;
    (*sim)->WaitFor([n](const zel_sim::Stats& s) { return s.prints >= n; }, 10s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  (*sim)->Stop();
  std::filesystem::remove_all(dir);
}
// Much of the work happens in the simulator and in socket waits, which the benchmark thread's CPU
// time would miss, so wall time is used.
BENCHMARK(BM_PrintData10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StateQueryRoundTrip(benchmark::State& state) {
  const auto dir = StoreDir();
  auto sim = zel_sim::PrinterSim::Start("127.0.0.1:0", dir);
  if (!sim) return state.SkipWithError(sim.error().Text().c_str());
  QuietFactory factory;
  marking::ZelConnectorLan lan((*sim)->Address(), 5s, 3s);
  lan.Start(factory);
  for (auto _ : state) {
    // The query is two bytes, ESC and the letter s; the escape ends there because s is not a hex
    // digit. The answer is read as exactly 9 bytes.
    const auto result = lan.SendData({"STATUS", "\x1bs", marking::kReadExact, 9});
    if (result.error_class != marking::kClassNone) return state.SkipWithError("query failed");
  }
  (*sim)->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateQueryRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// CPU of ten communicators polling at 1 s, as a share of one core. The
// simulator runs in the same process; its own share is included, so the
// figure is an upper bound. MARKING_BENCH_POLL_SECONDS sets the window
// (default 60).
void BM_TenPrintersPolled(benchmark::State& state) {
  const char* env = std::getenv("MARKING_BENCH_POLL_SECONDS");
  // The window is in whole seconds; atoi turns text that is not a number into 0.
  const auto window = std::chrono::seconds(env != nullptr ? std::atoi(env) : 60);
  const auto dir = StoreDir();
  auto sim = zel_sim::PrinterSim::Start("127.0.0.1:0", dir);
  if (!sim) return state.SkipWithError(sim.error().Text().c_str());
  QuietFactory factory;
  for (auto _ : state) {
    std::vector<std::unique_ptr<marking::ZelCommunicator>> comms;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // Both clocks start before the communicators exist, so the cost of starting and connecting
    // them is part of the share.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      marking::ZelCommunicatorOptions options;
      options.config = marking::OutputDeviceConfig{
          .name = "P" + std::to_string(i), .device_type = "ZEL K1", .host_name = (*sim)->Address()};
      options.common_polling_interval = 1s;
      comms.push_back(std::make_unique<marking::ZelCommunicator>(std::move(options)));
      comms.back()->Start(factory);
    }
    std::this_thread::sleep_for(window);
    // Destroying the communicators before the second reading puts their shutdown into the CPU sum
    // too; the wall time is also taken after it.
    comms.clear();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Joins the two parts of a timeval: 2 s and 500,000 µs become 2.5.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu =
        seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With 0.6 s of CPU over a 60 s window this gives 1.0, meaning one percent of one core.
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    // Shows that polling really took place: at one status query per poll, ten printers at 1 s make
    // about 600 in a minute.
    state.counters["queries"] = static_cast<double>((*sim)->GetStats().status_queries);
  }
  (*sim)->Stop();
  std::filesystem::remove_all(dir);
}
// One iteration is one whole window. Without the fixed count the library could repeat a short
// window to reach its minimum run time.
BENCHMARK(BM_TenPrintersPolled)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
