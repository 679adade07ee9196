/*
 * Wraps text in ANSI colour sequences when standard output should show them. The decision is made
 * from the terminal and environment on first use, then kept for the process. An override, while
 * set, takes precedence over it.
 */
#include "core/colour.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvel {
namespace {

// 0 = not evaluated yet, 1 = off, 2 = on. Evaluating twice at the same time is
// harmless: both threads compute the same answer.
std::atomic<int> evaluated{0};
// 0 = no override, 1 = forced off, 2 = forced on.
std::atomic<int> forced{0};

std::string Paint(std::string_view code, std::string_view text) {
  if (!IsColorEnabled()) return std::string(text);
  std::string out;
  // The 4 extra bytes hold the reset sequence: ESC, '[', '0', 'm'.
  out.reserve(code.size() + text.size() + 4);
  out.append(code).append(text).append("\x1b[0m");
  return out;
}

}  // namespace

bool ColorRuleAllows(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal) return false;
  // An empty NO_COLOR counts as unset.
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return true;
}

bool IsColorEnabled() {
  // Returning here leaves the cached answer untouched, so clearing the override brings it back.
  if (int f = forced.load(std::memory_order_relaxed); f != 0) return f == 2;
  int state = evaluated.load(std::memory_order_acquire);
  if (state == 0) {
    bool allowed = ColorRuleAllows(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
    state = allowed ? 2 : 1;
    // Later changes to NO_COLOR or TERM, or a redirected stdout, go unnoticed.
    evaluated.store(state, std::memory_order_release);
  }
  return state == 2;
}

std::string Cyan(std::string_view text) { return Paint("\x1b[36m", text); }
std::string Yellow(std::string_view text) { return Paint("\x1b[33m", text); }
std::string Red(std::string_view text) { return Paint("\x1b[31m", text); }

void OverrideColorForTesting(std::optional<bool> enabled) {
  forced.store(enabled ? (*enabled ? 2 : 1) : 0, std::memory_order_relaxed);
}

}  // namespace korvel
