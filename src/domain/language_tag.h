// The BCP 47 language-tag rule applied to a job's language_tag. Pure
// function over ICU's read-only locale data; safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvel::domain {

// Succeeds when tag is a well-formed BCP 47 tag whose language, script,
// region and variant subtags are registered (deprecated codes and the legacy
// "grandfathered" tags such as "i-klingon" or "zh-min-nan" included;
// private-use ranges accepted). Fails with "empty language tag" for "" and
// otherwise with "invalid language tag: " followed by the parser's reason:
// "tag is not well-formed" or "subtag \"xq\" is well-formed but unknown".
// Registration follows ICU's language, script and region data, and a table
// of the registry's variants of our own (ICU has none).
Result<> IsValidLanguageTag(std::string_view tag);

}  // namespace korvel::domain
