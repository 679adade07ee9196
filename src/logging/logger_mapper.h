// Maps the `loggers` section of the agent configuration file (entries with
// levels as text) to and from the logger configuration. The configuration
// store reads YAML, JSON or TOML into LoggerEntry records. Plain values;
// thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "logging/logger_config.h"

namespace korvel::logging {

struct NamedLoggerEntry {
  std::string name;
  std::string level;

  friend bool operator==(const NamedLoggerEntry&, const NamedLoggerEntry&) = default;
};

// One item of the file's `loggers` list. Keys on disk: output, format,
// level, add_source, colorize, max_size_mb, max_backups, max_age_days (the
// three omitted when 0), named_loggers.
struct LoggerEntry {
  std::string output;
  std::string format;
  std::string level;
  bool add_source = false;
  bool colorize = false;
  int max_size_mb = 0;
  int max_backups = 0;
  int max_age_days = 0;
  std::vector<NamedLoggerEntry> named_loggers;

  friend bool operator==(const LoggerEntry&, const LoggerEntry&) = default;
};

// "debug", "info", "warn"/"warning", "error" in any case; anything else
// (empty text, "INFO+2", "verbose") gives fallback.
Level ParseLevel(std::string_view text, Level fallback);

class LoggerMapper {
 public:
  // Usually LocalDefaultLoggers() and LocalDefaultNamedLoggers().
  LoggerMapper(std::vector<LoggerConfig> default_loggers, std::vector<NamedLogger> default_named_loggers);

  // The configuration for the file's entries; the defaults when there are
  // none. Missing values come from the default console logger, whose
  // add_source and colorize also cannot be switched off from the file.
  Result<std::vector<LoggerConfig>> FromFile(const std::vector<LoggerEntry>& entries) const;
  std::vector<LoggerEntry> ToFile(const std::vector<LoggerConfig>& configs) const;

 private:
  std::vector<LoggerConfig> default_loggers_;
  std::vector<NamedLogger> default_named_loggers_;
};

// The on-disk key layout as JSON, for stores that keep the file as JSON
// (or convert to it).
nlohmann::ordered_json ToJson(const LoggerEntry& entry);
// Missing keys keep their zero values; a key of the wrong type is an error.
Result<LoggerEntry> LoggerEntryFromJson(const nlohmann::json& json);

}  // namespace korvel::logging
