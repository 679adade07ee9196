/*
 * Checks forms through two entrances that end in the same place, the Form object, whose fields
 * hold both the initial values and the answers. The line mode tests hand RunForm a pair of string
 * streams and compare the printed text and the values left in the form. The session tests turn raw
 * terminal bytes into keys with DecodeKeys, feed them to a FormSession and look at its state, its
 * rendered lines and the same form. A session works on the form it was given, so a test keeps both
 * alive and reads answers from the form while the session is still running. Theme and key decoding
 * also have tests of their own.
 */
#include "util/forms.h"

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/forms_terminal.h"

namespace korvel::forms {
namespace {

// Answers are zero-based positions in this list, so Saturday and Sunday are 5 and 6, while the
// numbers typed in line mode start at 1.
const std::vector<std::string> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The field of a form the test built itself; a wrong kind is a broken test.
template <typename T>
T& At(Form& form, std::size_t page, std::size_t index) {
  T* field = form.Get<T>(page, index);
  // The function must return a reference, so it cannot report a failed expectation and go on;
  // aborting stops before a null pointer is used.
  if (field == nullptr) std::abort();
  return *field;
}

// The message is matched literally by the tests: line mode prints it on a line of its own, and a
// session shows it after "* ".
Result<> NotEmpty(std::string_view text) {
  if (text.empty()) return Fail("must not be empty");
  return Ok();
}

Form OneField(Field field) {
  Form form;
  form.pages.push_back(Page{.title = {}, .fields = {std::move(field)}});
  return form;
}

Form ConfirmForm(bool initial) { return OneField(Confirm{.title = "Proceed?", .value = initial}); }
// The initial value is a zero-based index, unlike the typed answer: typing "2" yields 1.
Form SelectForm(std::size_t initial = 0) {
  return OneField(Select{.title = "Colour", .options = {"Red", "Green", "Light blue"}, .value = initial});
}
// A limit of 0 sets no bound on the number of choices; with limit 2, the line "1 2 3" is refused
// and "1 2" accepted.
Form DaysForm(std::vector<std::size_t> initial = {}, std::size_t limit = 0) {
  return OneField(MultiSelect{.title = "Days", .options = kDays, .value = std::move(initial), .limit = limit});
}
// With the defaults an empty line is a valid answer, since no validator is there to refuse it. The
// limit counts characters, not bytes: "äöü" fits a limit of 3 although it takes six bytes in
// UTF-8.
Form InputForm(std::size_t limit = 0, Validator validate = nullptr) {
  return OneField(
      Input{.title = "Name", .placeholder = "korvel-1", .char_limit = limit, .validate = std::move(validate)});
}

struct LineCase {
  std::string name;
  // A factory rather than a form, because RunForm writes its answers into the form and each case
  // must start from a fresh one.
  std::function<Form()> make;
  // The whole input stream. An empty string is end of input at once, whereas "\n" is one empty
  // line, which keeps the initial value.
  std::string input;
  bool aborted;
  // Runs for aborted cases too, where it expects the value the form started with.
  std::function<void(Form&)> check;
  std::string output_contains;  // optional
};

bool ConfirmValue(Form& f) { return At<Confirm>(f, 0, 0).value; }
std::size_t SelectValue(Form& f) { return At<Select>(f, 0, 0).value; }
std::vector<std::size_t> DaysValue(Form& f) { return At<MultiSelect>(f, 0, 0).value; }
std::string InputValue(Form& f) { return At<Input>(f, 0, 0).value; }

// The wanted value is captured by copy because the returned function is stored in the case table
// and runs long after this call has ended.
auto ExpectConfirm(bool want) {
  return [want](Form& f) { EXPECT_EQ(ConfirmValue(f), want); };
}
auto ExpectSelect(std::size_t want) {
  return [want](Form& f) { EXPECT_EQ(SelectValue(f), want); };
}
// Vectors compare in order, so the expected indices must be ascending: the answer "3 1" is stored
// as {0, 2}.
auto ExpectDays(std::vector<std::size_t> want) {
  return [want](Form& f) { EXPECT_EQ(DaysValue(f), want); };
}
auto ExpectInput(std::string want) {
  return [want](Form& f) { EXPECT_EQ(InputValue(f), want); };
}

TEST(FormsLineModeTest, AnswersEveryKindOfField) {
  // A refused line makes the form ask again, so such cases supply further lines: "0\n4\n3\n" is
  // refused twice before 3 selects index 2. When the input ends right after a refusal, the form is
  // aborted instead. Numbers and labels may be mixed in a multiple choice, and repeats count once:
  // " 7 ,Monday,, 1" gives {0, 6}.
  const std::vector<LineCase> cases = {
      {"confirm y", [] { return ConfirmForm(false); }, "y\n", false, ExpectConfirm(true), ""},
      {"confirm YES", [] { return ConfirmForm(false); }, "YES\n", false, ExpectConfirm(true), ""},
      {"confirm label Yes with blanks", [] { return ConfirmForm(false); }, "  Yes \n", false, ExpectConfirm(true), ""},
      {"confirm n", [] { return ConfirmForm(true); }, "n\n", false, ExpectConfirm(false), ""},
      {"confirm No", [] { return ConfirmForm(true); }, "No\n", false, ExpectConfirm(false), ""},
      {"confirm empty keeps yes", [] { return ConfirmForm(true); }, "\n", false, ExpectConfirm(true), ""},
      {"confirm empty keeps no", [] { return ConfirmForm(false); }, "\n", false, ExpectConfirm(false), ""},
      {"confirm CRLF", [] { return ConfirmForm(false); }, "y\r\n", false, ExpectConfirm(true), ""},
      {"confirm last line without newline", [] { return ConfirmForm(false); }, "yes", false, ExpectConfirm(true), ""},
      {"confirm refuses other text", [] { return ConfirmForm(false); }, "maybe\ny\n", false, ExpectConfirm(true),
       "Answer y, yes, n or no.\n"},
      {"confirm end of input", [] { return ConfirmForm(true); }, "", true, ExpectConfirm(true), ""},
      {"confirm end after refusal", [] { return ConfirmForm(true); }, "perhaps\n", true, ExpectConfirm(true), ""},
      {"select number", [] { return SelectForm(); }, "2\n", false, ExpectSelect(1), ""},
      {"select label any case", [] { return SelectForm(); }, "GREEN\n", false, ExpectSelect(1), ""},
      {"select label with blank", [] { return SelectForm(); }, "light blue\n", false, ExpectSelect(2), ""},
      {"select empty keeps initial", [] { return SelectForm(2); }, "\n", false, ExpectSelect(2), ""},
      {"select refuses 0 and 4", [] { return SelectForm(); }, "0\n4\n3\n", false, ExpectSelect(2),
       "\"0\" is not one of the options.\n"},
      {"select refuses unknown label", [] { return SelectForm(); }, "Purple\n1\n", false, ExpectSelect(0),
       "\"Purple\" is not one of the options.\n"},
      {"select huge number", [] { return SelectForm(); }, "99999999999999999999\n1\n", false, ExpectSelect(0), ""},
      {"select end of input", [] { return SelectForm(1); }, "", true, ExpectSelect(1), ""},
      {"multi numbers with commas", [] { return DaysForm(); }, "1,3\n", false, ExpectDays({0, 2}), ""},
      {"multi numbers with blanks in any order", [] { return DaysForm(); }, "3 1\n", false, ExpectDays({0, 2}), ""},
      {"multi labels", [] { return DaysForm(); }, "Sunday, saturday\n", false, ExpectDays({5, 6}), ""},
      {"multi mixed and repeated", [] { return DaysForm(); }, " 7 ,Monday,, 1\n", false, ExpectDays({0, 6}), ""},
      {"multi empty keeps initial",
       [] {
         // Given out of order on purpose: both the stored answer and the names in the help line
         // must come out in option order, Monday before Friday.
         return DaysForm({4, 0});
       },
       "\n", false, ExpectDays({0, 4}), "an empty line answers Monday, Friday."},
      {"multi empty with none", [] { return DaysForm(); }, "\n", false, ExpectDays({}), "an empty line answers none."},
      {"multi refuses unknown", [] { return DaysForm(); }, "1 8\n2\n", false, ExpectDays({1}),
       "\"8\" is not one of the options.\n"},
      {"multi refuses above limit", [] { return DaysForm({}, 2); }, "1 2 3\n1 2\n", false, ExpectDays({0, 1}),
       "Choose at most 2.\n"},
      {"multi end of input", [] { return DaysForm({3}); }, "", true, ExpectDays({3}), ""},
      {"input as typed", [] { return InputForm(); }, "  agent one \n", false, ExpectInput("  agent one "), ""},
      {"input empty line", [] { return InputForm(); }, "\n", false, ExpectInput(""), ""},
      {"input empty line keeps the initial text",
       [] {
         // InputForm takes no initial text, so it is set on the finished form before RunForm sees
         // it.
         Form f = InputForm();
         At<Input>(f, 0, 0).value = "/opt/x";
         return f;
       },
       "\n", false, ExpectInput("/opt/x"), "An empty line keeps /opt/x.\n"},
      {"input validation refuses then accepts", [] { return InputForm(0, NotEmpty); }, "\nok\n", false,
       ExpectInput("ok"), "> \nmust not be empty\n> ok\n"},
      {"input over limit", [] { return InputForm(3); }, "abcd\nabc\n", false, ExpectInput("abc"),
       "At most 3 characters.\n"},
      {"input limit counts characters", [] { return InputForm(3); }, "äöü\n", false, ExpectInput("äöü"), ""},
      {"input very long line", [] { return InputForm(); }, std::string(5000, 'a') + "\nshort\n", false,
       ExpectInput("short"), "The answer is longer than 4096 bytes.\n"},
      {"input end of input after refusal", [] { return InputForm(0, NotEmpty); }, "\n", true, ExpectInput(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form form = c.make();
    // FormIO holds only pointers to the streams, so both must outlive the call to RunForm.
    std::istringstream in(c.input);
    std::ostringstream out;
    auto result = RunForm(form, FormIO{.in = &in, .out = &out});
    if (c.aborted) {
      // An ASSERT leaves the whole test, not just this case. It has to come first here, because
      // the error may be read only when there is no value.
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(IsAborted(result.error()));
      EXPECT_EQ(result.error().Text(), "user aborted");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
    }
    c.check(form);
    // Searching for an empty string succeeds at position 0 and would prove nothing.
    if (!c.output_contains.empty()) {
      EXPECT_NE(out.str().find(c.output_contains), std::string::npos) << out.str();
    }
  }
}

TEST(FormsLineModeTest, PrintsNumberedOptionsAndHelp) {
  // Starts on index 1 and is answered with 3, so the help line naming Green shows that it
  // describes the initial value and not the answer.
  Form form = SelectForm(1);
  At<Select>(form, 0, 0).description = "Pick one";
  std::istringstream in("3\n");
  std::ostringstream out;
  ASSERT_TRUE(RunForm(form, FormIO{.in = &in, .out = &out}));
  // Comparing the complete output pins the order and the indentation. The "3" after the prompt is
  // an echo written by RunForm, as nothing else writes to this stream.
  EXPECT_EQ(out.str(),
            "Colour\n"
            "  Pick one\n"
            "  1) Red\n"
            "  2) Green\n"
            "  3) Light blue\n"
            "  Type a number or a label; an empty line answers Green.\n"
            "> 3\n");

  Form quiet = ConfirmForm(false);
  // Without help only the line explaining how to answer goes away; title, options and prompt
  // remain.
  quiet.show_help = false;
  std::istringstream yes("y\n");
  std::ostringstream quiet_out;
  ASSERT_TRUE(RunForm(quiet, FormIO{.in = &yes, .out = &quiet_out}));
  EXPECT_EQ(quiet_out.str(), "Proceed?\n  y) Yes\n  n) No\n> y\n");
}

TEST(FormsLineModeTest, RunsPagesInOrderAndStopsAtTheEndOfInput) {
  Form form;
  form.pages.push_back(
      Page{.title = "First", .fields = {Confirm{.title = "A?"}, Select{.title = "B", .options = {"x", "y"}}}});
  form.pages.push_back(Page{.title = {}, .fields = {Input{.title = "C"}, Confirm{.title = "D?", .value = true}}});

  // One line for each field, taken page by page. The second line, "y", is a label of the choice B
  // and selects index 1; it is not a yes.
  std::istringstream in("yes\ny\nhello\nn\n");
  std::ostringstream out;
  ASSERT_TRUE(RunForm(form, FormIO{.in = &in, .out = &out}));
  EXPECT_TRUE(At<Confirm>(form, 0, 0).value);
  EXPECT_EQ(At<Select>(form, 0, 1).value, 1u);
  EXPECT_EQ(At<Input>(form, 1, 0).value, "hello");
  EXPECT_FALSE(At<Confirm>(form, 1, 1).value);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test: page title first, then the first field.
  EXPECT_EQ(out.str().rfind("First\nA?\n", 0), 0u) << out.str();

  // The copy carries the answers of the first run. C and D are reset to values that an answer
  // would have changed, so the checks below can tell that they were never reached.
  Form cut = form;
  At<Input>(cut, 1, 0).value.clear();
  At<Confirm>(cut, 1, 1).value = true;
  // Two lines cover the first page only; the input ends when C is asked.
  std::istringstream short_in("n\nx\n");
  std::ostringstream short_out;
  auto result = RunForm(cut, FormIO{.in = &short_in, .out = &short_out});
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsAborted(result.error()));
  // Being aborted is a property of the error that survives wrapping, and wrapping alone does not
  // create it.
  EXPECT_FALSE(IsAborted(Wrap(Error("other"), "x")));
  EXPECT_TRUE(IsAborted(Wrap(result.error(), "dialogue")));
  EXPECT_EQ(At<Input>(cut, 1, 0).value, "");
  EXPECT_TRUE(At<Confirm>(cut, 1, 1).value);
}

TEST(FormsLineModeTest, RefusesFormsThatCannotBeAnswered) {
  // A choice without options could never be answered, so the run fails before printing anything,
  // even though the input holds a line.
  Form empty_choice = OneField(Select{.title = "Nothing"});
  std::istringstream in("1\n");
  std::ostringstream out;
  auto result = RunForm(empty_choice, FormIO{.in = &in, .out = &out});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "choice \"Nothing\" has no options");
  EXPECT_EQ(out.str(), "");

  Form no_io = ConfirmForm(false);
  // With both streams null the output is the one reported, so it is checked before the input.
  EXPECT_EQ(RunForm(no_io, FormIO{}).error().Text(), "form output must not be nil");
  EXPECT_EQ(RunForm(no_io, FormIO{.out = &out}).error().Text(), "form input must not be nil");

  // A form without pages has nothing to ask and succeeds.
  Form nothing;
  EXPECT_TRUE(RunForm(nothing, FormIO{.in = &in, .out = &out}));
}

TEST(FormsThemeTest, KorvelThemeChangesTheBase) {
  const Theme base = BaseTheme();
  const Theme korvel = GetKorvelTheme();
  EXPECT_EQ(korvel.margin_top, 1);
  EXPECT_EQ(korvel.margin_bottom, 1);
  EXPECT_EQ(korvel.focused.border.foreground, 6);
  EXPECT_EQ(korvel.focused.card_border.foreground, 6);
  EXPECT_EQ(korvel.focused.text_input.foreground, 6);
  // Both styles borrow the colours of the base theme's focused button but drop its padding, which
  // would otherwise push the option text out of line.
  for (const Style* style : {&korvel.focused.selector, &korvel.focused.selected_option}) {
    EXPECT_EQ(style->foreground, base.focused.focused_button.foreground);
    EXPECT_EQ(style->background, base.focused.focused_button.background);
    EXPECT_EQ(style->padding_left, 0);
    EXPECT_EQ(style->padding_right, 0);
  }
  // Guards the loop above: if the base button had no padding, finding 0 there would show no
  // change.
  EXPECT_GT(base.focused.focused_button.padding_left, 0);
  EXPECT_EQ(korvel.blurred.title.foreground, base.blurred.title.foreground);

  // Foreground 6 becomes the escape code 30 + 6 = 36, and every coloured piece ends with a reset.
  // With colour off the text comes back bare.
  EXPECT_EQ(korvel.focused.border.Render("┃", true), "\x1b[36m┃\x1b[0m");
  EXPECT_EQ(korvel.focused.border.Render("┃", false), "┃");
  // The padding is drawn inside the colours, so the two blanks on each side belong to the button.
  EXPECT_EQ(base.focused.focused_button.Render("Yes", true), "\x1b[30;47m  Yes  \x1b[0m");
  EXPECT_EQ(base.focused.error_message.Render("x", true), "\x1b[91mx\x1b[0m");
}

using internal::DecodeKeys;
using internal::FormSession;
using internal::Key;
using internal::KeyKind;

TEST(FormsKeysTest, DecodesTerminalInput) {
  struct Case {
    std::string name;
    std::string bytes;
    // Says that no more bytes will follow. It settles ambiguous input: a lone "\x1b" is the Escape
    // key when true, but when false it may be the start of an arrow key and is left alone.
    bool complete;
    std::vector<KeyKind> kinds;
    // Bytes used up, not keys. For the unfinished "a\x1b[" it is 1, and the two bytes left over
    // have to be offered again together with what arrives next.
    std::size_t consumed;
  };
  // An unknown but complete sequence is swallowed whole, so "\x1b[1;5A" is one key of six bytes
  // and its tail does not turn into typed text. An invalid byte costs only itself, and the "a"
  // after it still counts.
  const std::vector<Case> cases = {
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", true, {KeyKind::kUp, KeyKind::kDown, KeyKind::kRight, KeyKind::kLeft}, 12},
      {"application arrows", "\x1bOA\x1bOB", true, {KeyKind::kUp, KeyKind::kDown}, 6},
      {"shift tab", "\x1b[Z", true, {KeyKind::kShiftTab}, 3},
      {"enter tab backspace",
       "\r\t\x7f\x08",
       true,
       {KeyKind::kEnter, KeyKind::kTab, KeyKind::kBackspace, KeyKind::kBackspace},
       4},
      {"crlf is one enter", "\r\n", true, {KeyKind::kEnter}, 2},
      {"ctrl c and ctrl u", "\x03\x15", true, {KeyKind::kCtrlC, KeyKind::kCtrlU}, 2},
      {"lone escape", "\x1b", true, {KeyKind::kEscape}, 1},
      {"escape may still grow", "\x1b", false, {}, 0},
      {"half a sequence waits", "a\x1b[", false, {KeyKind::kRune}, 1},
      {"escape then letter", "\x1bx", true, {KeyKind::kEscape, KeyKind::kRune}, 2},
      {"modified arrow ignored", "\x1b[1;5A", true, {KeyKind::kOther}, 6},
      {"two byte character", "é", true, {KeyKind::kRune}, 2},
      {"split character waits", std::string("\xc3"), false, {}, 0},
      {"bad byte", std::string("\xff") + "a", true, {KeyKind::kOther, KeyKind::kRune}, 2},
      {"other control", "\x01", true, {KeyKind::kOther}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> keys;
    EXPECT_EQ(DecodeKeys(c.bytes, c.complete, keys), c.consumed);
    std::vector<KeyKind> kinds;
    for (const auto& key : keys) kinds.push_back(key.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
  std::vector<Key> keys;
  DecodeKeys("é", true, keys);
  // The two bytes of the character stay together in one key; at() throws instead of reading past
  // the end if nothing was decoded.
  EXPECT_EQ(keys.at(0).text, "é");
}

// Decodes with complete set, so a trailing escape becomes the Escape key at once. An arrow
// sequence must therefore never be split over two calls.
std::vector<Key> Keys(std::string_view bytes) {
  std::vector<Key> keys;
  DecodeKeys(bytes, true, keys);
  return keys;
}

// Passes on every key, even after the session has ended, and returns the state after the last one.
FormSession::State Feed(FormSession& session, std::string_view bytes) {
  for (const Key& key : Keys(bytes)) session.HandleKey(key);
  return session.state();
}

std::string Screen(const FormSession& session) {
  std::string text;
  for (const auto& line : session.Render()) text += line + "\n";
  return text;
}

// Page 0 holds the days, page 1 a required entry of at most 5 characters, page 2 a yes or no
// question followed by a choice. The tests below address the fields by these positions.
Form UpdateLikeForm() {
  Form form;
  form.pages.push_back(Page{.title = {}, .fields = {MultiSelect{.title = "Days", .options = kDays}}});
  form.pages.push_back(Page{
      .title = {}, .fields = {Input{.title = "Start", .placeholder = "02:00", .char_limit = 5, .validate = NotEmpty}}});
  form.pages.push_back(Page{
      .title = {}, .fields = {Confirm{.title = "Check?"}, Select{.title = "Colour", .options = {"Red", "Green"}}}});
  return form;
}

TEST(FormsSessionTest, KeysFillTheFieldsPageByPage) {
  Form form = UpdateLikeForm();
  FormSession session(form, false);
  // Saturday and Sunday, toggling Monday on and off again on the way.
  EXPECT_EQ(Feed(session, "x\x1b[Bj\x1b[Bjjx x\x1b[A\x1b[B\x1b[B kkkkkkkx\r"), FormSession::State::kRunning);
  // Saturday is toggled three times and stays on. From Sunday, six k presses reach Monday; the
  // seventh does nothing because the cursor stops at the top, so the final x clears Monday.
  EXPECT_EQ(At<MultiSelect>(form, 0, 0).value, (std::vector<std::size_t>{5, 6}));

  // An empty entry is refused and the refusal shown; the limit stops typing.
  Feed(session, "\r");
  EXPECT_NE(Screen(session).find("* must not be empty"), std::string::npos) << Screen(session);
  // The limit drops the 5 and leaves "12:34"; two backspaces make it "12:", and "45" completes
  // "12:45". The literal is split because a hex escape takes in all hex digits that follow, so
  // "\x7f" directly before "45" would be read as one number.
  Feed(session,
       "12:345\x7f\x7f"
       "45");
  EXPECT_EQ(At<Input>(form, 1, 0).value, "12:45");
  // Typing a new entry takes the old refusal off the screen.
  EXPECT_EQ(Screen(session).find("must not be empty"), std::string::npos);
  // Ctrl-U empties the entry before the new one is typed, and Tab then leaves the page as Enter
  // would.
  Feed(session,
       "\x15"
       "2:00\t");

  // Back to the previous page and forward again keeps the entry.
  Feed(session, "\x1b[Z");
  EXPECT_NE(Screen(session).find("> 2:00"), std::string::npos) << Screen(session);
  Feed(session, "\r");

  Feed(session, "\x1b[D");
  EXPECT_TRUE(At<Confirm>(form, 2, 0).value);
  // Right chooses no and left yes again; y then answers yes and moves the focus on to the colours.
  Feed(session, "\x1b[C\x1b[Dy");
  // Three steps down in a list of two options end on the last one, index 1, and Enter on the last
  // field finishes the form.
  EXPECT_EQ(Feed(session, "\x1b[Bj\x1b[B\r"), FormSession::State::kDone);
  EXPECT_EQ(At<Input>(form, 1, 0).value, "2:00");
  EXPECT_TRUE(At<Confirm>(form, 2, 0).value);
  EXPECT_EQ(At<Select>(form, 2, 1).value, 1u);
  // Keys after the end change nothing.
  EXPECT_EQ(Feed(session, "\x1b[A"), FormSession::State::kDone);
  EXPECT_EQ(At<Select>(form, 2, 1).value, 1u);
}

TEST(FormsSessionTest, EscapeAndCtrlCAbort) {
  // The abort is tried at once, after a change and after an Enter, so it does not depend on what
  // was done before.
  for (const std::string keys : {"\x1b", "\x03", "x\x1b", "\r\x03"}) {
    SCOPED_TRACE(testing::PrintToString(keys));
    Form form = UpdateLikeForm();
    FormSession session(form, false);
    EXPECT_EQ(Feed(session, keys), FormSession::State::kAborted);
  }
}

TEST(FormsSessionTest, DrawsTheFocusedFieldInTheKorvelColours) {
  Form form = UpdateLikeForm();
  // A second field on the page is needed to see a field without focus, since only one page is
  // drawn at a time.
  form.pages[1].fields.push_back(Confirm{.title = "Other"});
  FormSession session(form, true);
  Feed(session, "x\r");
  Feed(session, "ab");
  const auto lines = session.Render();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "");  // top margin
  EXPECT_EQ(lines.back(), "");   // bottom margin
  EXPECT_EQ(lines[1], "\x1b[36m┃\x1b[0m \x1b[1mStart\x1b[0m");
  // After the prompt and the text comes a blank in reverse video, which serves as the cursor.
  EXPECT_EQ(lines[2], "\x1b[36m┃\x1b[0m \x1b[37m> \x1b[0m\x1b[36mab\x1b[0m\x1b[7m \x1b[0m");
  // The blurred field has no border mark and a grey title.
  EXPECT_EQ(lines[4], "  \x1b[90mOther\x1b[0m");
  // The help is the last line above the bottom margin.
  EXPECT_NE(lines[lines.size() - 2].find("shift+tab back"), std::string::npos);

  Form days = UpdateLikeForm();
  FormSession first(days, true);
  // Chooses Monday without moving, so the first option is both chosen and under the cursor, and
  // the second is neither.
  Feed(first, "x");
  const auto day_lines = first.Render();
  // The option under the cursor and the chosen option take the button look.
  EXPECT_EQ(day_lines[2], "\x1b[36m┃\x1b[0m \x1b[30;47m> \x1b[0m\x1b[37m[•] \x1b[0m\x1b[30;47mMonday\x1b[0m");
  EXPECT_EQ(day_lines[3], "\x1b[36m┃\x1b[0m   \x1b[90m[ ] \x1b[0mTuesday");
  // Escape sequences count nothing and the border and bullet one column each: border 1, blank 1,
  // "> " 2, "[•] " 4, "Monday" 6, together 14.
  EXPECT_EQ(internal::VisibleWidth(day_lines[2]), 14u);
}

TEST(FormsSessionTest, EmptyFormIsDoneAtOnce) {
  Form form;
  form.pages.push_back(Page{});
  FormSession session(form, false);
  // No key is needed: with no field to focus, the session is finished as soon as it is
  // constructed.
  EXPECT_EQ(session.state(), FormSession::State::kDone);
  EXPECT_FALSE(session.Render().empty());
}

}  // namespace
}  // namespace korvel::forms
