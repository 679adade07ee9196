/*
 * Loads a configuration file into a generic tree, a decoded file struct and a mapped runtime
 * config, and writes the mapped config back. Load reads, parses, decodes and maps in that order.
 * The mapped config is handed out as a shared pointer, and what callers change through it is what
 * Save writes. Save lays its three sections over the kept tree, which carries other top-level keys
 * through a rewrite. Config, Load or Init must succeed before Save.
 */
#include "config/local_file_config_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "config/config_files.h"
#include "core/ascii_trim.h"
#include "core/colour.h"
#include "core/file_reader.h"
#include "logging/logger_config.h"

namespace korvel::config {
namespace {

// Reads the whole file without ever blocking on what stands under its name;
// a directory, a FIFO or an oversized file is an error naming the path, and
// a missing file keeps "does not exist" in the chain.
Result<std::string> ReadConfigFile(const std::filesystem::path& path) {
  return ReadRegularFile(path, kMaxConfigFileBytes, "read configuration file " + path.string());
}

}  // namespace

Result<std::unique_ptr<LocalFileConfigStore>> NewLocalFileConfigStore(
    std::string_view config_name, std::shared_ptr<logging::LoggerFactory> logger_factory) {
  if (!logger_factory) return Fail("logger factory is nil");
  std::string name(TrimAscii(config_name, kLineSpace));
  if (name.empty()) name = kDefaultConfigName;
  // Checked before the name is joined to the directory, because an absolute right-hand side of the
  // path operator / would replace the directory altogether.
  if (auto allowed = CheckConfigName(name); !allowed) return Fail(allowed.error());
  name = std::filesystem::path(name).lexically_normal().string();
  // The constructor is private and this function is a friend, so it calls new itself;
  // std::make_unique would have no access.
  return std::unique_ptr<LocalFileConfigStore>(
      new LocalFileConfigStore(ConfigDir(), std::move(name), std::move(logger_factory)));
}

// path_ is built from the members dir_ and name_, since the parameters have been moved from by
// then. This relies on dir_ and name_ being declared before path_.
LocalFileConfigStore::LocalFileConfigStore(std::filesystem::path dir, std::string name,
                                           std::shared_ptr<logging::LoggerFactory> logger_factory)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(dir_ / name_),
      logger_factory_(std::move(logger_factory)),
      logger_mapper_(logging::LocalDefaultLoggers(), logging::LocalDefaultNamedLoggers()) {}

Result<std::shared_ptr<LocalAppConfig>> LocalFileConfigStore::Config() {
  // Returns the object of the last successful Load or Init without looking at the file again; a
  // changed file is picked up only by Load.
  if (mapped_) return mapped_;
  return Load();
}

Result<> LocalFileConfigStore::EnsureSavePossible() { return config::EnsureSavePossible(dir_, name_); }

Result<std::shared_ptr<LocalAppConfig>> LocalFileConfigStore::Load() {
  auto format = FormatFromName(name_);
  if (!format) return Fail(format.error());
  auto text = ReadConfigFile(path_);
  if (!text) return Fail(text.error());
  auto tree = ParseTree(*text, *format, "parse configuration file " + path_.string());
  if (!tree) return Fail(tree.error());
  auto file = DecodeFileAppConfig(*tree);
  if (!file) return FailWrap(file.error(), fmt::format("decode configuration file {}", path_.string()));
  auto mapped = MapAndApplyDefaults(*file);
  if (!mapped) return mapped;
  // Kept only once decoding and mapping have succeeded, so a failed load leaves the previous tree
  // and struct in place.
  tree_ = std::move(*tree);
  file_ = std::move(*file);
  return mapped;
}

Result<std::shared_ptr<LocalAppConfig>> LocalFileConfigStore::Init() {
  struct stat info {};
  // Only ENOENT proves that the name is free. Any other stat failure, such as EACCES, is refused
  // like an existing file.
  if (::stat(path_.c_str(), &info) == 0 || errno != ENOENT) {
    return Failf("a configuration file with name {} does already exist, will not overwrite", Cyan(path_.string()));
  }
  if (auto possible = EnsureSavePossible(); !possible) return Fail(possible.error());
  // Maps an empty file struct, so the result consists of defaults. It stays in memory; the
  // configuration file appears with Save.
  auto mapped = MapAndApplyDefaults(FileAppConfig{});
  if (!mapped) return mapped;
  // An empty tree keeps keys of an earlier load out of the new file.
  tree_ = Tree::object();
  file_ = FileAppConfig{};
  return mapped;
}

Result<std::shared_ptr<LocalAppConfig>> LocalFileConfigStore::MapAndApplyDefaults(const FileAppConfig& file) {
  // The step that can return an error comes first, so bad logger settings leave the shared
  // factory, the default logger and mapped_ as they were.
  auto loggers = logger_mapper_.FromFile(file.loggers);
  if (!loggers) return Fail(loggers.error());
  auto config = std::make_shared<LocalAppConfig>();
  config->logger_factory = logger_factory_;
  // Must precede NewLogger, so that the default logger is created from a factory that already
  // holds the new settings.
  logger_factory_->SetConfig(std::move(*loggers));
  logging::SetDefault(logger_factory_->NewLogger());
  config->korvel = korvel_mapper_.FromFile(file.korvel);
  config->repo = repo_mapper_.FromFile(file.job_repository);
  // From here on Save writes this object. Pointers from an earlier load stay usable for their
  // holders, but changes made through them are no longer saved.
  mapped_ = config;
  return config;
}

Result<> LocalFileConfigStore::Save() {
  if (!mapped_) return Fail("no configuration to save: load or initialize it first");
  auto format = FormatFromName(name_);
  if (!format) return Failf("unsupported configuration file format: {}", name_);
  const DurationStyle style = DurationStyleFor(*format);

  FileAppConfig file{
      .korvel = korvel_mapper_.ToFile(mapped_->korvel),
      .job_repository = repo_mapper_.ToFile(mapped_->repo),
      .loggers = logger_mapper_.ToFile(mapped_->logger_factory ? mapped_->logger_factory->Config()
                                                               : logger_factory_->Config()),
  };
  // A copy, so that a failed encode or write leaves tree_ untouched. The three assignments below
  // replace their sections whole instead of merging into them.
  Tree tree = tree_;
  tree["korvel"] = EncodeKorvelSection(file.korvel, style);
  tree["job_repository"] = EncodeRepoSection(file.job_repository, style);
  tree["loggers"] = EncodeLoggersSection(file.loggers);

  // Top-level keys in alphabetical order; each section keeps its own order.
  std::map<std::string, const Tree*> sorted;
  // The map holds pointers into `tree`, which must not change until the next loop has copied the
  // values. With an extra key "zeta" the order is job_repository, korvel, loggers, zeta.
  for (const auto& [key, value] : tree.items()) sorted.emplace(key, &value);
  Tree ordered = Tree::object();
  for (const auto& [key, value] : sorted) ordered[key] = *value;

  auto bytes = EmitTree(ordered, *format);
  if (!bytes) return Fail(bytes.error());
  if (auto written = WriteFileAtomic(dir_, name_, *bytes, 0600); !written) return written;
  tree_ = std::move(ordered);
  file_ = std::move(file);
  return Ok();
}

}  // namespace korvel::config
