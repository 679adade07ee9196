/*
 * Runs a form on a terminal: bytes read in raw mode are decoded to keys, the keys change a
 * session, and the session is drawn again as text lines. The decoder and the session do no input
 * or output of their own; RunTerminalForm and its helpers read, wait and draw. The session edits
 * the caller's fields in place and keeps the page, field, option cursor and validation message
 * itself. Fields are left forwards only through Advance, which a text field reaches once its
 * validator agrees, while Back goes the other way unchecked. Once raw mode is entered, each return
 * restores the terminal.
 */
#include "util/forms_terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

namespace korvel::forms::internal {
namespace {

// How long the rest of an escape sequence may take to arrive before a lone
// escape byte counts as the Esc key.
constexpr int kEscapeWaitMs = 30;

// Both prefixes are four columns wide, so labels stay in line when an option is toggled.
const char* const kSelectedPrefix = "[•] ";
const char* const kUnselectedPrefix = "[ ] ";

// The length of a UTF-8 sequence by its first byte, or 0 for a byte that cannot start one:
// continuation bytes, 0xC0 and 0xC1 (overlong forms) and anything above 0xF4.
std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Removes bytes from the end up to and including the first that is not a continuation byte, so a
// whole character goes at once: "é" (0xC3 0xA9) takes two turns. Empty text is left alone.
void PopCharacter(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) return;
  }
}

std::size_t CountCharacters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

// Appends the decoded keys to keys, which is not cleared, and returns how many bytes were used.
// With complete false, an unfinished sequence at the end is left for a later call with more bytes;
// with complete true, it is turned into a key, so all bytes are used. "ESC[A" gives Up and returns
// 3, while "ESC[" alone returns 0 until complete is set.
std::size_t DecodeKeys(std::string_view bytes, bool complete, std::vector<Key>& keys) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      // A lone escape byte may be the Esc key or the start of a sequence still arriving; only
      // complete settles it.
      if (i + 1 == n) {
        if (!complete) break;
        keys.push_back({KeyKind::kEscape, {}});
        ++i;
        continue;
      }
      const char introducer = bytes[i + 1];
      if (introducer != '[' && introducer != 'O') {
        // Esc followed by anything else: the user pressed Esc.
        keys.push_back({KeyKind::kEscape, {}});
        // Only the escape byte is used up, so the byte after it is decoded as a key of its own.
        ++i;
        continue;
      }
      // Skips the parameter and intermediate bytes (0x20-0x3F) to reach the final byte. In
      // "ESC[1;5A" j stops at the A, index 5, which is not i + 2, so the key counts as kOther and
      // not as Up.
      std::size_t j = i + 2;
      while (j < n && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) <= 0x3f) ++j;
      if (j == n) {
        if (!complete) break;
        keys.push_back({KeyKind::kOther, {}});
        i = n;
        continue;
      }
      const auto final_byte = static_cast<unsigned char>(bytes[j]);
      if (final_byte < 0x40 || final_byte > 0x7e) {
        keys.push_back({KeyKind::kOther, {}});
        // The byte that broke the sequence is not used up, so an escape byte here can start a new
        // sequence.
        i = j;
        continue;
      }
      KeyKind kind = KeyKind::kOther;
      const bool plain = j == i + 2;  // no parameters
      if (plain) {
        switch (final_byte) {
          case 'A': kind = KeyKind::kUp; break;
          case 'B': kind = KeyKind::kDown; break;
          case 'C': kind = KeyKind::kRight; break;
          case 'D': kind = KeyKind::kLeft; break;
          case 'Z': kind = introducer == '[' ? KeyKind::kShiftTab : KeyKind::kOther; break;
          default: break;
        }
      }
      keys.push_back({kind, {}});
      i = j + 1;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.push_back({KeyKind::kEnter, {}});
      // A CR directly followed by LF is one Enter, so pasted CR LF text does not confirm two
      // fields.
      i += (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\t') {
      keys.push_back({KeyKind::kTab, {}});
      ++i;
      continue;
    }
    // Terminals differ in which of these two bytes the Backspace key sends.
    if (c == 0x7f || c == 0x08) {
      keys.push_back({KeyKind::kBackspace, {}});
      ++i;
      continue;
    }
    // Raw mode switches signal keys off, so Ctrl+C arrives as this byte instead of raising SIGINT.
    if (c == 0x03) {
      keys.push_back({KeyKind::kCtrlC, {}});
      ++i;
      continue;
    }
    if (c == 0x15) {
      keys.push_back({KeyKind::kCtrlU, {}});
      ++i;
      continue;
    }
    if (c < 0x20) {
      keys.push_back({KeyKind::kOther, {}});
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(c);
    if (length == 0) {
      keys.push_back({KeyKind::kOther, {}});
      ++i;
      continue;
    }
    if (i + length > n) {
      if (!complete) break;
      keys.push_back({KeyKind::kOther, {}});
      i = n;
      continue;
    }
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) valid = false;
    }
    if (!valid) {
      keys.push_back({KeyKind::kOther, {}});
      // Skips the first byte only, so that a valid key right after a broken character is not lost.
      ++i;
      continue;
    }
    keys.push_back({KeyKind::kRune, std::string(bytes.substr(i, length))});
    i += length;
  }
  return i;
}

// Counts one column per character and none for "ESC[...m" and similar sequences. The inner loop
// stops on the final byte, which the for loop then steps over.
std::size_t VisibleWidth(std::string_view line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() &&
             (static_cast<unsigned char>(line[i]) < 0x40 || static_cast<unsigned char>(line[i]) > 0x7e))
        ++i;
      continue;
    }
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

// Starts on the first page that has fields. When there is none the session is done at once, and
// page_ is set back to a valid page, if any, because Render still uses it.
FormSession::FormSession(Form& form, bool colour) : form_(form), colour_(colour) {
  while (page_ < form_.pages.size() && form_.pages[page_].fields.empty()) ++page_;
  if (page_ == form_.pages.size()) {
    state_ = State::kDone;
    page_ = form_.pages.empty() ? 0 : form_.pages.size() - 1;
    return;
  }
  if (auto* select = std::get_if<Select>(&Current())) cursor_ = select->value;
}

// Valid only while page_ and field_ name an existing field, which the constructor, Advance and
// Back keep true as long as the session runs.
Field& FormSession::Current() { return form_.pages[page_].fields[field_]; }

// Goes to the next field, skipping pages without fields. After the last field only the state
// changes: page_ and field_ stay, so the final drawing still shows the last page.
void FormSession::Advance() {
  if (auto* multi = std::get_if<MultiSelect>(&Current())) std::sort(multi->value.begin(), multi->value.end());
  error_.clear();
  if (field_ + 1 < form_.pages[page_].fields.size()) {
    ++field_;
  } else {
    std::size_t next = page_ + 1;
    while (next < form_.pages.size() && form_.pages[next].fields.empty()) ++next;
    if (next == form_.pages.size()) {
      state_ = State::kDone;
      return;
    }
    page_ = next;
    field_ = 0;
  }
  cursor_ = 0;
  // cursor_ is shared by the choice fields, so it is set afresh whenever the focus moves: to the
  // chosen option for a Select, to the top for a MultiSelect.
  if (auto* select = std::get_if<Select>(&Current())) cursor_ = select->value;
}

// Goes to the field before, or to the last field of the nearest earlier page that has one. From
// page 2 with page 1 empty, previous drops to 1 and page 0 is entered. On the very first field
// nothing changes. The field being left is not validated, but moving forward again passes through
// it.
void FormSession::Back() {
  if (field_ > 0) {
    --field_;
  } else {
    std::size_t previous = page_;
    while (previous > 0 && form_.pages[previous - 1].fields.empty()) --previous;
    if (previous == 0) return;
    page_ = previous - 1;
    field_ = form_.pages[page_].fields.size() - 1;
  }
  error_.clear();
  cursor_ = 0;
  if (auto* select = std::get_if<Select>(&Current())) cursor_ = select->value;
}

// Keys after the end of the session are ignored. Abort and back are handled here, ahead of the
// field handlers, so they work the same in each kind of field. An abort does not undo edits
// already made to the form.
FormSession::State FormSession::HandleKey(const Key& key) {
  if (state_ != State::kRunning) return state_;
  if (key.kind == KeyKind::kCtrlC || key.kind == KeyKind::kEscape) {
    state_ = State::kAborted;
    return state_;
  }
  if (key.kind == KeyKind::kShiftTab) {
    Back();
    return state_;
  }
  // The handler may call Advance while it holds a reference to the old field. That is sound
  // because the form's vectors are not resized during a session.
  std::visit(
      [this, &key](auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, Confirm>) HandleConfirm(field, key);
        if constexpr (std::is_same_v<T, Select>) HandleSelect(field, key);
        if constexpr (std::is_same_v<T, MultiSelect>) HandleMultiSelect(field, key);
        if constexpr (std::is_same_v<T, Input>) HandleInput(field, key);
      },
      Current());
  return state_;
}

// Left and right follow the drawing, with the affirmative button on the left, and only move the
// choice. y and n choose and go on at once, so they need no Enter.
void FormSession::HandleConfirm(Confirm& field, const Key& key) {
  switch (key.kind) {
    case KeyKind::kLeft: field.value = true; break;
    case KeyKind::kRight: field.value = false; break;
    case KeyKind::kEnter:
    case KeyKind::kTab: Advance(); break;
    case KeyKind::kRune:
      if (key.text == "h") field.value = true;
      if (key.text == "l") field.value = false;
      if (key.text == "y" || key.text == "Y") {
        field.value = true;
        Advance();
      } else if (key.text == "n" || key.text == "N") {
        field.value = false;
        Advance();
      }
      break;
    default: break;
  }
}

// The value follows the cursor on every key, so Enter has nothing left to store. Writing the bound
// as cursor_ + 1 < size avoids size - 1, which would wrap for an empty list.
void FormSession::HandleSelect(Select& field, const Key& key) {
  const bool up = key.kind == KeyKind::kUp || (key.kind == KeyKind::kRune && key.text == "k");
  const bool down = key.kind == KeyKind::kDown || (key.kind == KeyKind::kRune && key.text == "j");
  if (up && cursor_ > 0) --cursor_;
  if (down && cursor_ + 1 < field.options.size()) ++cursor_;
  field.value = cursor_;
  if (key.kind == KeyKind::kEnter || key.kind == KeyKind::kTab) Advance();
}

// Moving the cursor does not choose anything here; x or a blank toggles the option under it. At
// the limit a further choice is ignored until another is removed. Sorting after each insertion
// keeps the indices in option order.
void FormSession::HandleMultiSelect(MultiSelect& field, const Key& key) {
  const bool up = key.kind == KeyKind::kUp || (key.kind == KeyKind::kRune && key.text == "k");
  const bool down = key.kind == KeyKind::kDown || (key.kind == KeyKind::kRune && key.text == "j");
  if (up && cursor_ > 0) --cursor_;
  if (down && cursor_ + 1 < field.options.size()) ++cursor_;
  if (key.kind == KeyKind::kRune && (key.text == " " || key.text == "x")) {
    auto found = std::find(field.value.begin(), field.value.end(), cursor_);
    if (found != field.value.end()) {
      field.value.erase(found);
    } else if (field.limit == 0 || field.value.size() < field.limit) {
      field.value.push_back(cursor_);
      std::sort(field.value.begin(), field.value.end());
    }
  }
  if (key.kind == KeyKind::kEnter || key.kind == KeyKind::kTab) Advance();
}

void FormSession::HandleInput(Input& field, const Key& key) {
  switch (key.kind) {
    case KeyKind::kRune:
      // The limit counts characters, so a rune of several bytes is added whole or not at all.
      if (field.char_limit == 0 || CountCharacters(field.value) < field.char_limit) field.value += key.text;
      error_.clear();
      break;
    case KeyKind::kBackspace:
      PopCharacter(field.value);
      error_.clear();
      break;
    case KeyKind::kCtrlU:
      field.value.clear();
      error_.clear();
      break;
    case KeyKind::kEnter:
    case KeyKind::kTab:
      if (field.validate) {
        auto valid = field.validate(field.value);
        if (!valid) {
          // Enter and Tab keep the focus here while the validator refuses the text. The message
          // stays until the text is edited or the focus moves.
          error_ = valid.error().Text();
          break;
        }
      }
      Advance();
      break;
    default: break;
  }
}

// Builds the frame from the current state without changing it. A finished or aborted session is
// drawn with no focused field and no help line, which is the picture left on the screen.
std::vector<std::string> FormSession::Render() const {
  std::vector<std::string> lines;
  const Theme& theme = form_.theme;
  for (int i = 0; i < theme.margin_top; ++i) lines.emplace_back();
  if (page_ < form_.pages.size()) {
    const Page& page = form_.pages[page_];
    const bool running = state_ == State::kRunning;
    if (!page.title.empty()) {
      const FieldStyles& styles = running ? theme.focused : theme.blurred;
      lines.push_back(styles.card_border.Render(page.title, colour_));
    }
    for (std::size_t i = 0; i < page.fields.size(); ++i) {
      if (i > 0) lines.emplace_back();
      RenderField(page.fields[i], running && i == field_, lines);
    }
    if (running && form_.show_help) {
      lines.emplace_back();
      lines.push_back(theme.help.Render(HelpLine(), colour_));
    }
  }
  for (int i = 0; i < theme.margin_bottom; ++i) lines.emplace_back();
  return lines;
}

void FormSession::RenderField(const Field& field, bool focused, std::vector<std::string>& lines) const {
  const FieldStyles& st = focused ? form_.theme.focused : form_.theme.blurred;
  // The border mark is repeated on each line of the field, so the lines form an unbroken bar.
  const std::string prefix = st.border_mark.empty() ? std::string() : st.border.Render(st.border_mark, colour_) + " ";
  auto header = [&](const std::string& title, const std::string& description) {
    lines.push_back(prefix + st.title.Render(title, colour_));
    if (!description.empty()) lines.push_back(prefix + st.description.Render(description, colour_));
  };
  // Unmarked options are indented by as many blanks as the mark is wide, two for "> ", so the
  // labels line up.
  const std::string blank_mark(VisibleWidth(st.selector_mark), ' ');

  if (const auto* confirm = std::get_if<Confirm>(&field)) {
    header(confirm->title, confirm->description);
    const Style& yes = confirm->value ? st.focused_button : st.blurred_button;
    const Style& no = confirm->value ? st.blurred_button : st.focused_button;
    lines.push_back(prefix + yes.Render(confirm->affirmative, colour_) + " " + no.Render(confirm->negative, colour_));
  } else if (const auto* select = std::get_if<Select>(&field)) {
    header(select->title, select->description);
    // cursor_ belongs to the focused field only; other fields must show their own stored choice.
    const std::size_t mark = focused ? cursor_ : select->value;
    for (std::size_t k = 0; k < select->options.size(); ++k) {
      if (k == mark) {
        lines.push_back(prefix + st.selector.Render(st.selector_mark, colour_) +
                        st.selected_option.Render(select->options[k], colour_));
      } else {
        lines.push_back(prefix + blank_mark + st.option.Render(select->options[k], colour_));
      }
    }
  } else if (const auto* multi = std::get_if<MultiSelect>(&field)) {
    header(multi->title, multi->description);
    for (std::size_t k = 0; k < multi->options.size(); ++k) {
      const bool chosen = std::find(multi->value.begin(), multi->value.end(), k) != multi->value.end();
      std::string line = prefix;
      line += (focused && k == cursor_) ? st.selector.Render(st.selector_mark, colour_) : blank_mark;
      if (chosen) {
        line +=
            st.selected_prefix.Render(kSelectedPrefix, colour_) + st.selected_option.Render(multi->options[k], colour_);
      } else {
        line += st.unselected_prefix.Render(kUnselectedPrefix, colour_) + st.option.Render(multi->options[k], colour_);
      }
      lines.push_back(std::move(line));
    }
  } else if (const auto* input = std::get_if<Input>(&field)) {
    header(input->title, input->description);
    std::string line = prefix + st.prompt.Render("> ", colour_);
    // The cursor is drawn as a reversed blank, or as an underscore when no escape codes may be
    // used.
    const std::string cursor = colour_ ? Style{.reverse = true}.Render(" ", true) : "_";
    if (input->value.empty()) {
      // In an empty field the cursor stands before the placeholder, where the first typed
      // character will appear.
      if (focused) line += cursor;
      if (!input->placeholder.empty()) line += st.placeholder.Render(input->placeholder, colour_);
    } else {
      line += st.text_input.Render(input->value, colour_);
      if (focused) line += cursor;
    }
    lines.push_back(std::move(line));
    if (focused && !error_.empty()) lines.push_back(prefix + st.error_message.Render("* " + error_, colour_));
  }
}

std::string FormSession::HelpLine() const {
  std::vector<std::string> parts;
  const Field& field = form_.pages[page_].fields[field_];
  if (std::holds_alternative<Confirm>(field)) {
    parts = {"←/→ choose", "y/n answer", "enter confirm"};
  } else if (std::holds_alternative<Select>(field)) {
    parts = {"↑/↓ move", "enter select"};
  } else if (std::holds_alternative<MultiSelect>(field)) {
    parts = {"↑/↓ move", "x/space toggle", "enter confirm"};
  } else {
    parts = {"enter confirm"};
  }
  // Offers the way back only where Back would move: on a later field, or when some earlier page
  // has fields.
  bool at_start = field_ == 0;
  for (std::size_t p = 0; at_start && p < page_; ++p) {
    if (!form_.pages[p].fields.empty()) at_start = false;
  }
  if (!at_start) parts.emplace_back("shift+tab back");
  parts.emplace_back("esc abort");
  return Join(parts, " • ");
}

namespace {

// Puts the terminal into raw mode and restores it, and the cursor, on every
// exit.
class RawMode {
 public:
  RawMode(int fd, std::ostream& out, bool hide_cursor) : fd_(fd), out_(out), hide_cursor_(hide_cursor) {}
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  Result<> Enter() {
    // The settings are saved first, since the destructor puts exactly these back.
    if (::tcgetattr(fd_, &saved_) != 0) return Fail(Error::FromErrno(errno, "read terminal settings"));
    termios raw = saved_;
    // With ICRNL off Enter arrives as CR, with IXON off Ctrl+S and Ctrl+Q are plain input, and
    // with ISTRIP off the eighth bit needed for UTF-8 survives.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | BRKINT | INPCK | ISTRIP);
    // No echo and no line buffering, and Ctrl+C comes as a byte instead of a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    // A read blocks until at least one byte is there, with no timeout of its own.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return Fail(Error::FromErrno(errno, "set terminal to raw mode"));
    // Set only after the change succeeded, so the destructor does not write settings that were
    // never read.
    active_ = true;
    if (hide_cursor_) out_ << "\x1b[?25l" << std::flush;
    return Ok();
  }

  ~RawMode() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    if (hide_cursor_) out_ << "\x1b[?25h" << std::flush;
  }

 private:
  int fd_;
  std::ostream& out_;
  bool hide_cursor_;
  bool active_ = false;
  termios saved_{};
};

// Never returns 0, which matters because the caller divides by it; 80 is the fallback when the
// size is unknown.
std::size_t TerminalWidth(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool ReadableWithin(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    // A signal restarts the wait with the full timeout, so the total may be longer than
    // timeout_ms.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

Result<> RunTerminalForm(Form& form, const FormIO& io) {
  std::ostream& out = *io.out;
  const int fd = io.terminal_fd;
  // Declared before the drawing and reading code so that its destructor restores the terminal on
  // each return below, errors included.
  RawMode raw(fd, out, io.colour);
  if (auto entered = raw.Enter(); !entered) return entered;

  FormSession session(form, io.colour);
  std::size_t drawn_rows = 0;
  auto draw = [&] {
    const std::vector<std::string> lines = session.Render();
    const std::size_t width = TerminalWidth(fd);
    std::string frame;
    // The cursor rests on the last row of the previous frame, as no line break follows it. Going
    // up drawn_rows - 1 rows therefore reaches the first row, and the rest of the screen is
    // cleared from there.
    if (drawn_rows > 0) {
      frame += "\r";
      if (drawn_rows > 1) frame += "\x1b[" + std::to_string(drawn_rows - 1) + "A";
    }
    frame += "\x1b[J";
    frame += Join(lines, "\r\n");
    drawn_rows = 0;
    // A line wider than the terminal wraps and takes several rows: 100 columns at width 80 give
    // (100 + 79) / 80 = 2. An empty line still takes one.
    for (const auto& line : lines) drawn_rows += std::max<std::size_t>(1, (VisibleWidth(line) + width - 1) / width);
    out << frame << std::flush;
  };

  std::string pending;
  std::vector<Key> keys;
  while (session.state() == FormSession::State::kRunning) {
    draw();
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is no error; the form is drawn again with the width the terminal has by
    // then.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::FromErrno(errno, "read terminal"));
    if (got == 0) return Fail(AbortedError());
    pending.append(buffer, static_cast<std::size_t>(got));
    keys.clear();
    for (;;) {
      // Keys gather over several passes, and only the unfinished tail stays in pending. For a lone
      // Esc nothing is used up, the wait below runs out, and the call with complete set turns it
      // into the Esc key.
      pending.erase(0, DecodeKeys(pending, false, keys));
      if (pending.empty()) break;
      if (ReadableWithin(fd, kEscapeWaitMs)) {
        const ssize_t more = ::read(fd, buffer, sizeof buffer);
        // Input can also be reported ready at a hang-up, when the read brings nothing; the tail is
        // then decoded as it stands.
        if (more > 0) {
          pending.append(buffer, static_cast<std::size_t>(more));
          continue;
        }
      }
      pending.erase(0, DecodeKeys(pending, true, keys));
      break;
    }
    for (const Key& key : keys) {
      // Keys typed ahead after the one that ended the form are dropped.
      if (session.HandleKey(key) != FormSession::State::kRunning) break;
    }
  }
  // The last frame shows the final answers, and the line break after it moves later output below
  // the form.
  draw();
  out << "\r\n" << std::flush;
  if (session.state() == FormSession::State::kAborted) return Fail(AbortedError());
  return Ok();
}

}  // namespace korvel::forms::internal
