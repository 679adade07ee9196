// The automatic-update configuration "korvel-update.yaml": when updates may
// be installed and whether an update check runs at start, and the dialogue
// that creates or replaces the file. The agent only writes and checks this
// file; an outside updater acts on it. Plain functions on plain records,
// used from the command's main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "util/forms.h"

namespace korvel::update {

// Day number as in the file: 0 Sunday, 1 Monday ... 6 Saturday.
using Weekday = int;

inline constexpr std::string_view kUpdateConfigFileName = "korvel-update.yaml";
// The file holds a few lines; anything larger is refused unread.
inline constexpr std::size_t kMaxUpdateConfigBytes = 1 << 20;

struct UpdateStartConfig {
  std::string start{};              // time of day "H:MM" or "HH:MM", 24-hour
  std::vector<Weekday> weekdays{};  // days on which updates may be installed

  // At least one weekday and a well-formed start ("at least one weekday
  // required", "invalid start time: <parser error>"), weekdays first.
  Result<> IsValid() const;
  // True when the calendar time (read in its own zone) falls on a listed day
  // at or after the start, in whole minutes; the window runs to the end of
  // each listed day. False for an unparsable start.
  bool IsInWindow(std::chrono::local_seconds time) const;
  // The same for an instant, read in the process's local time zone.
  bool IsInWindow(std::chrono::system_clock::time_point time) const;

  friend bool operator==(const UpdateStartConfig&, const UpdateStartConfig&) = default;
};

struct UpdateConfig {
  bool check_on_start = false;
  std::optional<UpdateStartConfig> install_start{};

  // Valid without an install window; otherwise the window's check, wrapped
  // as "invalid start configuration: ...".
  Result<> IsValid() const;

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

// Check at start, installs from midnight on Sunday and Saturday.
UpdateConfig DefaultUpdateConfig();

// Minutes since midnight of "H:MM"/"HH:MM" (hour 0-23, minute of exactly two
// digits 00-59, nothing else).
Result<int> ParseTimeOfDay(std::string_view text);

// Reads the whole file (a regular file of at most kMaxUpdateConfigBytes;
// a FIFO, device or directory under the name is an error at once). Absent
// keys read as false, no window and no days; unknown keys are ignored.
Result<UpdateConfig> LoadUpdateConfig(const std::filesystem::path& path);
// Replaces the file (0644) with the record, or with DefaultUpdateConfig
// when none is given.
Result<> SaveUpdateConfig(const std::optional<UpdateConfig>& config, const std::filesystem::path& path);

// The file's YAML text for a record, and the record of a text; `name`
// names the source in errors. The text must pass config::CheckYamlText.
std::string EncodeUpdateConfig(const UpdateConfig& config);
Result<UpdateConfig> DecodeUpdateConfig(std::string_view text, std::string_view name);

// The settings form of the dialogue with its three pages, and the record
// made from the answered form.
forms::Form UpdateSettingsForm();
Result<UpdateConfig> UpdateConfigFromForm(forms::Form& form);

// The dialogue that creates or replaces <config_dir>/korvel-update.yaml.
// Writes its lines and forms to `io`.
Result<> Init(const std::filesystem::path& config_dir, const forms::FormIO& io);
Result<> Init(const std::filesystem::path& config_dir);

}  // namespace korvel::update
