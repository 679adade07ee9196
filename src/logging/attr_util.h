// Attribute rules shared by the handlers. Internal to the logging library.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace korvel::logging {

// Attributes that no handler prints: an empty key with a null value, and
// groups that contain nothing printable.
bool IsEmptyAttr(const Attr& a);
bool HasNonEmptyAttr(std::span<const Attr> attrs);

// The component a source file belongs to: the name of its directory
// ("src/jobs/worker.cpp" -> "jobs"); the file's stem when it has none.
std::string SourcePackage(std::string_view file);

}  // namespace korvel::logging
