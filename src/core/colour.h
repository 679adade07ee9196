// The colour rule of every user-facing output: ANSI colour codes are written
// only when standard output is a terminal, NO_COLOR is unset or empty and
// TERM is not "dumb". The rule is evaluated on first use and cached for the
// life of the process; every function here may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// True when coloured output is allowed (see above).
bool IsColorEnabled();

// The text wrapped in ESC[36m / ESC[33m / ESC[31m ... ESC[0m when colour is
// enabled; the text unchanged otherwise.
std::string Cyan(std::string_view text);
std::string Yellow(std::string_view text);
std::string Red(std::string_view text);

// The rule itself, for given facts. A null pointer means the variable is unset.
bool ColorRuleAllows(bool stdout_is_terminal, const char* no_color, const char* term);

// Forces the answer of IsColorEnabled (tests that compare exact output, which
// must not depend on whether the test runs in a terminal); nullopt returns
// to the evaluated rule.
void OverrideColorForTesting(std::optional<bool> enabled);

}  // namespace korvel
