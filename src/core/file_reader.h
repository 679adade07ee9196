// The one way the agent reads a whole file: configuration, update and
// dotenv files, the credential fallback file, changelogs, identity files.
// A local user may have put anything under such a name, so the file is
// opened without blocking (a FIFO or a terminal never holds the caller), only
// a regular file is read, and never more than a limit that fits the kind of
// file (a link to /dev/zero fails at once instead of exhausting memory).
// No shared state; safe from any thread.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

// The flags of every open for reading: a FIFO without writer or a device
// does not block the open, a terminal never becomes the controlling one,
// and the descriptor is not inherited by programs we start.
inline constexpr int kReadOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Reads the whole file at path, at most max_bytes. The errors say what
// failed about path:
//   "open <path>: no such file or directory" (not found) and the other
//     failures of open(2), with the condition of their code;
//   "read <path>: is a directory" (invalid input);
//   "read <path>: not a regular file" (a FIFO, device or socket; invalid
//     input);
//   "read <path>: file is larger than <max_bytes> bytes" (invalid input).
// A caller whose messages name the file in a phrase of its own passes it as
// phrase: every failure then reads "<phrase>: <reason>" ("<phrase>: no such
// file or directory").
Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes,
                                    std::string_view phrase = {});

// ReadRegularFile that also takes a pipe under the name, for a file an
// operator hands over on the command line (`korvel admin-import <(...)`).
// The pipe is read until its writer closes it, never more than max_bytes
// and never longer than pipe_timeout: "read <path>: no data within <n> ms"
// (deadline exceeded). A pipe nobody writes to reads as empty. Devices,
// sockets and directories are refused as by ReadRegularFile.
Result<std::string> ReadRegularFileOrPipe(const std::filesystem::path& path, std::size_t max_bytes,
                                          std::chrono::milliseconds pipe_timeout, std::string_view phrase = {});

// The same for a descriptor the caller opened with kReadOpenFlags (for
// example beneath a confined directory); name labels the errors ("read
// <name>: ..."). The descriptor stays open.
Result<std::string> ReadRegularFileAt(int fd, std::string_view name, std::size_t max_bytes);

}  // namespace korvel
