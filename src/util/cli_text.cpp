/*
 * Wraps text and writes console lines, turning stream failures into results. WordWrap splits the
 * text at newlines and lets WrapLine fill a shared output string line by line. The writers refuse
 * a null stream and test its state after each write.
 */
#include "util/cli_text.h"

namespace korvel::util {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Number of UTF-8 code points: continuation bytes do not start a column.
std::size_t Columns(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // A two-byte letter such as C3 A9 counts once, because A9 & C0 is 80.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Expects a line without a newline. Each round takes one run of blanks and the word after it.
void WrapLine(std::string_view line, std::size_t width, std::string& out) {
  std::size_t pos = 0;
  std::size_t used = 0;  // columns already on the current output line
  bool line_has_word = false;
  while (pos < line.size()) {
    std::size_t blank_end = pos;
    while (blank_end < line.size() && IsBlank(line[blank_end])) ++blank_end;
    std::string_view blanks = line.substr(pos, blank_end - pos);
    std::size_t word_end = blank_end;
    while (word_end < line.size() && !IsBlank(line[word_end])) ++word_end;
    std::string_view word = line.substr(blank_end, word_end - blank_end);
    pos = word_end;

    if (word.empty()) {  // trailing blanks: kept as they are
      out.append(blanks);
      break;
    }
    std::size_t need = Columns(blanks) + Columns(word);
    // At width 10, "hello world" has 5 columns used and needs 6 more, so it breaks. Without a word
    // on the line there is no break, so an overlong first word adds no empty line.
    if (line_has_word && used + need > width) {
      out.push_back('\n');
      out.append(word);
      used = Columns(word);
    } else {
      // Leading indentation of a line and blanks between words that fit stay.
      out.append(blanks).append(word);
      used += need;
    }
    line_has_word = true;
  }
}

Result<> Check(std::ostream& writer) {
  if (!writer) return Fail("write failed");
  return Ok();
}

}  // namespace

std::string WordWrap(std::string_view text, std::size_t width) {
  std::string out;
  // width must not be 0, as it divides here. The size is only an estimate.
  out.reserve(text.size() + text.size() / width + 1);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    WrapLine(text.substr(start, nl == std::string_view::npos ? nl : nl - start), width, out);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

Result<> WriteDivider(std::ostream* writer, std::string_view prefix) {
  if (writer == nullptr) return Fail("writer must not be nil");
  std::string line(prefix);
  // The test keeps the unsigned subtraction from wrapping around. A 5-byte prefix gets 60 dashes.
  if (line.size() < kConsoleWidth) line.append(kConsoleWidth - line.size(), '-');
  line.push_back('\n');
  *writer << '\n' << line;
  return Check(*writer);
}

Result<> WriteWrapln(std::ostream* writer, std::initializer_list<std::string_view> texts) {
  if (writer == nullptr) return Fail("writer must not be nil");
  for (std::string_view text : texts) {
    *writer << WordWrap(text) << '\n';
    if (auto r = Check(*writer); !r) return r;
  }
  return Ok();
}

Result<> Writeln(std::ostream* writer, std::initializer_list<std::string_view> texts) {
  if (writer == nullptr) return Fail("writer must not be nil");
  for (std::string_view text : texts) {
    *writer << text << '\n';
    if (auto r = Check(*writer); !r) return r;
  }
  return Ok();
}

Result<> GoodBye(std::ostream* writer, const Result<>& outcome) {
  // Tested before the writer, so a failed outcome returns success even with a null writer. The
  // result tells about the writing, not the outcome.
  if (!outcome) return Ok();
  return Writeln(writer, {"Bye \xF0\x9F\x91\x8B"});
}

}  // namespace korvel::util
