/*
 * Converts logger settings between their file form, LoggerEntry with levels as text, and the
 * LoggerConfig values used to build loggers. On the way in, LoggerEntryFromJson checks JSON types
 * and ranges, and FromFile then parses the levels and fills gaps from the defaults given to the
 * constructor. ToFile and ToJson lead the other way. The mapper does not change its defaults after
 * construction, and its methods return new lists.
 */
#include "logging/logger_mapper.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace korvel::logging {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has. The
  // casts matter since std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<NamedLogger> ParseNamed(const std::vector<NamedLoggerEntry>& entries, Level fallback) {
  std::vector<NamedLogger> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(NamedLogger{e.name, ParseLevel(e.level, fallback)});
  return out;
}

}  // namespace

// Accepts these five words in any letter case. Anything else, such as an empty string, padded text
// or "INFO+2", gives fallback without an error.
Level ParseLevel(std::string_view text, Level fallback) {
  if (EqualsFold(text, "debug")) return Level::kDebug;
  if (EqualsFold(text, "info")) return Level::kInfo;
  if (EqualsFold(text, "warn") || EqualsFold(text, "warning")) return Level::kWarn;
  if (EqualsFold(text, "error")) return Level::kError;
  return fallback;
}

LoggerMapper::LoggerMapper(std::vector<LoggerConfig> default_loggers, std::vector<NamedLogger> default_named_loggers)
    : default_loggers_(std::move(default_loggers)), default_named_loggers_(std::move(default_named_loggers)) {}

Result<std::vector<LoggerConfig>> LoggerMapper::FromFile(const std::vector<LoggerEntry>& entries) const {
  // The console default supplies the fallback values for every entry, file outputs included, so
  // its absence is an error even when the entries are complete.
  const auto stdout_default = std::find_if(default_loggers_.begin(), default_loggers_.end(),
                                           [](const LoggerConfig& c) { return c.output == "stdout"; });
  if (stdout_default == default_loggers_.end()) {
    return FailWrap(Error("stdout logger for not found"), "failed to initialize default stdout logger");
  }
  const LoggerConfig& d = *stdout_default;
  std::vector<LoggerConfig> out;
  // No entries means all defaults apply, with the console moved to the front. Once a single entry
  // is given, only the listed outputs are produced and the default files are not added.
  if (entries.empty()) {
    LoggerConfig console = d;
    // Replaces any overrides the default entry itself carried.
    console.named_loggers = default_named_loggers_;
    out.push_back(std::move(console));
    for (const auto& c : default_loggers_) {
      if (c.output == "stdout") continue;
      LoggerConfig file = c;
      file.named_loggers = default_named_loggers_;
      out.push_back(std::move(file));
    }
    return out;
  }
  out.reserve(entries.size());
  for (const auto& e : entries) {
    LoggerConfig c;
    c.output = e.output;
    c.format = e.format.empty() ? d.format : e.format;
    c.level = ParseLevel(e.level, d.level);
    // The flags are combined with "or", so a default of true wins over false in the entry. With
    // StdOutLogger as the default, colorize is true for each entry.
    c.add_source = e.add_source || d.add_source;
    c.colorize = e.colorize || d.colorize;
    // The limits have no fallback: a 0 in the entry stays 0 instead of taking the default's value.
    c.max_size_mb = e.max_size_mb;
    c.max_backups = e.max_backups;
    c.max_age_days = e.max_age_days;
    // An entry's own list replaces the default overrides and is not merged with them. Unknown
    // level text in it falls back to the console default's level, not to the level of this entry.
    c.named_loggers = e.named_loggers.empty() ? default_named_loggers_ : ParseNamed(e.named_loggers, d.level);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<LoggerEntry> LoggerMapper::ToFile(const std::vector<LoggerConfig>& configs) const {
  std::vector<LoggerEntry> out;
  out.reserve(configs.size());
  for (const auto& c : configs) {
    LoggerEntry e;
    e.output = c.output;
    e.format = c.format;
    e.level = LevelText(c.level);
    e.add_source = c.add_source;
    e.colorize = c.colorize;
    e.max_size_mb = c.max_size_mb;
    e.max_backups = c.max_backups;
    e.max_age_days = c.max_age_days;
    for (const auto& n : c.named_loggers) e.named_loggers.push_back(NamedLoggerEntry{n.name, LevelText(n.level)});
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json ToJson(const LoggerEntry& entry) {
  nlohmann::ordered_json j{{"output", entry.output},
                           {"format", entry.format},
                           {"level", entry.level},
                           {"add_source", entry.add_source},
                           {"colorize", entry.colorize}};
  // Zero limits are left out, while "named_loggers" is written even when empty, as []. This key
  // differs from the "loggers" that ToJson writes for a LoggerConfig.
  if (entry.max_size_mb != 0) j["max_size_mb"] = entry.max_size_mb;
  if (entry.max_backups != 0) j["max_backups"] = entry.max_backups;
  if (entry.max_age_days != 0) j["max_age_days"] = entry.max_age_days;
  nlohmann::ordered_json named = nlohmann::ordered_json::array();
  for (const auto& n : entry.named_loggers)
    named.push_back(nlohmann::ordered_json{{"name", n.name}, {"level", n.level}});
  j["named_loggers"] = std::move(named);
  return j;
}

// Missing keys and nulls leave the member at its initial value, a wrong type is an error, and
// unknown keys are ignored. Level text is not checked here; ParseLevel deals with it later.
Result<LoggerEntry> LoggerEntryFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return Fail("logger entry must be an object");
  LoggerEntry e;
  auto text = [&](const char* key, std::string& into) -> Result<> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Failf("logger entry key {:?} must be a string", key);
    into = it->get<std::string>();
    return Ok();
  };
  auto flag = [&](const char* key, bool& into) -> Result<> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Failf("logger entry key {:?} must be a boolean", key);
    into = it->get<bool>();
    return Ok();
  };
  auto number = [&](const char* key, int& into) -> Result<> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return Ok();
    // A number written as 10.0 is stored as floating point and is refused here.
    if (!it->is_number_integer()) return Failf("logger entry key {:?} must be an integer", key);
    const auto v = it->get<std::int64_t>();
    // Checked in 64 bits before narrowing, so 2147483648 is refused instead of wrapping. An
    // unsigned value too large for int64, such as 18446744073709551615, converts to -1 and fails
    // the lower bound.
    if (v < 0 || v > INT32_MAX) return Failf("logger entry key {:?} is out of range", key);
    into = static_cast<int>(v);
    return Ok();
  };
  // The braced list runs all eight readers from left to right before the loop starts, so with
  // several bad keys the first in this order is reported. The partly filled entry is then
  // discarded.
  for (auto r : {text("output", e.output), text("format", e.format), text("level", e.level),
                 flag("add_source", e.add_source), flag("colorize", e.colorize), number("max_size_mb", e.max_size_mb),
                 number("max_backups", e.max_backups), number("max_age_days", e.max_age_days)}) {
    if (!r) return std::unexpected(r.error());
  }
  auto it = json.find("named_loggers");
  if (it != json.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("logger entry key \"named_loggers\" must be a list");
    for (const auto& item : *it) {
      if (!item.is_object()) return Fail("named logger entry must be an object");
      NamedLoggerEntry n;
      auto name = item.find("name");
      auto level = item.find("level");
      // Name and level may each be missing or null and then keep their initial value; the item is
      // still added to the list.
      if (name != item.end() && !name->is_null()) {
        if (!name->is_string()) return Fail("named logger key \"name\" must be a string");
        n.name = name->get<std::string>();
      }
      if (level != item.end() && !level->is_null()) {
        if (!level->is_string()) return Fail("named logger key \"level\" must be a string");
        n.level = level->get<std::string>();
      }
      e.named_loggers.push_back(std::move(n));
    }
  }
  return e;
}

}  // namespace korvel::logging
