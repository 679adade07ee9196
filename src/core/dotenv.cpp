#include "core/dotenv.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "core/file_reader.h"

namespace korvel {
namespace {

constexpr size_t kMaxFileSize = 1 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool IsValidKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// What may follow a closing quote: nothing, or a comment.
bool IsEmptyOrComment(std::string_view tail) {
  tail = Trim(tail);
  return tail.empty() || tail.front() == '#';
}

std::optional<std::string> DoubleQuoted(std::string_view text) {
  std::string value;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return IsEmptyOrComment(text.substr(i + 1)) ? std::optional(value) : std::nullopt;
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      switch (next) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        default:  // unknown escapes stay as written
          value += '\\';
          value += next;
      }
      continue;
    }
    value += c;
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> SingleQuoted(std::string_view text) {
  size_t end = text.find('\'');
  if (end == std::string_view::npos || !IsEmptyOrComment(text.substr(end + 1))) return std::nullopt;
  return std::string(text.substr(0, end));
}

std::string Unquoted(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && IsBlank(text[i - 1])) {
      text = text.substr(0, i);
      break;
    }
  }
  return std::string(Trim(text));
}

std::optional<DotenvEntry> ParseLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) line = Trim(line.substr(6));
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = Trim(line.substr(0, equals));
  if (!IsValidKey(key)) return std::nullopt;

  std::string_view raw = line.substr(equals + 1);
  std::string_view rest = raw;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  std::optional<std::string> value;
  if (rest.starts_with('"')) {
    value = DoubleQuoted(rest.substr(1));
  } else if (rest.starts_with('\'')) {
    value = SingleQuoted(rest.substr(1));
  } else {
    value = Unquoted(raw);
  }
  // The C environment cannot hold a NUL; cutting the value there would
  // set something the file does not say.
  if (!value || value->find('\0') != std::string::npos) return std::nullopt;
  return DotenvEntry{std::string(key), std::move(*value)};
}

}  // namespace

std::vector<DotenvEntry> ParseDotenv(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);  // UTF-8 byte order mark
  std::vector<DotenvEntry> entries;
  std::unordered_map<std::string, size_t> index;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    auto entry = ParseLine(line);
    if (!entry) continue;
    auto [it, inserted] = index.try_emplace(entry->key, entries.size());
    if (inserted) {
      entries.push_back(std::move(*entry));
    } else {
      entries[it->second].value = std::move(entry->value);
    }
  }
  return entries;
}

Result<> LoadDotenv(const std::filesystem::path& path, bool override) {
  // A FIFO or a terminal under the name must not hold every command at
  // start-up; a file over the limit counts as unreadable as a whole.
  auto content = ReadRegularFile(path, kMaxFileSize);
  if (!content) return Fail(std::move(content.error()));
  for (const auto& entry : ParseDotenv(*content)) {
    if (!override && std::getenv(entry.key.c_str()) != nullptr) continue;
    if (::setenv(entry.key.c_str(), entry.value.c_str(), 1) != 0) {
      return Fail(Error::FromErrno(errno, "setenv " + entry.key));
    }
  }
  return Ok();
}

void InitEnv() {
  // Both files are optional conveniences for developers and operators. The
  // existence test keeps the common case (no files) free of error building,
  // which every command pays for at start-up.
  if (::access(".env", F_OK) == 0) (void)LoadDotenv(".env", false);
  if (::access(".env.local", F_OK) == 0) (void)LoadDotenv(".env.local", true);
}

}  // namespace korvel
