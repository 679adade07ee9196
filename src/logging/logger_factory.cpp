/*
 * Creates loggers from a list of output entries. Each New... method takes a copy of the
 * configuration through Config(), has CreateLogHandler build one handler per entry at the level it
 * chose, and joins the handlers into a single Logger. The mutex guards only config_ and is
 * released before any directory or file work starts. The log directory and the colour rule are set
 * in the constructor and not changed afterwards, so they are read without the lock.
 */
#include "logging/logger_factory.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/colour.h"
#include "logging/encode.h"
#include "logging/json_handler.h"
#include "logging/multi_handler.h"
#include "logging/rotating_file_writer.h"
#include "logging/text_handler.h"

namespace korvel::logging {
namespace {

std::string LogDirFromEnvironment() {
  const char* dir = std::getenv("KORVEL_LOG_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return std::string(kLogDir);
}

// dir joined with a relative output the way paths are joined everywhere in
// the agent: an output starting with "/" still lands below dir.
std::filesystem::path JoinLogPath(const std::string& dir, const std::string& output) {
  // The parts are joined as text because the path operator / would discard dir for an absolute
  // output. "/var/log/korvel" with "/a.log" becomes "/var/log/korvel//a.log", which normalises to
  // "/var/log/korvel/a.log".
  return std::filesystem::path(dir + "/" + output).lexically_normal();
}

bool IsSeparator(char c) { return c == '-' || c == '_' || c == ' '; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Works byte by byte and changes only ASCII capitals; other bytes, digits included, are copied.
// NewNamedLogger compares names in this form, so a change here alters which overrides match.
std::string SnakeCase(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsSeparator(c)) {
      // Only the first separator of a run writes "_", so "a--b" gives "a_b".
      if (i == 0 || !IsSeparator(name[i - 1])) out += '_';
      continue;
    }
    if (IsUpper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && IsLower(name[i + 1]);
      // A word starts at a capital after a small letter, or at the last capital of a run when a
      // small letter follows. In "HTTPServer" the S follows P and precedes e, giving
      // "http_server". A digit before the capital makes no boundary: "Mqtt5Client" gives
      // "mqtt5client".
      const bool boundary = IsLower(prev) || (IsUpper(prev) && next_lower);
      if (boundary && !out.empty() && out.back() != '_') out += '_';
    }
    out += IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string LogDirectoryFailureMessage(std::string_view dir, std::string_view file, std::string_view error) {
  return fmt::format("failed to create log directory {} for log file {}: {}", encode::Quote(dir), encode::Quote(file),
                     error);
}

void ExitOnLogDirectoryFailure(std::string_view dir, std::string_view file, std::string_view error) {
  const std::string text = LogDirectoryFailureMessage(dir, file, error) + "\n";
  // std::_Exit need not flush stdio buffers, so pending console output is pushed out first and the
  // message after it.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // Other threads may still be running: skip static destructors.
  std::_Exit(1);
}

LoggerFactoryAdapter::LoggerFactoryAdapter() : LoggerFactoryAdapter(LoggerFactoryOptions{}) {}

// A null color_enabled is replaced here, so CreateLogHandler can call color_enabled_ without
// checking it.
LoggerFactoryAdapter::LoggerFactoryAdapter(LoggerFactoryOptions options)
    : log_dir_(options.log_dir.empty() ? LogDirFromEnvironment() : std::move(options.log_dir)),
      color_enabled_(options.color_enabled ? std::move(options.color_enabled)
                                           : std::function<bool()>(&korvel::IsColorEnabled)) {}

std::vector<LoggerConfig> LoggerFactoryAdapter::Config() const {
  MutexLock lock(mu_);
  // The defaults are computed on each read and not stored, so setting an empty list brings them
  // back.
  if (config_.empty()) return DefaultConfig();
  return config_;
}

void LoggerFactoryAdapter::SetConfig(std::vector<LoggerConfig> config) {
  MutexLock lock(mu_);
  config_ = std::move(config);
}

std::string LoggerFactoryAdapter::ToJsonText() const { return ToJson(Config()).dump(); }

std::shared_ptr<Handler> LoggerFactoryAdapter::CreateLogHandler(const LoggerConfig& entry, Level level) const {
  const std::string output = entry.output.empty() ? "stdout" : entry.output;
  std::string format = entry.format;
  if (format != "text" && format != "json") {
    // Goes to the process default logger, as the one being built does not exist yet. An empty
    // format also lands here and is then replaced by text for the console or JSON for a file.
    Default().Warn("Invalid format, using default", String("givenFormat", format));
    format = output == "stdout" ? "text" : "json";
  }
  const HandlerOptions options{level, entry.add_source};
  if (output == "stdout") {
    if (format == "json") return NewJsonHandler(StdoutWriter(), options);
    // color_enabled_ is asked only when the entry wants colour. File output below passes false
    // whatever colorize says.
    return NewTextHandler(entry.colorize && color_enabled_(), StdoutWriter(), options);
  }
  const auto path = JoinLogPath(log_dir_, output);
  const auto dir = path.parent_path();
  // The directory must exist before the writer is requested. The failure branch does not return,
  // so the code after it can rely on the directory.
  if (auto made = MakeDirectories(dir); !made) {
    ExitOnLogDirectoryFailure(dir.string(), path.string(), made.error().Text());
  }
  auto writer =
      SharedFileWriter(path, RotationOptions::FromMegabytes(entry.max_size_mb, entry.max_backups, entry.max_age_days));
  if (format == "json") return NewJsonHandler(std::move(writer), options);
  return NewTextHandler(false, std::move(writer), options);
}

// Ignores both the level and the named overrides of each entry.
Logger LoggerFactoryAdapter::NewLeveledLogger(Level level) const {
  std::vector<std::shared_ptr<Handler>> handlers;
  for (const auto& entry : Config()) handlers.push_back(CreateLogHandler(entry, level));
  return Logger(NewMultiHandler(std::move(handlers)));
}

Logger LoggerFactoryAdapter::NewLogger() const {
  std::vector<std::shared_ptr<Handler>> handlers;
  for (const auto& entry : Config()) handlers.push_back(CreateLogHandler(entry, entry.level));
  return Logger(NewMultiHandler(std::move(handlers)));
}

Logger LoggerFactoryAdapter::NewNamedLogger(std::string_view name) const {
  const std::string snake = SnakeCase(name);
  std::vector<std::shared_ptr<Handler>> handlers;
  for (const auto& entry : Config()) {
    Level level = entry.level;
    for (const auto& named : entry.named_loggers) {
      // Both sides are in snake case, so an override "identity-admin" matches the name
      // "IdentityAdmin". The first match in the list wins, and each output looks only at its own
      // overrides, so one logger may have different levels per output.
      if (SnakeCase(named.name) == snake) {
        level = named.level;
        break;
      }
    }
    handlers.push_back(CreateLogHandler(entry, level));
  }
  return Logger(NewMultiHandler(std::move(handlers))).With({String("logger", snake)});
}

}  // namespace korvel::logging
