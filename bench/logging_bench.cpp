// Logging throughput on one thread: JSON lines into a log file through the
// rotating writer, and the console text format into /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "logging/json_handler.h"
#include "logging/logger.h"
#include "logging/rotating_file_writer.h"
#include "logging/text_handler.h"
#include "logging/writer.h"

namespace korvel::logging {
namespace {

// Times the logger on four setups: JSON lines into a file in a fresh temporary directory, plain
// and coloured text into /dev/null, and a call below the handler's level. The first three run the
// same loop with the same record, so their figures can be compared. Their loggers and writers live
// in an inner scope that ends before the directory is removed or the descriptor closed.
std::filesystem::path TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-logbench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A typical record of the agent: a named logger and three attributes.
void LogTypical(const Logger& log, benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    // The sequence number grows with each record, starting at 1, so the lines are not all
    // identical.
    log.Info("Job status changed", String("job_id", "6f1c2a3e-4b1c-4d2e-9f30-0123456789ab"),
             String("status", "printing"), Int("sequence", ++i));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JsonToFile(benchmark::State& state) {
  const auto dir = TempDir();
  {
    auto writer = std::make_shared<RotatingFileWriter>(dir / "korvel.log", RotationOptions::FromMegabytes(10, 3, 0));
    const Logger log = Logger(NewJsonHandler(writer)).With({String("logger", "job_repo")});
    LogTypical(log, state);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JsonToFile);

void BM_TextToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    const Logger log = Logger(NewTextHandler(false, std::make_shared<FdWriter>(fd))).With({String("logger", "worker")});
    LogTypical(log, state);
  }
  ::close(fd);
}
BENCHMARK(BM_TextToDevNull);

void BM_ColouredTextToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    // This differs from the plain case only in the first argument, so the gap between the two
    // figures is the cost of colouring.
    const Logger log = Logger(NewTextHandler(true, std::make_shared<FdWriter>(fd))).With({String("logger", "worker")});
    LogTypical(log, state);
  }
  ::close(fd);
}
BENCHMARK(BM_ColouredTextToDevNull);

void BM_DisabledLevel(benchmark::State& state) {
  const Logger log = Logger(NewJsonHandler(std::make_shared<StringWriter>(), HandlerOptions{Level::kWarn, false}));
  // The attribute is built before the call can look at the level, so the figure includes that work
  // as well as the level check.
  for (auto _ : state) log.Debug("Not shown", Int("n", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledLevel);

}  // namespace
}  // namespace korvel::logging

BENCHMARK_MAIN();
