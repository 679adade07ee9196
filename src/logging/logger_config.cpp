/*
 * Builds the default logger settings and turns configurations into JSON. The default lists start
 * with the console entry from StdOutLogger; LoggerMapper::FromFile fails when its defaults hold no
 * "stdout" output, so a list meant for it must keep that entry. The functions share no state and
 * return fresh values.
 */
#include "logging/logger_config.h"

#include <nlohmann/json.hpp>

namespace korvel::logging {

LoggerConfig StdOutLogger() {
  LoggerConfig c;
  c.level = Level::kInfo;
  c.format = "text";
  c.output = "stdout";
  c.add_source = false;
  c.colorize = true;
  return c;
}

std::vector<LoggerConfig> LocalDefaultLoggers() {
  LoggerConfig error_log;
  error_log.level = Level::kWarn;
  error_log.format = "json";
  error_log.output = "korvel.error.log";
  error_log.add_source = true;
  error_log.colorize = false;
  error_log.max_size_mb = 10;
  error_log.max_backups = 20;
  error_log.max_age_days = 356;

  // Starts as a copy, so format, colour and the rotation limits set above apply to both files; a
  // later change to error_log would not reach main_log.
  LoggerConfig main_log = error_log;
  main_log.level = Level::kInfo;
  main_log.output = "korvel.log";
  main_log.add_source = false;

  return {StdOutLogger(), error_log, main_log};
}

std::vector<NamedLogger> LocalDefaultNamedLoggers() { return {NamedLogger{"mqtt", Level::kWarn}}; }

std::vector<LoggerConfig> DefaultConfig() { return {StdOutLogger()}; }

nlohmann::ordered_json ToJson(const LoggerConfig& config) {
  // Made an array explicitly so that an empty list is written as [] and not null.
  nlohmann::ordered_json named = nlohmann::ordered_json::array();
  for (const auto& n : config.named_loggers) {
    named.push_back(nlohmann::ordered_json{{"name", n.name}, {"level", LevelText(n.level)}});
  }
  // ordered_json keeps the keys in the order written here, whereas plain nlohmann::json would sort
  // them.
  return nlohmann::ordered_json{{"level", LevelText(config.level)},  {"format", config.format},
                                {"output", config.output},           {"add_source", config.add_source},
                                {"colorize", config.colorize},       {"max_size_mb", config.max_size_mb},
                                {"max_backups", config.max_backups}, {"max_age_days", config.max_age_days},
                                {"loggers", std::move(named)}};
}

nlohmann::ordered_json ToJson(const std::vector<LoggerConfig>& configs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : configs) out.push_back(ToJson(c));
  return out;
}

}  // namespace korvel::logging
