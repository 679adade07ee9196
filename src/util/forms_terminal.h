// The interactive side of the forms: key decoding and the form session, a
// state machine that turns keys into field changes and draws the current
// page. The terminal driver in forms_terminal.cpp feeds it; tests feed it
// keys directly. Internal to the forms; one thread per session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/forms.h"

namespace korvel::forms::internal {

enum class KeyKind {
  kRune,  // a printable character, in `text`
  kEnter,
  kTab,
  kShiftTab,
  kBackspace,
  kUp,
  kDown,
  kLeft,
  kRight,
  kEscape,
  kCtrlC,
  kCtrlU,
  kOther,  // anything the forms do not use
};

struct Key {
  KeyKind kind = KeyKind::kOther;
  std::string text;
};

// Splits terminal input into keys. `complete` says that no further bytes
// follow at once: an escape byte at the very end is then the Esc key rather
// than the start of a sequence. Returns the number of bytes consumed; an
// incomplete sequence at the end is left for the next call.
std::size_t DecodeKeys(std::string_view bytes, bool complete, std::vector<Key>& keys);

// Visible width in terminal columns of a line that may hold SGR sequences
// (one column per character).
std::size_t VisibleWidth(std::string_view line);

class FormSession {
 public:
  enum class State { kRunning, kDone, kAborted };

  FormSession(Form& form, bool colour);

  State HandleKey(const Key& key);
  State state() const { return state_; }
  // The lines of the current view; after the end every field is drawn
  // blurred so that the answers stay readable.
  std::vector<std::string> Render() const;

 private:
  Field& Current();
  void Advance();
  void Back();
  void HandleConfirm(Confirm& field, const Key& key);
  void HandleSelect(Select& field, const Key& key);
  void HandleMultiSelect(MultiSelect& field, const Key& key);
  void HandleInput(Input& field, const Key& key);
  void RenderField(const Field& field, bool focused, std::vector<std::string>& lines) const;
  std::string HelpLine() const;

  Form& form_;
  bool colour_;
  State state_ = State::kRunning;
  std::size_t page_ = 0;
  std::size_t field_ = 0;
  std::size_t cursor_ = 0;  // option under the cursor of the focused choice field
  std::string error_;       // refusal text of the focused text field
};

// Runs the form on the terminal descriptor of `io`.
Result<> RunTerminalForm(Form& form, const FormIO& io);

}  // namespace korvel::forms::internal
