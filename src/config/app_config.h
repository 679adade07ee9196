// The agent configuration as the rest of the agent sees it: which identity
// the agent is, how to reach Korvel Central, the job repository limits and
// the logger factory, plus the store interface that loads and saves it.
// Plain records; the store hands out one shared, mutable instance that
// callers change in place before saving (main thread only).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"

namespace korvel::config {

// Built-in defaults for values missing, empty or zero in the file. The
// central defaults live in core/central_defaults.h (command-line flags
// replace them).
inline constexpr std::chrono::nanoseconds kDefaultMaxReconnectDelay = std::chrono::minutes(5);

struct KorvelAgentConfig {
  std::string subject;        // empty: the agent has no identity yet
  std::string admin_subject;  // empty: no admin identity configured
  std::chrono::nanoseconds max_reconnect_delay{0};
  std::string central_address;           // host name of Korvel Central
  std::string central_protocol;          // scheme of the REST API
  std::string central_message_protocol;  // scheme of the message broker

  // central_protocol + "://" + central_address
  std::string CentralOrigin() const;
  // central_message_protocol + "://" + central_address
  std::string CentralMessageOrigin() const;
  // The log form: the reconnect delay as duration text and the central
  // values; subjects are left out.
  logging::Value LogValue() const;
  // "subject", "admin_subject" (left out when empty), "max_reconnect_delay"
  // (nanoseconds), "central_address", "central_protocol",
  // "central_message_protocol".
  nlohmann::ordered_json ToJson() const;

  friend bool operator==(const KorvelAgentConfig&, const KorvelAgentConfig&) = default;
};

struct JobRepoConfig {
  int max_count = 0;
  std::chrono::nanoseconds ttl{0};
  std::chrono::nanoseconds tidy_interval{0};

  // max_count as an integer, ttl and tidy_interval as duration texts.
  logging::Value LogValue() const;
  // "max_count", "ttl", "tidy_interval" (nanoseconds).
  nlohmann::ordered_json ToJson() const;

  friend bool operator==(const JobRepoConfig&, const JobRepoConfig&) = default;
};

// MaxCount 0, TTL 1 hour, TidyInterval 5 minutes.
JobRepoConfig DefaultRepoConfig();

struct LocalAppConfig {
  KorvelAgentConfig korvel;
  JobRepoConfig repo;
  std::shared_ptr<logging::LoggerFactory> logger_factory;

  // "korvel", "repository" and "logger_factory" (the logger list).
  nlohmann::ordered_json ToJson() const;
};

// Creates, loads and atomically rewrites the agent configuration file.
class LocalConfigStore {
 public:
  virtual ~LocalConfigStore() = default;

  // The mapped configuration; loads it first when nothing is mapped yet,
  // later calls return the same object without reading the file again.
  virtual Result<std::shared_ptr<LocalAppConfig>> Config() = 0;
  virtual std::filesystem::path ConfigDir() const = 0;
  virtual std::filesystem::path ConfigFilePath() const = 0;
  // Probes that the file can be written (see EnsureSavePossible in
  // config_files.h).
  virtual Result<> EnsureSavePossible() = 0;
  // A new configuration of defaults for a file that must not exist yet;
  // writes nothing.
  virtual Result<std::shared_ptr<LocalAppConfig>> Init() = 0;
  // Reads the file and maps it.
  virtual Result<std::shared_ptr<LocalAppConfig>> Load() = 0;
  // Writes the mapped configuration to the file.
  virtual Result<> Save() = 0;
};

}  // namespace korvel::config
