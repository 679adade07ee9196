/*
 * Checks and repairs a form's starting values, then either hands the form to the terminal driver
 * or asks its fields one by one over plain streams. Both ways write answers straight into the
 * caller's Form, so values entered before an abort stay changed. In line mode Run visits the
 * fields in order, the matching Ask overload prints the question, and ReadAccepted and ReadAnswer
 * fetch lines until one is acceptable. The preparation has to come first, since the code that asks
 * indexes the option lists without checking again. The rest builds the themes and turns a style
 * into ANSI text.
 */
#include "util/forms.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/colour.h"
#include "util/forms_terminal.h"

namespace korvel::forms {
namespace {

// Longer answer lines are refused rather than buffered without bound.
constexpr std::size_t kMaxLineBytes = 4096;

// Cuts blanks and tabs only. The result is a view into text, so the text must outlive it. The
// early return for an all-blank text is needed because substr throws when its start is npos.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Folds only A to Z, whatever the locale. Bytes of multi-byte characters pass unchanged, so "É"
// and "é" stay different.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); });
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
// character: "né" is the three bytes 0x6E 0xC3 0xA9 and counts as 2.
std::size_t CountCharacters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The indices must be valid for options, as they are not checked here; Prepare drops those out of
// range before any question is asked.
std::string JoinLabels(const std::vector<std::string>& options, const std::vector<std::size_t>& chosen) {
  if (chosen.empty()) return "none";
  std::string text;
  for (std::size_t index : chosen) {
    if (!text.empty()) text += ", ";
    text += options[index];
  }
  return text;
}

// Finds an option by its 1-based number or its label (case-insensitive).
std::optional<std::size_t> MatchOption(const std::vector<std::string>& options, std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  // An answer of digits alone is taken as a position and not compared with the labels, so a label
  // such as "2024" is chosen by its number in the list.
  if (std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Six digits at most keeps stoul far from overflow, which it would report by throwing. Leading
    // zeros are fine: "000002" gives 2 and so index 1.
    if (answer.size() > 6) return std::nullopt;
    const std::size_t number = std::stoul(std::string(answer));
    if (number >= 1 && number <= options.size()) return number - 1;
    return std::nullopt;
  }
  const std::string wanted = Lower(answer);
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Labels are trimmed because the answer arrives trimmed. The first match wins when two labels
    // differ only in case.
    if (Lower(Trim(options[i])) == wanted) return i;
  }
  return std::nullopt;
}

// Asks the questions of a form one line at a time.
class LineRunner {
 public:
  LineRunner(std::istream& in, std::ostream& out, bool help) : in_(in), out_(out), help_(help) {}

  // While first is set, no blank line is due before the next output. A page title sets it again,
  // so the first field follows its title directly, while later fields and titles are set apart by
  // a blank line. An abort ends the run at once and leaves the remaining fields at their initial
  // values.
  Result<> Run(Form& form) {
    bool first = true;
    for (Page& page : form.pages) {
      if (!page.title.empty()) {
        if (!first) out_ << "\n";
        out_ << page.title << "\n";
        first = true;
      }
      for (Field& field : page.fields) {
        if (!first) out_ << "\n";
        first = false;
        // The type held by the variant picks the Ask overload, so a new field kind without one
        // does not compile.
        auto asked = std::visit([this](auto& f) { return Ask(f); }, field);
        if (!asked) return asked;
      }
    }
    out_.flush();
    return Ok();
  }

 private:
  void Header(const std::string& title, const std::string& description) {
    out_ << title << "\n";
    if (!description.empty()) out_ << "  " << description << "\n";
  }

  void Help(std::string_view text) {
    if (help_) out_ << "  " << text << "\n";
  }

  // Prompts and reads one answer line; nullopt at the end of the input.
  std::optional<std::string> ReadAnswer(bool& too_long) {
    out_ << "> " << std::flush;
    std::string line;
    bool any = false;
    too_long = false;
    // Reading from the stream buffer byte by byte allows the length to be bounded on the way. The
    // state flags of in_ are not updated by this, so the end of the input is known only from the
    // eof value below.
    std::streambuf* buffer = in_.rdbuf();
    if (buffer == nullptr) return std::nullopt;
    for (;;) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      // Tells an empty line, which is an answer, from the end of the input, which is not. A last
      // line without a newline still counts as an answer.
      any = true;
      if (c == '\n') break;
      if (line.size() < kMaxLineBytes) {
        line.push_back(static_cast<char>(c));
      } else {
        // The rest of an overlong line is read and dropped up to its newline; stopping early would
        // make the remainder the answer to the next prompt.
        too_long = true;
      }
    }
    if (!any) {
      out_ << "\n";
      return std::nullopt;
    }
    // Accepts lines that end in CR LF as well as LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Redirected input does not show up in the output by itself, so the answer is echoed to keep
    // the transcript readable.
    out_ << (too_long ? "(too long)" : line) << "\n";
    return line;
  }

  // Asks again until a line fits, so the Ask overloads see nullopt only at the end of the input.
  std::optional<std::string> ReadAccepted() {
    for (;;) {
      bool too_long = false;
      auto line = ReadAnswer(too_long);
      if (!line || !too_long) return line;
      out_ << fmt::format("The answer is longer than {} bytes.", kMaxLineBytes) << "\n";
    }
  }

  // Answers are compared trimmed and in lower case, so "Y", " yes " and the field's own labels in
  // any case all match. An empty line returns without touching value, which leaves the initial
  // answer standing.
  Result<> Ask(Confirm& field) {
    Header(field.title, field.description);
    out_ << "  y) " << field.affirmative << "\n";
    out_ << "  n) " << field.negative << "\n";
    Help(fmt::format("Type y or n; an empty line answers {}.", field.value ? field.affirmative : field.negative));
    for (;;) {
      auto line = ReadAccepted();
      if (!line) return Fail(AbortedError());
      const std::string answer = Lower(Trim(*line));
      if (answer.empty()) return Ok();
      if (answer == "y" || answer == "yes" || answer == Lower(Trim(field.affirmative))) {
        field.value = true;
        return Ok();
      }
      if (answer == "n" || answer == "no" || answer == Lower(Trim(field.negative))) {
        field.value = false;
        return Ok();
      }
      out_ << "Answer y, yes, n or no.\n";
    }
  }

  void Options(const std::vector<std::string>& options) {
    for (std::size_t i = 0; i < options.size(); ++i) out_ << "  " << (i + 1) << ") " << options[i] << "\n";
  }

  Result<> Ask(Select& field) {
    Header(field.title, field.description);
    Options(field.options);
    // Indexing with value relies on Prepare, which refuses an empty list and resets an index out
    // of range to 0.
    Help(fmt::format("Type a number or a label; an empty line answers {}.", field.options[field.value]));
    for (;;) {
      auto line = ReadAccepted();
      if (!line) return Fail(AbortedError());
      // A view into *line, valid until the end of this turn of the loop.
      const std::string_view answer = Trim(*line);
      if (answer.empty()) return Ok();
      if (auto match = MatchOption(field.options, answer)) {
        field.value = *match;
        return Ok();
      }
      out_ << fmt::format("\"{}\" is not one of the options.", answer) << "\n";
    }
  }

  // Splits at commas; a piece that is not an option as a whole is split
  // again at blanks, so labels with blanks still work.
  std::optional<std::set<std::size_t>> ParseChoices(const std::vector<std::string>& options, std::string_view answer,
                                                    std::string& unknown) {
    // The set drops repeated choices and yields the rest in option order: "3,1,3" gives indices 0
    // and 2.
    std::set<std::size_t> chosen;
    std::size_t start = 0;
    // With <= an answer ending in a comma gets one last pass with an empty piece, which is
    // skipped. Once no comma is left, start becomes size + 1 and the loop ends.
    while (start <= answer.size()) {
      std::size_t comma = answer.find(',', start);
      if (comma == std::string_view::npos) comma = answer.size();
      const std::string_view piece = Trim(answer.substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;
      // With the options "New York" and "Rome", "new york, 2" matches piece by piece and gives 0
      // and 1, while "1 2" is no option as a whole and goes on to be split at the blank.
      if (auto match = MatchOption(options, piece)) {
        chosen.insert(*match);
        continue;
      }
      std::size_t word_start = 0;
      while (word_start < piece.size()) {
        std::size_t blank = piece.find_first_of(" \t", word_start);
        if (blank == std::string_view::npos) blank = piece.size();
        const std::string_view word = piece.substr(word_start, blank - word_start);
        word_start = blank + 1;
        if (word.empty()) continue;
        auto match = MatchOption(options, word);
        if (!match) {
          // One unknown word refuses the whole answer, so a selection is not applied in part.
          unknown = std::string(word);
          return std::nullopt;
        }
        chosen.insert(*match);
      }
    }
    return chosen;
  }

  Result<> Ask(MultiSelect& field) {
    Header(field.title, field.description);
    Options(field.options);
    Help(fmt::format("Type numbers or labels separated by commas or blanks; an empty line answers {}.",
                     JoinLabels(field.options, field.value)));
    if (field.limit > 0) Help(fmt::format("Choose at most {}.", field.limit));
    for (;;) {
      auto line = ReadAccepted();
      if (!line) return Fail(AbortedError());
      const std::string_view answer = Trim(*line);
      // An empty line keeps the current selection, while a line of commas alone parses to an empty
      // set and clears it.
      if (answer.empty()) return Ok();
      std::string unknown;
      auto chosen = ParseChoices(field.options, answer, unknown);
      if (!chosen) {
        out_ << fmt::format("\"{}\" is not one of the options.", unknown) << "\n";
        continue;
      }
      // Counts distinct choices, as repeats are already gone: "1,1,2" passes a limit of 2.
      if (field.limit > 0 && chosen->size() > field.limit) {
        out_ << fmt::format("Choose at most {}.", field.limit) << "\n";
        continue;
      }
      field.value.assign(chosen->begin(), chosen->end());
      return Ok();
    }
  }

  // The line is taken without trimming, so blanks around the text belong to the entry and a line
  // of blanks alone does not count as empty.
  Result<> Ask(Input& field) {
    Header(field.title, field.description);
    if (!field.placeholder.empty()) Help("e.g. " + field.placeholder);
    if (field.char_limit > 0) Help(fmt::format("At most {} characters.", field.char_limit));
    // A pre-filled field is shown and kept on an empty line, as a terminal
    // form keeps the text it was opened with.
    const std::string initial = field.value;
    if (!initial.empty()) Help(fmt::format("An empty line keeps {}.", initial));
    for (;;) {
      auto line = ReadAccepted();
      if (!line) return Fail(AbortedError());
      // The initial text then goes through the same checks as typed text, so the validator can
      // refuse an empty line too.
      if (line->empty()) *line = initial;
      if (field.char_limit > 0 && CountCharacters(*line) > field.char_limit) {
        out_ << fmt::format("At most {} characters.", field.char_limit) << "\n";
        continue;
      }
      if (field.validate) {
        auto valid = field.validate(*line);
        if (!valid) {
          out_ << valid.error().Text() << "\n";
          continue;
        }
      }
      // Stored only after the checks have passed, so a refused line does not reach the form.
      field.value = *line;
      return Ok();
    }
  }

  std::istream& in_;
  std::ostream& out_;
  bool help_;
};

// Brings initial values into range and refuses forms that cannot be
// answered, before anything is shown.
Result<> Prepare(Form& form) {
  for (Page& page : form.pages) {
    for (Field& field : page.fields) {
      if (auto* select = std::get_if<Select>(&field)) {
        if (select->options.empty()) return Failf("choice \"{}\" has no options", select->title);
        if (select->value >= select->options.size()) select->value = 0;
      } else if (auto* multi = std::get_if<MultiSelect>(&field)) {
        if (multi->options.empty()) return Failf("choice \"{}\" has no options", multi->title);
        std::set<std::size_t> chosen;
        // Going through a set sorts the indices and removes repeats, and a limit then keeps the
        // lowest. With 4 options and limit 2, {3, 9, 1, 3, 0} becomes {0, 1, 3} and then {0, 1}.
        for (std::size_t index : multi->value) {
          if (index < multi->options.size()) chosen.insert(index);
        }
        multi->value.assign(chosen.begin(), chosen.end());
        if (multi->limit > 0 && multi->value.size() > multi->limit) multi->value.resize(multi->limit);
      } else if (auto* input = std::get_if<Input>(&field)) {
        if (input->char_limit > 0 && CountCharacters(input->value) > input->char_limit) {
          return Failf("initial text of \"{}\" is longer than {} characters", input->title, input->char_limit);
        }
      }
    }
  }
  return Ok();
}

Style Unpadded(Style style) {
  style.padding_left = 0;
  style.padding_right = 0;
  return style;
}

}  // namespace

// The padding goes inside the colour codes so that the background covers it. Colours 0-7 become
// 30-37 and 40-47, colours 8-15 become 90-97 and 100-107: foreground 0 on background 7 gives
// "ESC[30;47m", foreground 8 gives "ESC[90m". Other values add no code, and negative padding
// counts as 0.
std::string Style::Render(std::string_view text, bool colour) const {
  std::string padded(static_cast<std::size_t>(std::max(padding_left, 0)), ' ');
  padded += text;
  padded.append(static_cast<std::size_t>(std::max(padding_right, 0)), ' ');
  if (!colour) return padded;
  std::string codes;
  auto add = [&codes](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  if (bold) add(1);
  if (reverse) add(7);
  if (foreground >= 0 && foreground < 8) add(30 + foreground);
  if (foreground >= 8 && foreground < 16) add(90 + foreground - 8);
  if (background >= 0 && background < 8) add(40 + background);
  if (background >= 8 && background < 16) add(100 + background - 8);
  if (codes.empty()) return padded;
  return "\x1b[" + codes + "m" + padded + "\x1b[0m";
}

Theme BaseTheme() {
  Theme theme;
  FieldStyles& f = theme.focused;
  f.border_mark = "┃";
  f.border = Style{.foreground = 8};
  f.card_border = Style{.foreground = 8};
  f.title = Style{.bold = true};
  f.description = Style{.foreground = 8};
  f.error_message = Style{.foreground = 9};
  f.selector_mark = "> ";
  f.selector = Style{.foreground = 7};
  f.option = Style{};
  f.selected_option = Style{.foreground = 7};
  f.selected_prefix = Style{.foreground = 7};
  f.unselected_prefix = Style{.foreground = 8};
  f.text_input = Style{};
  f.placeholder = Style{.foreground = 8};
  f.prompt = Style{.foreground = 7};
  f.focused_button = Style{.foreground = 0, .background = 7, .padding_left = 2, .padding_right = 2};
  f.blurred_button = Style{.foreground = 7, .background = 0, .padding_left = 2, .padding_right = 2};

  // The blurred look starts as a copy, so this line must follow the focused settings above. Later
  // changes to one look do not reach the other.
  theme.blurred = f;
  theme.blurred.border_mark = " ";
  theme.blurred.border = Style{};
  theme.blurred.card_border = Style{};
  theme.blurred.title = Style{.foreground = 8};
  theme.blurred.selector = Style{.foreground = 8};
  theme.blurred.text_input = Style{.foreground = 8};
  theme.blurred.focused_button = theme.blurred.blurred_button;
  theme.help = Style{.foreground = 8};
  return theme;
}

Theme GetKorvelTheme() {
  Theme theme = BaseTheme();
  theme.margin_top = 1;
  theme.margin_bottom = 1;
  theme.focused.border.foreground = 6;
  theme.focused.card_border.foreground = 6;
  theme.focused.text_input.foreground = 6;
  // The button's padding is removed because mark and label are drawn side by side; with it they
  // would shift against the other options, which are indented by the width of the bare mark.
  theme.focused.selector = Unpadded(theme.focused.focused_button);
  theme.focused.selected_option = Unpadded(theme.focused.focused_button);
  return theme;
}

FormIO StandardIO() {
  FormIO io;
  io.in = &std::cin;
  io.out = &std::cout;
  io.terminal_fd = ::isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1;
  io.colour = IsColorEnabled();
  return io;
}

// The form is prepared before the mode is chosen, so both modes may rely on non-empty option lists
// and indices in range. The input stream is needed only in line mode; a terminal form may leave it
// null.
Result<> RunForm(Form& form, const FormIO& io) {
  if (io.out == nullptr) return Fail("form output must not be nil");
  if (auto prepared = Prepare(form); !prepared) return prepared;
  if (io.terminal_fd >= 0) return internal::RunTerminalForm(form, io);
  if (io.in == nullptr) return Fail("form input must not be nil");
  return LineRunner(*io.in, *io.out, form.show_help).Run(form);
}

Result<> RunForm(Form& form) { return RunForm(form, StandardIO()); }

// IsAborted recognises this error by its code alone, so the two functions must keep using the same
// one.
Error AbortedError() { return Error("user aborted", std::make_error_code(std::errc::operation_canceled)); }

bool IsAborted(const Error& error) { return error.Is(std::errc::operation_canceled); }

}  // namespace korvel::forms
