// The job path in process: worker dispatch with a handler that does
// nothing (jobs through the subscriber's queue, the repository and the
// transition check to the handler's task), and the repository's tidy pass
// over 100,000 finished jobs that have all expired, with the veto and the
// payload removal of each, under glibc's default allocator settings and
// under those `korvel run` sets.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "jobs/agent_worker.h"
#include "jobs/job_repository.h"
#include "logging/testing.h"
#include "unit/jobs/jobs_test_util.h"

namespace korvel::jobs {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<logging::LoggerFactory> QuietFactory() {
  return std::make_shared<logging::testing::CapturingLoggerFactory>(logging::Level::kError);
}

std::unique_ptr<JobRepository> NewRepo(std::function<std::chrono::steady_clock::time_point()> now = {}) {
  config::JobRepoConfig config{.max_count = 0, .ttl = 1h, .tidy_interval = 24h};
  auto repo = JobRepository::New(
      &config, std::make_shared<testing::StaticURLResolver>(),
      [] { return std::make_shared<const domain::Identity>(); }, QuietFactory(),
      std::make_shared<testing::FakeHttpClient>(), std::move(now));
  return repo ? std::move(*repo) : nullptr;
}

class CountingHandler final : public domain::handler::JobHandler {
 public:
  std::vector<domain::device::StatusSignal> DeviceStatus() override { return {}; }
  void HandleJob(const domain::job::Job&) override {
    std::lock_guard lock(mu);
    ++handled;
    cv.notify_all();
  }
  Result<> Init(const std::filesystem::path&) override { return Ok(); }
  std::vector<domain::job::StatusSignal> JobStatus() override { return {}; }
  domain::job::Type JobType() const override { return domain::job::kTypeMarkingPrint; }
  void Start(const std::filesystem::path&, std::shared_ptr<domain::handler::StatusSignaler>,
             std::shared_ptr<domain::handler::PayloadResolver>, std::shared_ptr<domain::handler::JobResolver>,
             std::shared_ptr<const logging::LoggerFactory>) override {}
  void Stop() override {}

  std::mutex mu;
  std::condition_variable cv;
  std::int64_t handled = 0;
};

void BM_WorkerDispatch(benchmark::State& state) {
  const auto batch = state.range(0);
  std::int64_t total = 0;
  std::int64_t next_id = 0;
  std::shared_ptr<LocalJobRepository> repo = NewRepo();
  auto jobs = std::make_shared<testing::FakeJobSubscriber>();
  auto handler = std::make_shared<CountingHandler>();
  AgentWorker worker("/etc/korvel", jobs, std::make_shared<testing::FakePublisher<domain::job::StatusSignal>>(),
                     std::make_shared<testing::FakePublisher<domain::device::StatusSignal>>(), repo, QuietFactory());
  (void)worker.RegisterJobHandler(handler);
  (void)worker.Start();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) {
      (void)jobs->channel->Send(testing::MakeJob(fmt::format("{:08x}-4b1c-4d2e-9f30-{:012x}", next_id, next_id)));
      ++next_id;
    }
    total += batch;
    std::unique_lock lock(handler->mu);
    handler->cv.wait(lock, [&] { return handler->handled >= total; });
  }
  state.SetItemsProcessed(total);
  worker.Stop();
}
BENCHMARK(BM_WorkerDispatch)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepositoryTidyOfExpiredFinishedJobs(benchmark::State& state) {
  const auto n = state.range(0);
  // glibc's default: chunks of up to 128 bytes are kept in fast bins.
  constexpr int kDefaultMaxFast = 64 * static_cast<int>(sizeof(std::size_t)) / 4;
  const bool as_run = state.range(1) != 0;
  if (as_run) jobs::TuneAllocatorForService();
  std::atomic<std::chrono::steady_clock::rep> ticks{1};
  auto now = [&ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto repo = NewRepo(now);
    for (std::int64_t i = 0; i < n; ++i) {
      (void)repo->Upsert(testing::MakeJob(fmt::format("{:08x}-4b1c-4d2e-9f30-{:012x}", i, i), domain::job::kCompleted));
    }
    ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(2h).count();
    state.ResumeTiming();
    repo->Tidy();
    state.PauseTiming();
    if (repo->JobsFIFO().value()->Len() != 0) state.SkipWithError("jobs left after the tidy pass");
    repo.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  if (as_run) (void)mallopt(M_MXFAST, kDefaultMaxFast);
}
BENCHMARK(BM_RepositoryTidyOfExpiredFinishedJobs)
    ->ArgNames({"jobs", "as_run"})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace korvel::jobs

BENCHMARK_MAIN();
