/*
 * Derives origins, log values and JSON from the configuration records without changing them, and
 * supplies the repository defaults. The JSON of the whole configuration is put together from that
 * of its sections.
 */
#include "config/app_config.h"

#include "core/duration.h"
#include "logging/logger_config.h"

namespace korvel::config {

std::string KorvelAgentConfig::CentralOrigin() const { return central_protocol + "://" + central_address; }

std::string KorvelAgentConfig::CentralMessageOrigin() const {
  return central_message_protocol + "://" + central_address;
}

logging::Value KorvelAgentConfig::LogValue() const {
  return logging::Value::OfGroup({
      logging::String("max_reconnect_delay", FormatDuration(max_reconnect_delay)),
      logging::String("central_address", central_address),
      logging::String("central_protocol", central_protocol),
      logging::String("central_message_protocol", central_message_protocol),
  });
}

nlohmann::ordered_json KorvelAgentConfig::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["subject"] = subject;
  // Only this subject is left out when empty; the agent's own is written even as an empty text.
  if (!admin_subject.empty()) out["admin_subject"] = admin_subject;
  // A plain count of nanoseconds: five minutes become 300000000000.
  out["max_reconnect_delay"] = max_reconnect_delay.count();
  out["central_address"] = central_address;
  out["central_protocol"] = central_protocol;
  out["central_message_protocol"] = central_message_protocol;
  return out;
}

logging::Value JobRepoConfig::LogValue() const {
  return logging::Value::OfGroup({
      logging::Int("max_count", max_count),
      logging::String("ttl", FormatDuration(ttl)),
      logging::String("tidy_interval", FormatDuration(tidy_interval)),
  });
}

nlohmann::ordered_json JobRepoConfig::ToJson() const {
  return nlohmann::ordered_json{
      {"max_count", max_count}, {"ttl", ttl.count()}, {"tidy_interval", tidy_interval.count()}};
}

// The file mapper falls back on these values for fields that are zero.
JobRepoConfig DefaultRepoConfig() {
  return JobRepoConfig{.max_count = 0, .ttl = std::chrono::hours(1), .tidy_interval = std::chrono::minutes(5)};
}

nlohmann::ordered_json LocalAppConfig::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["korvel"] = korvel.ToJson();
  // The key differs from the file's "job_repository", so this output is not in the layout the file
  // decoder reads.
  out["repository"] = repo.ToJson();
  // Without a factory the key is still present, with an empty list.
  out["logger_factory"] = logger_factory ? logging::ToJson(logger_factory->Config()) : nlohmann::ordered_json::array();
  return out;
}

}  // namespace korvel::config
