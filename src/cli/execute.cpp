/*
 * Turns a list of words into the run of one command in a command tree. Execute lends the tree its
 * writers and turns the outcome into an exit status; ExecuteCommand does the work by calling Find,
 * then ParseFlags on the words Find leaves over, then the checks and the body. Find and ParseFlags
 * walk the words separately, so both depend on knowing which flags consume the following word. The
 * shared state lives in the Command: parsing fills the bound flag variables and the changed marks,
 * which the required-flag check reads afterwards.
 */
#include "cli/execute.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "cli/help.h"
#include "logging/writer.h"

namespace korvel::cli {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Maps ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale and UTF-8 sequences survive.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Edit distance with a single row kept: before round i, row[j] is the cost of turning the first
// i-1 characters of a into the first j of b. For "rn" and "run" the row goes from 0 1 2 3 to 1 0 1
// 2 and then to 2 1 1 1, so the distance is 1.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] must be saved before it is overwritten, since it is the diagonal neighbour
      // of the next column.
      std::size_t above = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A character as a single-quoted literal, for short-flag messages.
std::string QuoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

// Whether the flag spelled `name` consumes the next word as its value. A flag
// the command does not know is assumed to take one, so that the word after
// it is not mistaken for a command name.
bool LongTakesValue(Command& command, std::string_view name) {
  Flag* flag = command.LookupFlag(name);
  return flag == nullptr || flag->boolean == nullptr;
}

bool ShortTakesValue(Command& command, char shorthand) {
  Flag* flag = command.LookupShorthand(shorthand);
  return flag == nullptr || flag->boolean == nullptr;
}

// True when `s` is a flag word whose value is the next word.
bool FlagWithSeparateValue(Command& command, std::string_view s) {
  // A word with "=" carries its own value, so the word after it is not skipped.
  if (s.find('=') != kNpos) return false;
  if (s.size() > 2 && s.starts_with("--")) return LongTakesValue(command, s.substr(2));
  if (s.size() == 2 && s[0] == '-' && s[1] != '-') return ShortTakesValue(command, s[1]);
  return false;
}

// The words of args that are neither flags nor flag values, up to "--".
std::vector<std::string> StripFlags(Command& command, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (FlagWithSeparateValue(command, s)) {
      // Steps over the value, so that in "--config run" the word run is not offered as a command
      // name when --config takes a value.
      ++i;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// args without the first occurrence of the command word `word`.
std::vector<std::string> ArgsMinusWord(Command& command, const std::vector<std::string>& args, std::string_view word) {
  // Skips flags and values by the same test as StripFlags, so the word removed is the one
  // StripFlags found. From {"--config", "run", "run"}, where --config takes a value, the third
  // word goes and the value stays.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (FlagWithSeparateValue(command, s)) {
      ++i;
    } else if ((s.empty() || s[0] != '-') && s == word) {
      std::vector<std::string> rest;
      rest.reserve(args.size() - 1);
      rest.insert(rest.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return rest;
    }
  }
  return args;
}

std::string FlagDisplayName(const Flag& flag) {
  if (flag.shorthand != '\0') return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return "--" + flag.name;
}

Result<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  // The match is exact: "tRUE" and "yes" are errors.
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return Failf("parsing {}: invalid syntax", Quote(v));
}

Result<> SetFlag(Flag& flag, std::string_view value) {
  // A null boolean marks a text flag, so text must then point to a string.
  if (flag.boolean != nullptr) {
    auto parsed = ParseBool(value);
    if (!parsed) {
      return Failf("invalid argument {} for {} flag: {}", Quote(value), Quote(FlagDisplayName(flag)),
                   parsed.error().Text());
    }
    *flag.boolean = *parsed;
  } else {
    flag.text->assign(value);
  }
  // Reached only after a value was stored. An explicit "=false" counts as changed too and so
  // satisfies a required flag.
  flag.changed = true;
  return Ok();
}

Result<> ValidateRequiredFlags(const Command& command) {
  std::vector<std::string> missing;
  for (const Flag& flag : command.Flags()) {
    if (flag.required && !flag.changed) missing.push_back(flag.name);
  }
  if (missing.empty()) return Ok();
  // Sorting makes the message independent of the order in which the flags were declared.
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (const std::string& name : missing) {
    // The separator closes one quote and opens the next, while the format string supplies the
    // outermost pair: a and b come out as "a", "b".
    if (!names.empty()) names += "\", \"";
    names += name;
  }
  return Failf("required flag(s) \"{}\" not set", names);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    switch (text[i]) {
      // The continue belongs to the for loop, so an escaped character skips the byte tests below
      // the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else if (u < 0x80) {
      out.push_back(text[i]);
    } else {
      // Keep a well-formed multi-byte sequence whole; escape stray bytes.
      std::size_t len = (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : (u & 0xF8) == 0xF0 ? 4 : 0;
      // The length test comes first so that the loop below cannot read past the end. A lead byte
      // 0xE2 asks for three bytes; with only two left it is escaped as \xe2 and the next byte is
      // judged by itself.
      bool whole = len != 0 && i + len <= text.size();
      for (std::size_t k = 1; whole && k < len; ++k) {
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      }
      if (whole) {
        out.append(text.substr(i, len));
        // One less than the length, because the loop header adds the last step.
        i += len - 1;
      } else {
        out += fmt::format("\\x{:02x}", u);
      }
    }
  }
  out += "\"";
  return out;
}

std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed) {
  std::vector<std::string> names;
  std::string want = Lower(typed);
  for (const Command* child : parent.SortedCommands()) {
    if (child->hidden) continue;
    std::string name = Lower(child->Name());
    // Both sides are compared in lower case, but the name is returned as the tree spells it. An
    // empty typed word would match every visible child, as each name starts with it.
    if (Levenshtein(want, name) <= 2 || name.starts_with(want)) names.push_back(child->Name());
  }
  return names;
}

Result<FoundCommand> Find(Command& root, const std::vector<std::string>& args) {
  Command* current = &root;
  // Each round removes one word and goes one level down, so the loop ends when no word is left or
  // the first one names no child.
  std::vector<std::string> rest = args;
  while (true) {
    std::vector<std::string> words = StripFlags(*current, rest);
    if (words.empty()) break;
    Command* next = current->FindChild(words[0]);
    if (next == nullptr) break;
    // Must run before current moves on: the word was found with the flags of this command, and the
    // child may know different ones.
    rest = ArgsMinusWord(*current, rest, words[0]);
    current = next;
  }
  // The root takes no positional words: a word that names no command is an error.
  if (current->Parent() == nullptr && !current->args && current->HasChildren()) {
    std::vector<std::string> words = StripFlags(*current, rest);
    if (!words.empty()) {
      std::string suggestions;
      for (const std::string& name : SuggestionsFor(*current, words[0])) {
        suggestions += "\t" + name + "\n";
      }
      if (!suggestions.empty()) suggestions = "\n\nDid you mean this?\n" + suggestions;
      return Failf("unknown command {} for {}{}", Quote(words[0]), Quote(current->CommandPath()), suggestions);
    }
  }
  return FoundCommand{current, std::move(rest)};
}

Result<std::vector<std::string>> ParseFlags(Command& command, const std::vector<std::string>& args) {
  command.EnsureHelpFlag();
  // Clears the marks of an earlier parse, so that ValidateRequiredFlags counts only flags given
  // this time.
  for (Flag& flag : command.Flags()) flag.changed = false;
  command.help_requested = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" are positional, not flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      // The word "--" was handled above, so body has at least one character and body[0] may be
      // read. "---x" and "--=x" are rejected here.
      if (body[0] == '-' || body[0] == '=') return Failf("bad flag syntax: {}", s);
      // Without "=" this is npos, and substr then takes the whole body as the name.
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = command.LookupFlag(name);
      if (flag == nullptr) return Failf("unknown flag: --{}", name);
      Result<> set;
      if (eq != kNpos) {
        // An empty value after "=" is passed on: it clears a text flag but is an error for a
        // boolean.
        set = SetFlag(*flag, body.substr(eq + 1));
      } else if (flag->boolean != nullptr) {
        // A boolean leaves the following word alone: in "--x false" the word false stays
        // positional, and "--x=false" is the way to switch x off.
        set = SetFlag(*flag, "true");
      } else if (i + 1 < args.size()) {
        // The next word becomes the value even when it starts with "-".
        set = SetFlag(*flag, args[++i]);
      } else {
        return Failf("flag needs an argument: {}", s);
      }
      if (!set) return std::unexpected(set.error());
      continue;
    }
    // One or more one-letter flags; a text flag takes the rest of the word
    // (after an optional "=") or the next word as its value.
    std::string_view shorts = std::string_view(s).substr(1);
    // With a boolean a and a text flag b, "-abfile" sets a to true, leaves "bfile" and gives b the
    // value "file". Each branch shortens shorts, empties it or returns, so the loop ends.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* flag = command.LookupShorthand(c);
      if (flag == nullptr) return Failf("unknown shorthand flag: {} in -{}", QuoteChar(c), shorts);
      std::string value;
      // Tested before the boolean case, so that "-a=false" can switch a boolean off.
      if (shorts.size() >= 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else if (flag->boolean != nullptr) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return Failf("flag needs an argument: {} in -{}", QuoteChar(c), shorts);
      }
      if (auto set = SetFlag(*flag, value); !set) return std::unexpected(set.error());
    }
  }
  return positional;
}

Result<> ExecuteCommand(Command& root, const std::vector<std::string>& args) {
  // Find treats an unknown flag as taking a value, so the root must know its help flag before the
  // search; otherwise "--help run" would lose the word run.
  root.EnsureHelpFlag();
  auto found = Find(root, args);
  if (!found) return std::unexpected(found.error());
  Command& command = *found->command;
  // Parsing finishes before help is considered, so an unknown flag is reported even next to
  // --help.
  auto positional = ParseFlags(command, found->args);
  if (!positional) return std::unexpected(positional.error());
  // Help wins over the argument rule and the required flags, so that
  // "korvel control -h" explains the flags it would otherwise demand.
  if (command.help_requested || !command.run) {
    CustomHelpFormat(command, *positional);
    return Ok();
  }
  // The rule is optional; without one, positional arguments reach the body unchecked.
  if (command.args) {
    if (auto r = command.args(command, *positional); !r) return r;
  }
  if (auto r = ValidateRequiredFlags(command); !r) return r;
  return command.run(command, *positional);
}

int Execute(Command& root, const std::vector<std::string>& args, logging::Writer& out, logging::Writer& err) {
  root.SetWriters(&out, &err);
  Result<> result;
  try {
    result = ExecuteCommand(root, args);
  } catch (const std::exception& e) {
    // A body must not throw; if a library still does, it ends like any error.
    result = Fail(std::string("unexpected failure: ") + e.what());
  }
  // Also reached after a caught exception, so the tree does not keep pointers to the caller's
  // writers.
  root.SetWriters(nullptr, nullptr);
  if (!result) {
    (void)err.Write("Error: " + result.error().Text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace korvel::cli
