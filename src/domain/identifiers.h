// The identifier rule for names that become one segment of a broker topic
// or of a URL path: app, controller and agent names, subjects, job IDs.
// Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvel::domain {

// The characters an identifier may consist of.
inline constexpr std::string_view kIdentifierAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:,;@";

// Succeeds when name is a valid single segment. The checks run in this
// order and the first failure is reported: "empty name", "identifier
// contains whitespace" (any Unicode white space), "identifier contains NUL
// byte", "identifier contains invalid characters /+#", "identifier contains
// characters outside the allowed alphabet" (ill-formed UTF-8 lands here).
// There is no length limit.
Result<> IsValidMQTTSingleSegmentName(std::string_view name);

}  // namespace korvel::domain
