// Reads and writes the marking configuration file "korvel-marking.yaml"
// (current layout version "2"; files without a version are the first
// layout and are migrated in memory), and imports printers from the
// marking application's "printers.xml". Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "marking/marking_config.h"

namespace korvel::marking {

inline constexpr char kMarkingConfigFileName[] = "korvel-marking.yaml";
inline constexpr char kPrintersXmlFileName[] = "printers.xml";

struct LoadedMarkingConfig {
  MarkingPrintConfig config;
  // True when the file had the first layout; the file itself is unchanged
  // until the next Save.
  bool migrated = false;
};

class YamlConfigLoader {
 public:
  // Fails with "Config file not found: <path>", "Error unmarshaling V2
  // config: <why>", "Unknown config version <v>", "Error unmarshaling V1
  // config: <why>" or the read error. Durations must be duration texts
  // ("1s", "1m30s"); a bare number is refused.
  Result<LoadedMarkingConfig> Load(const std::filesystem::path& path) const;

  // Writes the current layout with permission 0644. The file is replaced
  // atomically, so a failed save leaves the previous content.
  Result<> Save(const MarkingPrintConfig& config, const std::filesystem::path& path) const;

  // One device per <printer> element of the printer list, in document
  // order. A document whose root element is not <printers> is an error.
  Result<std::vector<OutputDeviceConfig>> LoadOutputDevicesFromPrintersXML(const std::filesystem::path& path) const;
};

// The file text of a configuration (what Save writes).
Result<std::string> EncodeMarkingConfig(const MarkingPrintConfig& config);
// The configuration in a file text, as Load reads it.
Result<LoadedMarkingConfig> DecodeMarkingConfig(std::string_view text, std::string_view name);

}  // namespace korvel::marking
