// Loading and mapping a typical agent configuration: read the file, parse
// it, decode the sections, apply the defaults and reconfigure the loggers
// (target: at most 1 ms per load).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config_file.h"
#include "config/local_file_config_store.h"
#include "config/tree.h"
#include "logging/logger_factory.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// A configuration as `init` writes it, with the default loggers and a
// subject, plus one section of another tool.
const char* const kTypicalYaml = R"(job_repository:
  max_count: 0
  ttl: 1h0m0s
  tidy_interval: 5m0s
korvel:
  subject: 6f1c2a3e-5b7d-4c8e-9f00-1a2b3c4d5e6f
  admin_subject: 0a9b8c7d-6e5f-4a3b-2c1d-0e9f8a7b6c5d
  max_reconnect_delay: 5m0s
  central_address: central.korvel.io
  central_protocol: https
  central_message_protocol: wss
loggers:
  - output: stdout
    format: text
    level: INFO
    add_source: false
    colorize: true
    named_loggers:
      - name: mqtt
        level: WARN
  - output: korvel.error.log
    format: json
    level: WARN
    add_source: true
    colorize: false
    max_size_mb: 10
    max_backups: 20
    max_age_days: 356
    named_loggers:
      - name: mqtt
        level: WARN
  - output: korvel.log
    format: json
    level: INFO
    add_source: false
    colorize: false
    max_size_mb: 10
    max_backups: 20
    max_age_days: 356
    named_loggers:
      - name: mqtt
        level: WARN
updater:
  channel: stable
)";

struct Setup {
  fs::path root;
  std::shared_ptr<logging::LoggerFactoryAdapter> factory;

  Setup() {
    char pattern[] = "/tmp/korvel-config-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    ::setenv("KORVEL_CONFIG_DIR", (root / "etc").c_str(), 1);
    factory = std::make_shared<logging::LoggerFactoryAdapter>(
        logging::LoggerFactoryOptions{.log_dir = (root / "log").string(), .color_enabled = [] { return false; }});
    fs::create_directories(root / "etc");
    std::ofstream(root / "etc" / "korvel.yaml") << kTypicalYaml;
    // The same content in the other formats, as the store writes them.
    for (const char* name : {"korvel.json", "korvel.toml"}) {
      auto store = config::NewLocalFileConfigStore("korvel.yaml", factory);
      auto loaded = (*store)->Load();
      auto copy = config::NewLocalFileConfigStore(name, factory);
      if (!loaded || !copy || !(*copy)->Init()) std::abort();
      auto mapped = (*copy)->Config();
      (*mapped)->korvel = (*loaded)->korvel;
      if (!(*copy)->Save()) std::abort();
    }
  }
  ~Setup() { fs::remove_all(root); }
};

void LoadConfig(benchmark::State& state, const char* name) {
  Setup setup;
  for (auto _ : state) {
    auto store = config::NewLocalFileConfigStore(name, setup.factory);
    auto loaded = (*store)->Load();
    if (!loaded) {
      state.SkipWithError(loaded.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->get());
  }
}
BENCHMARK_CAPTURE(LoadConfig, yaml, "korvel.yaml")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoadConfig, json, "korvel.json")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoadConfig, toml, "korvel.toml")->Unit(benchmark::kMicrosecond);

// Parsing and decoding alone, without the file and the loggers.
void ParseAndDecodeYaml(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = config::ParseTree(kTypicalYaml, "yaml", "korvel.yaml");
    auto file = config::DecodeFileAppConfig(*tree);
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(ParseAndDecodeYaml)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
