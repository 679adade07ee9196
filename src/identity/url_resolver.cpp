/*
 * Joins protocol, address, API prefix and path into one URL and puts a checked, escaped value into
 * its placeholder. The three URLWith methods differ only in the placeholder and error word they
 * hand to Fill, which builds on URL.
 */
#include "identity/url_resolver.h"

#include <fmt/format.h>

#include "domain/identifiers.h"
#include "identity/url.h"

namespace korvel::identity {

std::shared_ptr<config::KorvelAgentConfig> AgentSection(std::shared_ptr<config::LocalAppConfig> app) {
  if (!app) return nullptr;
  config::KorvelAgentConfig* section = &app->korvel;
  // Shares ownership of the whole configuration while pointing at its section, so no copy is made.
  // The section address is taken before app is moved from.
  return std::shared_ptr<config::KorvelAgentConfig>(std::move(app), section);
}

std::string URLResolver::URL(std::string_view path) const {
  std::string url;
  // Without a configuration both parts stay empty and the result starts with ":///api".
  if (config_) url = config_->central_protocol;
  url += "://";
  if (config_) url += config_->central_address;
  url += kAPIPrefix;
  url += path;
  return url;
}

Result<std::string> URLResolver::Fill(std::string_view path, std::string_view placeholder, std::string_view what,
                                      std::string_view value) const {
  if (auto valid = domain::IsValidMQTTSingleSegmentName(value); !valid) {
    return FailWrap(valid.error(), fmt::format("{} {} contains invalid characters", what, value));
  }
  std::string url = URL(path);
  // A path without the placeholder comes back unchanged, though value has still been checked.
  if (std::size_t at = url.find(placeholder); at != std::string::npos) {
    url.replace(at, placeholder.size(), PathEscape(value));
  }
  return url;
}

Result<std::string> URLResolver::URLWithSubject(std::string_view path, std::string_view subject) const {
  return Fill(path, "{subject}", "subject", subject);
}

Result<std::string> URLResolver::URLWithName(std::string_view path, std::string_view name) const {
  return Fill(path, "{name}", "name", name);
}

Result<std::string> URLResolver::URLWithID(std::string_view path, std::string_view id) const {
  return Fill(path, "{id}", "id", id);
}

}  // namespace korvel::identity
