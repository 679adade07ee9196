// The agent configuration file's own layout (sections korvel,
// job_repository and loggers), its decoding from the configuration tree and
// encoding back, and the mappers between the file sections and the
// in-memory records. Decoding is lenient about how a value is written
// (durations as text or nanoseconds, booleans and integers as text) and
// strict about what it means; errors name the key. Plain functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/tree.h"
#include "core/error.h"
#include "logging/logger_mapper.h"

namespace korvel::config {

struct FileKorvelSection {
  std::string subject;
  std::string admin_subject;
  std::chrono::nanoseconds max_reconnect_delay{0};
  std::string central_address;
  std::string central_protocol;
  std::string central_message_protocol;

  friend bool operator==(const FileKorvelSection&, const FileKorvelSection&) = default;
};

struct FileRepoSection {
  int max_count = 0;
  std::chrono::nanoseconds ttl{0};
  std::chrono::nanoseconds tidy_interval{0};

  friend bool operator==(const FileRepoSection&, const FileRepoSection&) = default;
};

struct FileAppConfig {
  FileKorvelSection korvel;
  FileRepoSection job_repository;
  std::vector<logging::LoggerEntry> loggers;

  friend bool operator==(const FileAppConfig&, const FileAppConfig&) = default;
};

// The three sections of the tree; other top-level keys are not looked at,
// unknown keys inside the sections are ignored.
Result<FileAppConfig> DecodeFileAppConfig(const Tree& tree);

// How durations are written: duration text (YAML) or nanoseconds.
enum class DurationStyle { kText, kNanoseconds };
DurationStyle DurationStyleFor(std::string_view format);

// Each section as a whole object, keys in declaration order.
Tree EncodeKorvelSection(const FileKorvelSection& section, DurationStyle style);
Tree EncodeRepoSection(const FileRepoSection& section, DurationStyle style);
Tree EncodeLoggersSection(const std::vector<logging::LoggerEntry>& entries);

// The korvel section: subjects as they are, the reconnect delay and the
// central values replaced by their defaults when zero or empty (the central
// defaults are read at the moment of mapping).
class LocalKorvelMapper {
 public:
  KorvelAgentConfig FromFile(const FileKorvelSection& section) const;
  FileKorvelSection ToFile(const KorvelAgentConfig& config) const;
};

// The job_repository section: each value replaced by its default when zero.
class RepoMapper {
 public:
  JobRepoConfig FromFile(const FileRepoSection& section) const;
  FileRepoSection ToFile(const JobRepoConfig& config) const;
};

}  // namespace korvel::config
