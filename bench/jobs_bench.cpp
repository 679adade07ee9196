// The job path in process: the memory a large payload costs on its way in
// (fetched over loopback with the libcurl client and decoded, or decoded
// alone), worker dispatch with a handler that does nothing (jobs through
// the subscriber's queue, the repository and the transition check to the
// handler's task), and the repository's tidy pass over 100,000 finished
// jobs that have all expired, with the veto and the payload removal of
// each, under glibc's default allocator settings and under those `korvel
// run` sets.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/base64.h"
#include "jobs/agent_worker.h"
#include "jobs/job_repository.h"
#include "logging/testing.h"
#include "net/curl_http_client.h"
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

// Peak memory is read from the kernel's high-water mark of the resident
// set, which clear_refs resets to the current size: a figure of the step
// measured, not of what the process did before.
long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The resident size now, after handing freed heap memory back, with the
// high-water mark reset to it; -1 when the kernel does not allow the reset.
long ResetPeakKiB() {
  (void)malloc_trim(0);
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) return -1;
  const bool reset = std::fputs("5", clear) >= 0;
  if (std::fclose(clear) != 0 || !reset) return -1;
  return StatusKiB("VmRSS");
}

// The payload document for content of the given size, produced piece by
// piece (so that the server adds nothing to the measured process's peak):
// what Central sends.
class PayloadDocument {
 public:
  explicit PayloadDocument(std::size_t content_bytes) : content_bytes_(content_bytes) {}

  std::size_t Size() const { return kPrefix.size() + (content_bytes_ + 2) / 3 * 4 + kSuffix.size(); }

  // Calls sink with consecutive pieces of the document.
  template <typename Sink>
  void Write(Sink&& sink) const {
    sink(kPrefix);
    // A multiple of three, so that only the last piece may carry padding.
    constexpr std::size_t kPiece = 3 * 16384;
    std::string raw;
    for (std::size_t at = 0; at < content_bytes_; at += kPiece) {
      raw.resize(std::min(kPiece, content_bytes_ - at));
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((at + i) * 2654435761u >> 13);
      sink(EncodeBase64(raw));
    }
    sink(kSuffix);
  }

  std::string Text() const {
    std::string text;
    text.reserve(Size());
    Write([&text](std::string_view piece) { text.append(piece); });
    return text;
  }

 private:
  static constexpr std::string_view kPrefix = R"({"content":")";
  static constexpr std::string_view kSuffix = R"(","content_type":"application/octet-stream","file_name":"big.bin"})";
  std::size_t content_bytes_;
};

// Central's payload endpoint on a loopback port: every request is answered
// with the document, with its length, on a connection of its own.
class PayloadServer {
 public:
  explicit PayloadServer(const PayloadDocument& document) : document_(document) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~PayloadServer() {
    thread_ = {};
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  PayloadServer(const PayloadServer&) = delete;
  PayloadServer& operator=(const PayloadServer&) = delete;

  int Port() const { return port_; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listen_fd_, POLLIN, 0};
      // The poll's period is only how soon the bench's end is noticed.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Answer(fd);
      ::close(fd);
    }
  }

  void Answer(int fd) const {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    bool open = true;
    auto send = [fd, &open](std::string_view piece) {
      while (open && !piece.empty()) {
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) open = false;
        if (n > 0) piece.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    send(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n",
                    document_.Size()));
    document_.Write(send);
  }

  const PayloadDocument& document_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

class LoopbackURLResolver final : public PayloadURLResolver {
 public:
  explicit LoopbackURLResolver(int port) : port_(port) {}
  Result<std::string> URLWithID(std::string_view id) const override {
    return fmt::format("http://127.0.0.1:{}/api/jobs/{}/payload", port_, id);
  }

 private:
  int port_;
};

void ReportPeak(benchmark::State& state, long peak_kib, std::size_t content_bytes) {
  const double peak_bytes = static_cast<double>(peak_kib) * 1024;
  state.counters["peak_MiB"] = peak_bytes / (1 << 20);
  state.counters["peak_per_content"] = peak_bytes / static_cast<double>(content_bytes);
}

// One payload of the given size in MiB fetched by the repository from a
// loopback Central, as a handler asks for it: the peak above what the
// process held before, next to the content's size.
void BM_PayloadFetchPeakMemory(benchmark::State& state) {
  const auto content_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const PayloadDocument document(content_bytes);
  PayloadServer server(document);
  if (server.Port() == 0) return state.SkipWithError("no loopback port");
  config::JobRepoConfig config{.max_count = 0, .ttl = 1h, .tidy_interval = 24h};
  auto repo = JobRepository::New(
      &config, std::make_shared<LoopbackURLResolver>(server.Port()),
      [] {
        auto identity = std::make_shared<domain::Identity>();
        identity->token_string = "bench";
        return identity;
      },
      QuietFactory(), std::make_shared<net::CurlHttpClient>());
  if (!repo) return state.SkipWithError(repo.error().Text().c_str());
  int n = 0;
  // Returns the peak of one fetch in KiB, or -1 after reporting a failure.
  auto fetch = [&]() -> long {
    const std::string id = fmt::format("{:08x}-4b1c-4d2e-9f30-{:012x}", n, n);
    ++n;
    (void)(*repo)->Upsert(testing::MakeJob(id));
    const long before = ResetPeakKiB();
    if (before < 0) {
      state.SkipWithError("the peak of the resident set cannot be reset");
      return -1;
    }
    auto payload = (*repo)->Payload(id);
    const long peak = StatusKiB("VmHWM") - before;
    if (!payload || !*payload || (*payload)->content.size() != content_bytes) {
      state.SkipWithError(payload ? "no payload" : payload.error().Text().c_str());
      return -1;
    }
    (void)(*repo)->Delete(id);
    return peak;
  };
  // The first request loads libcurl and its libraries, which the agent
  // has done long before its first job.
  if (fetch() < 0) return;
  long peak_kib = 0;
  for (auto _ : state) {
    const long peak = fetch();
    if (peak < 0) return;
    peak_kib = std::max(peak_kib, peak);
  }
  ReportPeak(state, peak_kib, content_bytes);
}

// The same document decoded from memory: the decoder's share of the peak.
void BM_PayloadDecodePeakMemory(benchmark::State& state) {
  const auto content_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  long peak_kib = 0;
  for (auto _ : state) {
    std::string text = PayloadDocument(content_bytes).Text();
    const long before = ResetPeakKiB();
    if (before < 0) return state.SkipWithError("the peak of the resident set cannot be reset");
    auto payload = DecodePayloadDocument(text);
    peak_kib = std::max(peak_kib, StatusKiB("VmHWM") - before);
    if (!payload || payload->content.size() != content_bytes) return state.SkipWithError("not decoded");
  }
  ReportPeak(state, peak_kib, content_bytes);
}

// First, while the heap holds nothing the later benchmarks leave behind.
BENCHMARK(BM_PayloadFetchPeakMemory)->ArgName("content_MiB")->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PayloadDecodePeakMemory)->ArgName("content_MiB")->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);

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
