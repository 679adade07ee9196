/*
 * Tests the decision whether output is coloured and the helpers that wrap text in colour codes.
 * The rule gets the terminal flag and the two variables as arguments, so its table needs no real
 * terminal or environment. The helpers depend on one answer shared by the whole process, which the
 * tests override and the fixture resets.
 */
#include "core/colour.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// A null pointer stands for an unset variable. Colour needs a terminal, NO_COLOR unset or empty,
// and a TERM other than exactly "dumb".
TEST(ColorRuleTest, AllowsColourOnlyOnAPlainTerminal) {
  struct Case {
    const char* name;
    bool terminal;
    const char* no_color;
    const char* term;
    bool want;
  };
  const Case cases[] = {
      {"terminal, nothing set", true, nullptr, nullptr, true},
      {"terminal, xterm", true, nullptr, "xterm-256color", true},
      {"not a terminal", false, nullptr, "xterm", false},
      {"NO_COLOR set", true, "1", "xterm", false},
      {"NO_COLOR set to anything", true, "false", "xterm", false},
      {"NO_COLOR empty counts as unset", true, "", "xterm", true},
      {"TERM dumb", true, nullptr, "dumb", false},
      {"TERM empty is not dumb", true, nullptr, "", true},
      {"TERM dumber is not dumb", true, nullptr, "dumber", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ColorRuleAllows(c.terminal, c.no_color, c.term), c.want);
  }
}

// The override outlives a test, so it is removed after each one. Otherwise the next test would
// inherit its colour setting.
class ColourHelpersTest : public ::testing::Test {
 protected:
  void TearDown() override { OverrideColorForTesting(std::nullopt); }
};

TEST_F(ColourHelpersTest, WrapTextInSgrCodesWhenEnabled) {
  OverrideColorForTesting(true);
  EXPECT_TRUE(IsColorEnabled());
  EXPECT_EQ(Cyan("run"), "\x1b[36mrun\x1b[0m");
  EXPECT_EQ(Yellow("korvel run"), "\x1b[33mkorvel run\x1b[0m");
  EXPECT_EQ(Red("careful"), "\x1b[31mcareful\x1b[0m");
  // Empty text still gets both the colour code and the reset.
  EXPECT_EQ(Cyan(""), "\x1b[36m\x1b[0m");
}

TEST_F(ColourHelpersTest, LeaveTextPlainWhenDisabled) {
  OverrideColorForTesting(false);
  EXPECT_FALSE(IsColorEnabled());
  EXPECT_EQ(Cyan("run"), "run");
  EXPECT_EQ(Yellow("korvel run"), "korvel run");
  EXPECT_EQ(Red("careful"), "careful");
}

// Sets no override, so the rule itself decides. Only equality can be checked, as the answer
// depends on where the test runs.
TEST_F(ColourHelpersTest, EvaluatedRuleIsStable) {
  // Whatever the environment of the test, the cached answer never changes.
  bool first = IsColorEnabled();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IsColorEnabled(), first);
}

}  // namespace
}  // namespace korvel
