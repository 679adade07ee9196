// Terminal forms: yes/no questions, single and multiple choice and validated
// text fields, grouped into pages. A form is plain data that RunForm fills in
// place: interactively on a terminal (raw mode, ANSI drawing) or line by line
// when the input is not a terminal, so that set-up can be scripted.
// A form is driven by one thread; nothing here is shared or locked.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace korvel::forms {

// One visual style: ANSI colours (0-15, -1 for none), bold and blank
// padding. Rendering without colour keeps the padding only.
struct Style {
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool reverse = false;
  int padding_left = 0;
  int padding_right = 0;

  std::string Render(std::string_view text, bool colour) const;
};

// The styles of one field state (focused or blurred).
struct FieldStyles {
  std::string border_mark{};  // drawn left of every line of the field
  Style border{};
  Style card_border{};  // the page card around the fields
  Style title{};
  Style description{};
  Style error_message{};
  Style selector{};  // the mark in front of the option under the cursor
  std::string selector_mark{};
  Style option{};
  Style selected_option{};
  Style selected_prefix{};
  Style unselected_prefix{};
  Style text_input{};  // the text typed into a text field
  Style placeholder{};
  Style prompt{};
  Style focused_button{};
  Style blurred_button{};
};

// A complete look. Values, not adaptive colours: the same styles apply on a
// dark and on a light terminal background.
struct Theme {
  int margin_top = 0;
  int margin_bottom = 0;
  FieldStyles focused{};
  FieldStyles blurred{};
  Style help{};
};

// The toolkit's neutral look.
Theme BaseTheme();
// The look of every Korvel form: the base theme with margins of one line,
// cyan focus borders and typed text, and selector marks drawn like the
// focused button without its padding.
Theme GetKorvelTheme();

// A yes/no question. `value` holds the initial answer, then the answer.
struct Confirm {
  std::string title{};
  std::string description{};
  std::string affirmative = "Yes";
  std::string negative = "No";
  bool value = false;
};

// One option out of a list. `value` is the index of the initially
// highlighted option, then of the chosen one.
struct Select {
  std::string title{};
  std::string description{};
  std::vector<std::string> options{};
  std::size_t value = 0;
};

// Any number of options out of a list. `value` holds the indices selected
// at first; after the run it holds the chosen indices in option order.
struct MultiSelect {
  std::string title{};
  std::string description{};
  std::vector<std::string> options{};
  std::vector<std::size_t> value{};
  std::size_t limit = 0;  // at most this many choices; 0 means no limit
};

// Checks a text entry when it is confirmed; the error text is shown to the
// user, who is asked again.
using Validator = std::function<Result<>(std::string_view)>;

// A line of text. `value` holds the initial text, then the entry.
struct Input {
  std::string title{};
  std::string description{};
  std::string placeholder{};
  std::size_t char_limit = 0;  // in characters, not bytes; 0 means no limit
  Validator validate{};
  std::string value{};
};

using Field = std::variant<Confirm, Select, MultiSelect, Input>;

// Fields shown together; a form shows one page at a time.
struct Page {
  std::string title{};
  std::vector<Field> fields{};
};

struct Form {
  std::vector<Page> pages;
  bool show_help = true;
  Theme theme = GetKorvelTheme();

  // The field at (page, index) as the given kind, or nullptr when there is
  // no such field or it is of another kind.
  template <typename T>
  T* Get(std::size_t page, std::size_t index) {
    if (page >= pages.size() || index >= pages[page].fields.size()) return nullptr;
    return std::get_if<T>(&pages[page].fields[index]);
  }
};

// Where a form reads and writes. With a terminal descriptor (>= 0) the
// form runs interactively: keys are read from that descriptor and the
// drawing goes to `out`. Otherwise lines are read from `in`.
struct FormIO {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  int terminal_fd = -1;
  bool colour = false;  // interactive mode only
};

// Standard input and output; interactive when standard input is a
// terminal, coloured unless NO_COLOR is set or TERM is "dumb".
FormIO StandardIO();

// Runs the form and fills in the values. Ctrl+C, Esc or the end of the
// input abort the form with the aborted error (see IsAborted).
Result<> RunForm(Form& form, const FormIO& io);
Result<> RunForm(Form& form);

// The error of an aborted form, and the test for it through any wrapping.
Error AbortedError();
bool IsAborted(const Error& error);

}  // namespace korvel::forms
