// File operations shared by the configuration files of the agent: the
// configuration directory, the format of a file by its extension, the write
// probe and the atomic replace confined to the configuration directory.
// Stateless; safe from any thread (the file system is the only shared state).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::config {

// "/etc/korvel", or the directory named by KORVEL_CONFIG_DIR when set and
// not empty.
std::filesystem::path ConfigDir();

// The lower-cased extension of the last path element without its dot:
// "yaml", "json" or "toml". Anything else (".yml" too) is
// "unsupported format for configuration file: <name>".
Result<std::string> FormatFromName(std::string_view name);

// Refuses configuration names that would leave the configuration
// directory: absolute names and names that climb above it with "..".
Result<> CheckConfigName(std::string_view name);

// Probes, before a first write or a destructive change, that `name` can be
// written inside `directory`: known format, directory created (0700), not a
// directory at the name, an existing file writable, and an atomic write of
// an empty probe file that is removed again. Writes nothing else.
Result<> EnsureSavePossible(const std::filesystem::path& directory, std::string_view name);

// Replaces `name` inside `directory` atomically with `bytes`, creating the
// directory (0700) when missing: readers see the old or the new content,
// never a mix.
Result<> WriteFileAtomic(const std::filesystem::path& directory, std::string_view name, std::string_view bytes,
                         mode_t permission);

}  // namespace korvel::config
