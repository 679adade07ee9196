// Whole-file reads with an upper size bound, for the files the marking
// module takes from other programs (its configuration, the printer list,
// spooler projects): a file that is too large, or not a regular file, is
// an error instead of a memory or time sink. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace korvel::marking {

// The whole content of path. Fails with the errno of open/read (so that
// IsNotFound works), "<path> is not a regular file" or "<path> is larger
// than <max_bytes> bytes".
Result<std::string> ReadBoundedFile(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace korvel::marking
