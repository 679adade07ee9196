/*
 * Builds each record as a complete line in memory, then writes it to standard error under one
 * mutex, so that records from several threads do not mix. The public functions differ only in the
 * level they pass to Write.
 */
#include "central_sim/log.h"

#include <cstdio>
#include <mutex>

#include "central_sim/events.h"

namespace korvel::central_sim {
namespace {

std::mutex g_log_mutex;

void Write(std::string_view level, std::string_view message, std::initializer_list<LogField> fields) {
  std::string line = NowRfc3339();
  line += ' ';
  line += level;
  line += " central_sim: ";
  line += message;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    // An empty value is quoted so that it shows as key="" instead of a bare "key=".
    bool quote = value.empty() || value.find_first_of(" \"=") != std::string::npos;
    if (quote) line += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') line += '\\';
      // Line breaks become spaces, which keeps a record on one line.
      line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    if (quote) line += '"';
  }
  line += '\n';
  // Taken only now, so threads do not wait while another one formats its record.
  std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogInfo(std::string_view message, std::initializer_list<LogField> fields) { Write("INFO", message, fields); }
void LogWarn(std::string_view message, std::initializer_list<LogField> fields) { Write("WARN", message, fields); }
void LogError(std::string_view message, std::initializer_list<LogField> fields) { Write("ERROR", message, fields); }

}  // namespace korvel::central_sim
