// The update configuration dialogue driven with the keyboard in a tmux pane.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/update_config.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "unit/util/tmux_session.h"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TmuxSession;

// The dialogue runs in its own process inside the pane, so the test sees it only through screen
// text and the files it leaves. Before each group of keys the test waits for the text of the page
// that takes them, since keys sent earlier could reach the wrong page.
TEST(UpdateDialogueTtyTest, CreatesTheFileFromKeyboardAnswers) {
  if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
  const korvel::testing::TempDir temp("korvel-update-tty");
  ASSERT_FALSE(temp.path().empty());
  const fs::path& dir = temp.path();
  const fs::path result = dir / "result";

  TmuxSession tmux;
  // NO_COLOR is removed and TERM fixed so that the caller's environment does not change how the
  // dialogue is drawn.
  ASSERT_TRUE(tmux.Start("env -u NO_COLOR TERM=xterm-256color " + TmuxSession::Quote(UPDATE_DIALOGUE_TTY) + " " +
                         TmuxSession::Quote(dir.string()) + " " + TmuxSession::Quote(result.string())));
  ASSERT_TRUE(tmux.WaitForScreen("Allowed update weekdays")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Initialize Update Configuration"), std::string::npos) << tmux.Screen();
  // Saturday and Sunday.
  tmux.Keys({"Down", "Down", "Down", "Down", "Down", "x", "Down", "x", "Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("Maintenance Update start")) << tmux.Screen();
  // Enter without a typed time brings up the format message and stays on this page, so the time
  // typed next goes into the same field.
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("* expected HH:MM format")) << tmux.Screen();
  tmux.Type("2:00");
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForScreen("Check for updates on start")) << tmux.Screen();
  tmux.Keys({"Left", "Enter"});

  // The helper writes a temporary file and renames it to this name, so once the file exists its
  // content is complete.
  ASSERT_TRUE(TmuxSession::WaitFor([&] { return fs::exists(result); })) << tmux.Screen();
  EXPECT_EQ(korvel::testing::ReadFile(result), "ok\n");
  auto saved = LoadUpdateConfig(dir / "korvel-update.yaml");
  ASSERT_TRUE(saved) << saved.error().Text();
  // The ticked Saturday and Sunday are stored as 6 and 0, in that order, and the time stays as
  // typed, without a leading zero.
  EXPECT_EQ(*saved, (UpdateConfig{.check_on_start = true, .install_start = UpdateStartConfig{"2:00", {6, 0}}}));
}

}  // namespace
}  // namespace korvel::update
