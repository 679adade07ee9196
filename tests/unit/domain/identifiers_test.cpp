/*
 * Checks the single-segment name rule and the text helpers for trimming, blankness and UTF-8
 * validity. The name test runs a table through one validator and compares the exact error text, so
 * both the wording and the precedence of the checks are fixed here. The text tests call their
 * helpers directly on small literals, many of them raw bytes at the edges of valid UTF-8. The
 * tests share no state and can run in any order.
 */
#include "domain/identifiers.h"

#include <string>

#include <gtest/gtest.h>

#include "domain/text.h"

namespace korvel::domain {
namespace {

struct NameCase {
  const char* label;
  // A std::string with its own length, since some names hold a NUL byte that would cut a C string
  // short.
  std::string name;
  const char* error;  // nullptr: valid
};

// The precedence is empty, whitespace, NUL, one of "/+#", then the allowed alphabet. A name with
// several faults gets the message of the earliest check, not of the leftmost fault: "a/b c"
// reports whitespace although the slash comes first. Ill-formed UTF-8 has no message of its own
// and falls under the alphabet check.
TEST(IdentifierRuleTest, ChecksRunInOrder) {
  const NameCase cases[] = {
      {"full alphabet", "abcXYZ019_-.:,;@", nullptr},
      {"subject with at sign", "korvel@factory-1", nullptr},
      {"very long name", std::string(100000, 'a'), nullptr},
      {"empty", "", "empty name"},
      {"blank", " ", "identifier contains whitespace"},
      {"tab", "a\tb", "identifier contains whitespace"},
      {"no-break space", "a\u00A0b", "identifier contains whitespace"},
      {"ideographic space", "a\u3000b", "identifier contains whitespace"},
      {"line separator", "a\u2028b", "identifier contains whitespace"},
      {"NUL", std::string("a\0b", 3), "identifier contains NUL byte"},
      {"slash", "a/b", "identifier contains invalid characters /+#"},
      {"plus", "a+b", "identifier contains invalid characters /+#"},
      {"hash", "#", "identifier contains invalid characters /+#"},
      {"non-ASCII letter", "caf\u00E9", "identifier contains characters outside the allowed alphabet"},
      {"asterisk", "a*b", "identifier contains characters outside the allowed alphabet"},
      {"ill-formed UTF-8", "a\xC3", "identifier contains characters outside the allowed alphabet"},
      {"surrogate bytes", "a\xED\xA0\x80", "identifier contains characters outside the allowed alphabet"},
      // Earlier checks win whatever the position of the faults.
      {"slash before blank", "a/b c", "identifier contains whitespace"},
      {"NUL before blank", std::string("\0 ", 2), "identifier contains whitespace"},
      {"slash before NUL", std::string("/\0", 2), "identifier contains NUL byte"},
      {"foreign before slash", "\u00E9/", "identifier contains invalid characters /+#"},
      {"ill-formed before slash", "\xFF/", "identifier contains invalid characters /+#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = IsValidMQTTSingleSegmentName(c.name);
    if (c.error == nullptr) {
      // The streamed error text is evaluated only when the expectation fails, so error() is not
      // read on a valid result.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Trimming has to work on whole code points: U+00A0 is the bytes C2 A0, so a lone A0 must stay.
// Inner blanks are kept, and an empty string counts as blank.
TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00A0\u3000x\u2003"), "x");
  EXPECT_EQ(TrimSpace("\u00E9"), "\u00E9");        // a letter whose bytes follow a lead byte
  EXPECT_EQ(TrimSpace("\xA0x\xA0"), "\xA0x\xA0");  // stray continuation bytes are not space
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \u2028\u0085"));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(TextTest, ValidUTF8) {
  // U+FFFD written out properly is valid text, so finding that character says nothing about
  // whether the input was ill-formed.
  EXPECT_TRUE(IsValidUTF8("plain \u00E9 \U0001F600 \uFFFD"));
  EXPECT_FALSE(IsValidUTF8("\xC0\x80"));          // overlong NUL
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));      // surrogate
  // These bytes would decode to U+110000, one past the last code point.
  EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUTF8("\xE2\x82"));          // truncated
}

}  // namespace
}  // namespace korvel::domain
