// Small file-system helpers shared by the agent and the marking module:
// existence checks, directory queries, guarded recursive removal and token
// files written next to the caller. No shared state; safe from any thread
// (WriteTokenFileWithExtension depends on the current directory).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "util/safe_fs.h"

namespace korvel::util {

// False only when looking the path up fails with "does not exist"; any
// other failure (no search permission, for example) counts as existing.
bool FileExists(const std::filesystem::path& path);

// The entries of dir that are directories (links are not followed), each
// joined to dir, in name order.
Result<std::vector<std::filesystem::path>> SubDirs(const std::filesystem::path& dir);

// The first entry of dir in name order that is not a directory and whose
// name ends with extension, both compared in lower case; joined to dir.
// An empty path (and no error) when none matches.
Result<std::filesystem::path> GetFileWithExtension(const std::filesystem::path& dir, std::string_view extension);

// Removes sub_folder with everything in it, but only when its parent
// directory, compared in lower case, ends with required_parent_dir.
// Answers whether it was removed without error. An empty
// required_parent_dir, or a sub_folder that is the file-system root or
// the current directory, never removes anything.
bool DeleteSubFolder(const std::filesystem::path& sub_folder, std::string_view required_parent_dir);

// Opens path to write it afresh as a private plain file: created with mode
// 0600 when missing, otherwise truncated and set to 0600, but only once the
// open file is known to be a regular file of one name and, with ours_only,
// of this process's user. A symbolic or hard link or a FIFO planted under
// the name is refused instead of redirecting or blocking the write. Errors
// name path: "open <path>: ...", "<path> is not a regular file", "<path>
// belongs to another user (uid N)", "<path> has other names (hard links)".
Result<File> OpenPrivateFileForRewrite(const std::string& path, bool ours_only);

// Writes token + "\n" to "<subject>.<extension>" in the current directory
// ("/", "\" and ":" in that name become "_"), permission 0600, and
// returns the absolute path. An earlier file of that name is replaced
// atomically (a temporary file beside it, synced, renamed over it), so a
// failed write leaves it as it was; it must be a regular file of this
// user with one name, as for OpenPrivateFileForRewrite.
Result<std::filesystem::path> WriteTokenFileWithExtension(std::string_view subject, std::string_view token,
                                                          std::string_view extension);

// Creates directory and its missing parents, each new one with mode
// (subject to the umask). An existing directory on the way is fine; an
// existing non-directory fails with ENOTDIR.
Result<> CreateDirectories(const std::filesystem::path& directory, mode_t mode);

// subject + "." + extension with "/", "\" and ":" replaced by "_".
std::string TokenFileName(std::string_view subject, std::string_view extension);

}  // namespace korvel::util
