// The logger configuration: one LoggerConfig per output (console or file)
// with per-name level overrides, and the built-in defaults. Plain values.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "logging/logger.h"

namespace korvel::logging {

// A level override for the logger of one component.
struct NamedLogger {
  std::string name;
  Level level = Level::kInfo;

  friend bool operator==(const NamedLogger&, const NamedLogger&) = default;
};

// One output. Output "stdout" is the console; anything else is a file path
// relative to the log directory.
struct LoggerConfig {
  Level level = Level::kInfo;
  std::string format;  // "text" or "json"
  std::string output;
  bool add_source = false;
  bool colorize = false;
  int max_size_mb = 0;
  int max_backups = 0;
  int max_age_days = 0;
  std::vector<NamedLogger> named_loggers;

  friend bool operator==(const LoggerConfig&, const LoggerConfig&) = default;
};

// The console at INFO, text, coloured.
LoggerConfig StdOutLogger();
// The agent's defaults: the console, "korvel.error.log" (WARN, with source)
// and "korvel.log" (INFO), both JSON, 10 MB, 20 backups, 356 days.
std::vector<LoggerConfig> LocalDefaultLoggers();
// The MQTT library's own logger only from WARN.
std::vector<NamedLogger> LocalDefaultNamedLoggers();
// What a factory uses while it has no configuration: StdOutLogger alone.
std::vector<LoggerConfig> DefaultConfig();

// The JSON form: keys "level" (text), "format", "output", "add_source",
// "colorize", "max_size_mb", "max_backups", "max_age_days", "loggers"
// (a list of {"name", "level"}), in this order.
nlohmann::ordered_json ToJson(const LoggerConfig& config);
nlohmann::ordered_json ToJson(const std::vector<LoggerConfig>& configs);

}  // namespace korvel::logging
