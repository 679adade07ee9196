// Builds the URLs of Korvel Central's REST API from the live agent
// configuration: <central_protocol>://<central_address>/api<path>, read at
// every call so that a changed address takes effect at once, and fills
// "{subject}", "{name}" and "{id}" with one escaped path segment after
// checking the identifier rule. Immutable; safe to share between threads
// as long as the configuration is not changed meanwhile (the configuration
// changes only on the command's main thread).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"

namespace korvel::identity {

// The agent section of a mapped configuration; the returned pointer keeps
// the whole configuration alive and sees later changes to it.
std::shared_ptr<config::KorvelAgentConfig> AgentSection(std::shared_ptr<config::LocalAppConfig> app);

inline constexpr std::string_view kAPIPrefix = "/api";

class URLResolver {
 public:
  explicit URLResolver(std::shared_ptr<const config::KorvelAgentConfig> config) : config_(std::move(config)) {}

  // central_protocol + "://" + central_address + "/api" + path; no checks.
  std::string URL(std::string_view path) const;
  // URL(path) with the first "{subject}" replaced by the escaped subject.
  // Fails with "subject <subject> contains invalid characters: <rule>".
  Result<std::string> URLWithSubject(std::string_view path, std::string_view subject) const;
  // The same with "{name}" and "name <name> contains invalid characters: ...".
  Result<std::string> URLWithName(std::string_view path, std::string_view name) const;
  // The same with "{id}" and "id <id> contains invalid characters: ...".
  Result<std::string> URLWithID(std::string_view path, std::string_view id) const;

  const std::shared_ptr<const config::KorvelAgentConfig>& Config() const { return config_; }

 private:
  Result<std::string> Fill(std::string_view path, std::string_view placeholder, std::string_view what,
                           std::string_view value) const;

  std::shared_ptr<const config::KorvelAgentConfig> config_;
};

}  // namespace korvel::identity
