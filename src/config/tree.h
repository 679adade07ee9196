// The configuration tree: the whole content of a configuration file as an
// ordered JSON value, whatever the file's format, so that sections the agent
// does not know survive a rewrite. Readers and writers for YAML, JSON and
// TOML. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::config {

using Tree = nlohmann::ordered_json;

// Files above this size are refused instead of parsed.
inline constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;
// Deeper nesting is refused: no configuration needs it and it guards the
// recursive conversions against hostile input.
inline constexpr int kMaxTreeDepth = 64;

// Parses `text` in `format` ("yaml", "json" or "toml"). Errors name `name`
// and, where the parser gives them, the line and column. An empty document
// is an empty object. Text that is not UTF-8 is an error in every format;
// YAML text is checked by CheckYamlText.
Result<Tree> ParseTree(std::string_view text, std::string_view format, std::string_view name);

// Writes the tree in `format`; the top level must be an object. Unknown
// formats are "unsupported configuration file format: <format>".
Result<std::string> EmitTree(const Tree& tree, std::string_view format);

// YAML files must be UTF-8 text without control characters other than tab
// and line breaks. yaml-cpp reads other bytes as they are, but its writer
// then changes them (a Latin-1 folder name) or writes what it cannot read
// back (a NUL), so a rewrite of the file would alter or break it. Errors:
// "<name>: not UTF-8 text", "<name>: control character at byte <n>".
Result<> CheckYamlText(std::string_view text, std::string_view name);

// The format-specific halves.
Result<Tree> ParseYamlTree(std::string_view text, std::string_view name);
Result<std::string> EmitYamlTree(const Tree& tree);
Result<Tree> ParseTomlTree(std::string_view text, std::string_view name);
Result<std::string> EmitTomlTree(const Tree& tree);

}  // namespace korvel::config
