// Builds loggers from the logger configuration: one output per configured
// entry, named loggers with per-name level overrides. The factory holds only
// its configuration; loggers it made keep their outputs when the
// configuration changes. All methods are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "logging/logger.h"
#include "logging/logger_config.h"

namespace korvel::logging {

// The log directory when KORVEL_LOG_DIR does not name another.
inline constexpr std::string_view kLogDir = "/var/log/korvel";

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  // The configured list, or DefaultConfig() while it is empty.
  virtual std::vector<LoggerConfig> Config() const = 0;
  virtual std::string LogDir() const = 0;
  // Every output forced to level.
  virtual Logger NewLeveledLogger(Level level) const = 0;
  // Every output at its own level.
  virtual Logger NewLogger() const = 0;
  // The logger of one component: the name is snake-cased, each output takes
  // the level of its override for that name if any, and every record
  // carries the attribute logger=<name>.
  virtual Logger NewNamedLogger(std::string_view name) const = 0;
  virtual void SetConfig(std::vector<LoggerConfig> config) = 0;
};

struct LoggerFactoryOptions {
  // Empty: KORVEL_LOG_DIR when set and not empty, else kLogDir.
  std::string log_dir;
  // Whether the console may be coloured at all; null means the process's
  // colour rule (terminal, NO_COLOR, TERM). Colour needs this and the
  // entry's colorize.
  std::function<bool()> color_enabled;
};

class LoggerFactoryAdapter final : public LoggerFactory {
 public:
  LoggerFactoryAdapter();
  explicit LoggerFactoryAdapter(LoggerFactoryOptions options);

  std::vector<LoggerConfig> Config() const override;
  std::string LogDir() const override { return log_dir_; }
  Logger NewLeveledLogger(Level level) const override;
  Logger NewLogger() const override;
  Logger NewNamedLogger(std::string_view name) const override;
  void SetConfig(std::vector<LoggerConfig> config) override;

  // The JSON array of Config() entries (see ToJson in logger_config.h).
  std::string ToJsonText() const;

  // The output of one configured entry at the given level. A file output's
  // directory is created (0700) here; if that fails the process ends.
  std::shared_ptr<Handler> CreateLogHandler(const LoggerConfig& entry, Level level) const;

 private:
  std::string log_dir_;
  std::function<bool()> color_enabled_;
  mutable Mutex mu_;
  std::vector<LoggerConfig> config_ KORVEL_GUARDED_BY(mu_);
};

// Snake case of a logger name: "identity-admin" -> "identity_admin",
// "LavoPayloadJobHandler" -> "lavo_payload_job_handler", "HTTPServer" ->
// "http_server". Surrounding white space is removed; each run of "-", "_"
// and blanks becomes one "_".
std::string SnakeCase(std::string_view name);

// "failed to create log directory \"<dir>\" for log file \"<file>\": <error>"
std::string LogDirectoryFailureMessage(std::string_view dir, std::string_view file, std::string_view error);
// Prints that message on standard error and ends the process with status 1:
// the agent must not run without the logs it was configured to keep.
[[noreturn]] void ExitOnLogDirectoryFailure(std::string_view dir, std::string_view file, std::string_view error);

}  // namespace korvel::logging
