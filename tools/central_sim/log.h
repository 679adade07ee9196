// One-line log records of the Central double on standard error
// ("<time> <LEVEL> <message> key=value ..."). Tokens are never passed here.
// Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::central_sim {

using LogField = std::pair<std::string_view, std::string>;

void LogInfo(std::string_view message, std::initializer_list<LogField> fields = {});
void LogWarn(std::string_view message, std::initializer_list<LogField> fields = {});
void LogError(std::string_view message, std::initializer_list<LogField> fields = {});

}  // namespace korvel::central_sim
