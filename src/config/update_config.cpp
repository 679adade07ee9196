/*
 * Encodes, decodes and validates the update settings, answers whether a time lies in the update
 * window, and runs the dialogue that creates or renews the settings file. In Init an existing file
 * must load and the user must agree before the questions are asked. The answers pass validation in
 * UpdateConfigFromForm before SaveUpdateConfig writes them. Decoding checks types only; IsValid
 * checks that a weekday is listed and that the start time parses.
 */
#include "config/update_config.h"

#include <array>
#include <ctime>
#include <iostream>

#include <yaml-cpp/yaml.h>

#include "config/config_files.h"
#include "config/tree.h"
#include "core/file_reader.h"
#include "util/file_utils.h"

namespace korvel::update {
namespace {

// The weekday options of the dialogue, in the order shown, with their values.
constexpr std::array<std::pair<std::string_view, Weekday>, 7> kWeekdayOptions = {{
    {"Monday", 1},
    {"Tuesday", 2},
    {"Wednesday", 3},
    {"Thursday", 4},
    {"Friday", 5},
    {"Saturday", 6},
    {"Sunday", 0},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  // A node without a position gives no suffix. yaml-cpp counts lines from zero, hence the + 1
  // below.
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ")";
}

Result<bool> DecodeBool(const YAML::Node& node, std::string_view key) {
  // A missing key and an explicit null both mean false. The !node test has to stand first, because
  // a key missing from a const node gives an invalid node on which IsNull throws.
  if (!node || node.IsNull()) return false;
  bool value = false;
  // convert::decode reports a mismatch by returning false where as<bool>() would throw, so the
  // error can name the key and the line.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return Failf("{}: expected a boolean{}", key, Where(node));
  }
  return value;
}

Result<std::optional<UpdateStartConfig>> DecodeStart(const YAML::Node& node) {
  // No value means that no start window is configured. An empty mapping differs: it gives an
  // UpdateStartConfig that is present.
  if (!node || node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return Failf("installstart: expected a mapping{}", Where(node));
  UpdateStartConfig start;
  if (const YAML::Node text = node["start"]; text && !text.IsNull()) {
    if (!text.IsScalar()) return Failf("installstart.start: expected a text{}", Where(text));
    // Takes the text of the scalar as written, so an unquoted 2:00 stays "2:00" and is not read as
    // a number.
    start.start = text.Scalar();
  }
  if (const YAML::Node days = node["weekdays"]; days && !days.IsNull()) {
    if (!days.IsSequence()) return Failf("installstart.weekdays: expected a list of integers{}", Where(days));
    for (const YAML::Node& day : days) {
      int value = 0;
      if (!day.IsScalar() || !YAML::convert<int>::decode(day, value)) {
        return Failf("installstart.weekdays: expected a list of integers{}", Where(day));
      }
      start.weekdays.push_back(value);
    }
  }
  return start;
}

Result<bool> AskRenew(const forms::FormIO& io) {
  forms::Form form;
  // The answer is preset to no, so renewing takes a deliberate yes.
  form.pages.push_back(forms::Page{
      .title = {}, .fields = {forms::Confirm{.title = "Update the existing update configuration?", .value = false}}});
  if (auto answered = forms::RunForm(form, io); !answered) return Fail(answered.error());
  const auto* answer = form.Get<forms::Confirm>(0, 0);
  if (answer == nullptr) return Fail("renew form has another layout");
  return answer->value;
}

Result<UpdateConfig> AskSettings(const forms::FormIO& io) {
  forms::Form form = UpdateSettingsForm();
  if (auto answered = forms::RunForm(form, io); !answered) return Fail(answered.error());
  return UpdateConfigFromForm(form);
}

}  // namespace

Result<int> ParseTimeOfDay(std::string_view text) {
  const auto colon = text.find(':');
  // One or two hour digits and exactly two minute digits: "2:00" has its colon at 1 and size 4,
  // "02:00" at 2 and size 5, and "2:0" is refused. The size is tested before the digits, which
  // keeps the indexes inside the text.
  const bool shaped = colon != std::string_view::npos && (colon == 1 || colon == 2) && text.size() == colon + 3 &&
                      IsDigit(text[0]) && (colon == 1 || IsDigit(text[1])) && IsDigit(text[colon + 1]) &&
                      IsDigit(text[colon + 2]);
  if (!shaped) return Failf("expected HH:MM format, got \"{}\"", text);
  const int hour = colon == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hour > 23) return Failf("hour {} out of range 0-23 in \"{}\"", hour, text);
  if (minute > 59) return Failf("minute {} out of range 00-59 in \"{}\"", minute, text);
  // Minutes since midnight, 0 to 1439: "02:30" gives 2 * 60 + 30 = 150.
  return hour * 60 + minute;
}

Result<> UpdateStartConfig::IsValid() const {
  // Without a weekday IsInWindow could never be true.
  if (weekdays.empty()) return Fail("at least one weekday required");
  if (auto parsed = ParseTimeOfDay(start); !parsed) return FailWrap(parsed.error(), "invalid start time");
  return Ok();
}

// The window runs from the start time to the end of the same local day and does not cross
// midnight. With start "02:00" and weekday 6, Saturday 01:59 is outside (119 < 120), while 02:00
// and 23:59 are inside. A start that does not parse means no window.
bool UpdateStartConfig::IsInWindow(std::chrono::local_seconds time) const {
  auto start_minutes = ParseTimeOfDay(start);
  if (!start_minutes) return false;
  const auto day = std::chrono::floor<std::chrono::days>(time);
  // c_encoding counts from 0 for Sunday to 6 for Saturday, the same numbers as in kWeekdayOptions.
  const int weekday = static_cast<int>(std::chrono::weekday(day).c_encoding());
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(time - day).count();
  for (Weekday listed : weekdays) {
    if (listed == weekday) return minutes >= *start_minutes;
  }
  return false;
}

bool UpdateStartConfig::IsInWindow(std::chrono::system_clock::time_point time) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  // tm_year counts from 1900 and tm_mon from 0, so 130 and 2 mean March 2030. The fields are put
  // together as local time, so that weekday and start are compared with the wall clock and not
  // with UTC.
  const std::chrono::local_days day =
      std::chrono::local_days(std::chrono::year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday);
  return IsInWindow(day + std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
                    std::chrono::seconds(local.tm_sec));
}

Result<> UpdateConfig::IsValid() const {
  if (!install_start) return Ok();
  if (auto valid = install_start->IsValid(); !valid) return FailWrap(valid.error(), "invalid start configuration");
  return Ok();
}

UpdateConfig DefaultUpdateConfig() {
  // Start "00:00" on Sunday (0) and Saturday (6) opens the window for both whole days.
  return UpdateConfig{.check_on_start = true, .install_start = UpdateStartConfig{.start = "00:00", .weekdays = {0, 6}}};
}

std::string EncodeUpdateConfig(const UpdateConfig& config) {
  YAML::Emitter out;
  // Writes null as "null" and not as "~". The installstart key is written even without a start
  // configuration, and DecodeStart turns its null back into no value.
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  out << YAML::Key << "checkonstart" << YAML::Value << config.check_on_start;
  out << YAML::Key << "installstart" << YAML::Value;
  if (!config.install_start) {
    out << YAML::Null;
  } else {
    out << YAML::BeginMap;
    // Quoted: a YAML 1.1 reader would take an unquoted 2:00 for a number.
    out << YAML::Key << "start" << YAML::Value << YAML::DoubleQuoted << config.install_start->start;
    out << YAML::Key << "weekdays" << YAML::Value << YAML::BeginSeq;
    for (Weekday day : config.install_start->weekdays) out << day;
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Result<UpdateConfig> DecodeUpdateConfig(std::string_view text, std::string_view name) {
  if (auto checked = config::CheckYamlText(text, name); !checked) return Fail(checked.error());
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    UpdateConfig config;
    // An empty document gives a plain UpdateConfig, not the settings of DefaultUpdateConfig.
    if (!root || root.IsNull()) return config;
    if (!root.IsMap()) return Failf("{}: expected a mapping at the top", name);
    auto check = DecodeBool(root["checkonstart"], "checkonstart");
    if (!check) return FailWrap(check.error(), name);
    config.check_on_start = *check;
    auto start = DecodeStart(root["installstart"]);
    if (!start) return FailWrap(start.error(), name);
    config.install_start = std::move(*start);
    return config;
  } catch (const YAML::Exception& e) {
    return Failf("{}: line {}, column {}: {}", name, e.mark.line + 1, e.mark.column + 1, e.msg);
  }
}

Result<UpdateConfig> LoadUpdateConfig(const std::filesystem::path& path) {
  auto text = ReadRegularFile(path, kMaxUpdateConfigBytes);
  if (!text) return Fail(text.error());
  return DecodeUpdateConfig(*text, path.string());
}

Result<> SaveUpdateConfig(const std::optional<UpdateConfig>& config, const std::filesystem::path& path) {
  // Without a config the default settings are written.
  const std::string text = EncodeUpdateConfig(config ? *config : DefaultUpdateConfig());
  // A bare file name has no parent path, so "." stands in for an empty directory.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return config::WriteFileAtomic(dir, path.filename().string(), text, 0644);
}

forms::Form UpdateSettingsForm() {
  forms::MultiSelect days{.title = "Allowed update weekdays"};
  // The options keep the order of kWeekdayOptions, because UpdateConfigFromForm uses a chosen
  // index to look up the same table.
  for (const auto& [label, value] : kWeekdayOptions) days.options.emplace_back(label);
  forms::Input start{.title = "Maintenance Update start", .placeholder = "02:00"};
  // Uses the same parser as IsValid, so a start time accepted in the dialogue also passes the
  // later validation.
  start.validate = [](std::string_view text) -> Result<> {
    if (!ParseTimeOfDay(text)) return Fail("expected HH:MM format");
    return Ok();
  };
  forms::Form form;
  // Weekdays on page 0, start on page 1, confirmation on page 2: UpdateConfigFromForm reads the
  // fields by these positions, so both must change together.
  form.pages.push_back(forms::Page{.title = {}, .fields = {std::move(days)}});
  form.pages.push_back(forms::Page{.title = {}, .fields = {std::move(start)}});
  form.pages.push_back(forms::Page{.title = {}, .fields = {forms::Confirm{.title = "Check for updates on start"}}});
  return form;
}

Result<UpdateConfig> UpdateConfigFromForm(forms::Form& form) {
  const auto* days = form.Get<forms::MultiSelect>(0, 0);
  const auto* start = form.Get<forms::Input>(1, 0);
  const auto* check = form.Get<forms::Confirm>(2, 0);
  if (days == nullptr || start == nullptr || check == nullptr) return Fail("update settings form has another layout");
  UpdateConfig config{.check_on_start = check->value, .install_start = UpdateStartConfig{.start = start->value}};
  for (std::size_t index : days->value) {
    // Turns the position in the list into the weekday number: positions 0 and 6 (Monday, Sunday)
    // give {1, 0}. A position beyond the table is ignored.
    if (index < kWeekdayOptions.size()) config.install_start->weekdays.push_back(kWeekdayOptions[index].second);
  }
  // Catches an empty weekday selection, for which the form sets no validator.
  if (auto valid = config.IsValid(); !valid) return Fail(valid.error());
  return config;
}

Result<> Init(const std::filesystem::path& config_dir, const forms::FormIO& io) {
  if (io.out == nullptr) return Fail("form output must not be nil");
  std::ostream& out = *io.out;
  out << "Initialize Update Configuration\n" << std::flush;
  const std::filesystem::path path = config_dir / kUpdateConfigFileName;

  if (util::FileExists(path)) {
    // Loaded only to see that the file can be read and decoded; its values do not fill the form.
    // If that fails, Init ends before anything is overwritten.
    if (auto loaded = LoadUpdateConfig(path); !loaded) {
      return FailWrap(loaded.error(), "Error loading the existing update configuration");
    }
    auto renew = AskRenew(io);
    if (!renew) return FailWrap(renew.error(), "Error updating the existing update configuration");
    // Declining counts as success and leaves the file as it is.
    if (!*renew) return Ok();
    auto config = AskSettings(io);
    if (!config) return FailWrap(config.error(), "Error updating the existing update configuration");
    if (auto saved = SaveUpdateConfig(*config, path); !saved) {
      return FailWrap(saved.error(), "Error updating the existing update configuration");
    }
    return Ok();
  }

  auto config = AskSettings(io);
  if (!config) return Fail(config.error());
  // Printed only once the answers are complete and valid; a failed dialogue returns before this.
  out << "Creating new update configuration\n" << std::flush;
  if (auto saved = SaveUpdateConfig(*config, path); !saved) {
    return FailWrap(saved.error(), "Error while saving update configuration");
  }
  return Ok();
}

Result<> Init(const std::filesystem::path& config_dir) { return Init(config_dir, forms::StandardIO()); }

}  // namespace korvel::update
