// The forms on a real terminal: a tmux pane runs forms_tty_demo.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "unit/util/tmux_session.h"

namespace korvel::forms {
namespace {

using testing::TmuxSession;

// Each test starts the demo in a tmux pane, sends keys and compares the one line the demo leaves
// in a temporary directory of its own.
class FormsTtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_FALSE(dir_.path().empty());
    result_ = dir_ / "result";
  }

  bool StartDemo(TmuxSession& tmux) {
    // Colour is part of what is checked, so NO_COLOR is removed from the demo's environment and a
    // colour terminal is named.
    return tmux.Start("env -u NO_COLOR TERM=xterm-256color " + TmuxSession::Quote(FORMS_TTY_DEMO) + " " +
                      TmuxSession::Quote(result_.string()));
  }

  std::string Result() {
    // Existence is enough to wait for, because the demo renames a finished file into place. On a
    // timeout the returned text matches no expected result.
    if (!TmuxSession::WaitFor([&] { return std::filesystem::exists(result_); })) return "no result";
    return korvel::testing::ReadFile(result_);
  }

  korvel::testing::TempDir dir_{"korvel-forms"};
  std::filesystem::path result_;
};

TEST_F(FormsTtyTest, AnswersAllPagesWithTheKeyboard) {
  TmuxSession tmux;
  ASSERT_TRUE(StartDemo(tmux));
  ASSERT_TRUE(tmux.WaitForScreen("Monday")) << tmux.Screen();
  // One line of top margin above the form.
  EXPECT_EQ(tmux.Screen().rfind("\n\u2503 Days\n", 0), 0u) << tmux.Screen();
  // The focused field's border is cyan.
  EXPECT_NE(tmux.Screen(true).find("\x1b[36m┃"), std::string::npos) << tmux.Screen(true);

  // Five steps down lead from Monday, index 0, to Saturday, index 5; x and Space both toggle.
  tmux.Keys({"Down", "Down", "Down", "Down", "Down", "x", "Down", "Space", "Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("Start")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("02:00"), std::string::npos);  // placeholder
  // One digit short, so the entry fits the limit but fails validation.
  tmux.Type("02:0");
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("* expected HH:MM format")) << tmux.Screen();
  tmux.Keys({"C-u"});
  tmux.Type("2:00");
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("Check?")) << tmux.Screen();
  // Back to the time, forward again, then answer the last page.
  tmux.Keys({"BTab"});
  // Waiting for the screen after each page change keeps the next keys from reaching the wrong
  // page.
  ASSERT_TRUE(tmux.WaitForScreen("> 2:00")) << tmux.Screen();
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("Check?")) << tmux.Screen();
  // y answers and moves on to the colours, so a single Down reaches Green, index 1.
  tmux.Keys({"y", "Down", "Enter"});
  EXPECT_EQ(Result(), "ok days=5,6, start=2:00 check=1 colour=1\n");
}

TEST_F(FormsTtyTest, EscapeAborts) {
  TmuxSession tmux;
  ASSERT_TRUE(StartDemo(tmux));
  ASSERT_TRUE(tmux.WaitForScreen("Monday")) << tmux.Screen();
  tmux.Keys({"x", "Enter"});
  // Shows that the first page was accepted, yet the result below holds only the error and none of
  // the answers.
  ASSERT_TRUE(tmux.WaitForScreen("Start")) << tmux.Screen();
  tmux.Keys({"Escape"});
  EXPECT_EQ(Result(), "error user aborted aborted=1\n");
}

TEST_F(FormsTtyTest, CtrlCAborts) {
  TmuxSession tmux;
  ASSERT_TRUE(StartDemo(tmux));
  ASSERT_TRUE(tmux.WaitForScreen("Monday")) << tmux.Screen();
  tmux.Keys({"C-c"});
  // A result file exists at all only because the demo handles Ctrl-C as a key and runs to its end.
  EXPECT_EQ(Result(), "error user aborted aborted=1\n");
}

}  // namespace
}  // namespace korvel::forms
