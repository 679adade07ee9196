// Job intake cost: decoding a job as Central publishes it and validating it,
// the work done for every job message the agent receives.
#include <string>

#include <benchmark/benchmark.h>

#include "domain/job.h"
#include "domain/job_json.h"

namespace korvel::domain {
namespace {

// The two times use different RFC 3339 forms, so parsing covers nanoseconds in UTC as well as a
// short fraction with an offset. 14:30:01.5+02:00 is 12:30:01.5 UTC, about 1.4 seconds after the
// creation time.
const std::string kJobWithTag =
    R"({"id":"6f1c2a9e-3b7d-4c1e-9a52-0d8e4f7b6c31","name":"Pallet labels line 3",)"
    R"("app":"configurator","controller":"ops@example.com","status":"pending",)"
    R"("type":"marking-print","device":"zel-printer-01","language_tag":"de-DE","korvel":"korvel-line-3",)"
    R"("created_at":"2024-05-01T12:30:00.123456789Z","modified_at":"2024-05-01T14:30:01.5+02:00"})";

// Identical to kJobWithTag except for the missing language_tag, so the difference between the two
// runs is the cost of that field.
const std::string kJobWithoutTag =
    R"({"id":"6f1c2a9e-3b7d-4c1e-9a52-0d8e4f7b6c31","name":"Pallet labels line 3",)"
    R"("app":"configurator","controller":"ops@example.com","status":"pending",)"
    R"("type":"marking-print","device":"zel-printer-01","korvel":"korvel-line-3",)"
    R"("created_at":"2024-05-01T12:30:00.123456789Z","modified_at":"2024-05-01T14:30:01.5+02:00"})";

// Both steps are checked in every iteration, because a rejected job would leave early and make the
// figure look too good.
void DecodeAndValidate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto job = job::UnmarshalJob(text);
    if (!job) {
      state.SkipWithError(job.error().Text().c_str());
      break;
    }
    auto valid = job::IsValidJob(*job);
    if (!valid) {
      state.SkipWithError(valid.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(job);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the JSON text's length per iteration, which adds a bytes-per-second figure to the job
  // rate.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_JobDecodeAndValidate(benchmark::State& state) { DecodeAndValidate(state, kJobWithTag); }
void BM_JobDecodeAndValidateNoLanguageTag(benchmark::State& state) { DecodeAndValidate(state, kJobWithoutTag); }

// Leaves out validation; the gap to BM_JobDecodeAndValidate shows what validation adds.
void BM_JobDecodeOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(job::UnmarshalJob(kJobWithTag));
  state.SetItemsProcessed(state.iterations());
}

void BM_IsValidJobOnly(benchmark::State& state) {
  // Decoded once before the loop, so only validation is timed.
  auto job = job::UnmarshalJob(kJobWithTag).value();
  for (auto _ : state) benchmark::DoNotOptimize(job::IsValidJob(job));
  state.SetItemsProcessed(state.iterations());
}

void BM_JobEncode(benchmark::State& state) {
  // Decoding happens before the loop and stays out of the encoding time.
  auto job = job::UnmarshalJob(kJobWithTag).value();
  for (auto _ : state) benchmark::DoNotOptimize(job::MarshalJob(job));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JobDecodeAndValidate);
BENCHMARK(BM_JobDecodeAndValidateNoLanguageTag);
BENCHMARK(BM_JobDecodeOnly);
BENCHMARK(BM_IsValidJobOnly);
BENCHMARK(BM_JobEncode);

}  // namespace
}  // namespace korvel::domain

BENCHMARK_MAIN();
