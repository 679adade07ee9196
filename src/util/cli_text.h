// Plain-text helpers shared by the command line and by any module that writes
// to the console (the bill of materials, the run and control banners):
// word wrapping at the console width, the divider line, the farewell line.
// Stateless; safe to call from any thread on distinct writers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::util {

// Width of every wrapped console text and of the divider line.
inline constexpr std::size_t kConsoleWidth = 65;

// Word-wraps text at `width` columns (counted in UTF-8 code points). Lines
// break only at blanks (space or TAB), and the blanks at a break are dropped;
// a word longer than the width stays whole on its own line; existing line
// breaks are kept.
std::string WordWrap(std::string_view text, std::size_t width = kConsoleWidth);

// Writes an empty line, then `prefix` extended with "-" to exactly 65 bytes
// (a longer prefix is written unchanged). Fails with "writer must not be nil"
// for a null writer.
Result<> WriteDivider(std::ostream* writer, std::string_view prefix);

// Writes each text word-wrapped at 65 columns and followed by a newline.
Result<> WriteWrapln(std::ostream* writer, std::initializer_list<std::string_view> texts);

// Writes each text followed by a newline; stops at the first failed write.
Result<> Writeln(std::ostream* writer, std::initializer_list<std::string_view> texts);

// The farewell of the long-running commands: "Bye 👋" on its own line when
// the command ended without error, nothing otherwise.
Result<> GoodBye(std::ostream* writer, const Result<>& outcome);

}  // namespace korvel::util
