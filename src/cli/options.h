// The option records of the `korvel` commands: one per command that has
// flags, owned by its Command, filled by flag parsing and read by the body.
// Plain data, main thread only like the tree. The central defaults that
// `init` overrides are process-wide by design (core/central_defaults.h).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace korvel::cli {

// Commands whose only own flag is --config (run, idy, present, remove,
// marking-print and the admin and app commands).
struct ConfigFileOptions {
  std::string config_file;
};

struct InitOptions {
  std::string config_file;
  // Empty: Central generates one.
  std::string name;
};

struct ControlOptions {
  std::string config_file;
  std::string payload;
  std::string name;
  std::string type;
  std::string content_type;
};

struct SbomOptions {
  // Names and licence identifiers only.
  bool short_form = false;
};

// Nothing: a command without flags of its own (stop, version, help, ...).
using CommandOptions = std::variant<std::monostate, ConfigFileOptions, InitOptions, ControlOptions, SbomOptions>;

// The --config value of a record that has one; empty for the others.
inline std::string_view ConfigFileOf(const CommandOptions& options) {
  return std::visit(
      [](const auto& o) -> std::string_view {
        if constexpr (requires { o.config_file; }) {
          return o.config_file;
        } else {
          return {};
        }
      },
      options);
}

}  // namespace korvel::cli
