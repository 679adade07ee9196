// Reads and writes the agent configuration file in the configuration
// directory (YAML, JSON or TOML by extension). Every load or init also
// reconfigures the shared logger factory and the process default logger.
// Created per command invocation and used from the command's main thread
// only; not internally locked.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "config/config_file.h"
#include "config/tree.h"
#include "logging/logger_factory.h"
#include "logging/logger_mapper.h"

namespace korvel::config {

inline constexpr std::string_view kDefaultConfigName = "korvel.yaml";

class LocalFileConfigStore final : public LocalConfigStore {
 public:
  Result<std::shared_ptr<LocalAppConfig>> Config() override;
  std::filesystem::path ConfigDir() const override { return dir_; }
  std::filesystem::path ConfigFilePath() const override { return path_; }
  Result<> EnsureSavePossible() override;
  Result<std::shared_ptr<LocalAppConfig>> Init() override;
  Result<std::shared_ptr<LocalAppConfig>> Load() override;
  Result<> Save() override;

  // The cleaned configuration name.
  const std::string& ConfigName() const { return name_; }

 private:
  friend Result<std::unique_ptr<LocalFileConfigStore>> NewLocalFileConfigStore(std::string_view,
                                                                               std::shared_ptr<logging::LoggerFactory>);

  LocalFileConfigStore(std::filesystem::path dir, std::string name,
                       std::shared_ptr<logging::LoggerFactory> logger_factory);

  // Maps a decoded file, applies the defaults and reconfigures the loggers.
  Result<std::shared_ptr<LocalAppConfig>> MapAndApplyDefaults(const FileAppConfig& file);

  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path path_;
  Tree tree_ = Tree::object();
  FileAppConfig file_;
  std::shared_ptr<LocalAppConfig> mapped_;
  std::shared_ptr<logging::LoggerFactory> logger_factory_;
  logging::LoggerMapper logger_mapper_;
  RepoMapper repo_mapper_;
  LocalKorvelMapper korvel_mapper_;
};

// A store for `config_name` (blank: "korvel.yaml") in ConfigDir(). The
// name is cleaned lexically; absolute names and names that climb out of
// the directory with ".." are refused. The logger factory must be given.
Result<std::unique_ptr<LocalFileConfigStore>> NewLocalFileConfigStore(
    std::string_view config_name, std::shared_ptr<logging::LoggerFactory> logger_factory);

}  // namespace korvel::config
