// YAML files that are not UTF-8 text, or hold control characters, are
// refused by every reader, since they would not survive the next rewrite of
// the file. The inputs are the ones fuzzing found (korvel-marking.yaml and
// korvel.yaml read through the tree).
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/tree.h"
#include "config/update_config.h"
#include "core/error.h"

namespace korvel::config {
namespace {

// Selects the reader for a table row, so that one table can cover both.
enum class Reader { kTree, kUpdateConfig };

// Keeps only success or the error and drops the parsed value, which gives the two readers, with
// their different result types, one common return type for the loops below.
Result<> Read(Reader reader, std::string_view text) {
  if (reader == Reader::kTree) {
    auto tree = ParseTree(text, "yaml", "file.yaml");
    if (!tree) return Fail(tree.error());
  } else {
    auto update = update::DecodeUpdateConfig(text, "file.yaml");
    if (!update) return Fail(update.error());
  }
  return Ok();
}

// Both readers must give the same error category and the same message prefix, with the file name
// they were passed.
TEST(YamlTextTest, RefusesBytesThatAreNotUtf8) {
  using namespace std::string_literals;
  // The first row also holds the control byte \x06, but the invalid bytes before it decide the
  // message. In the last row \xc3 opens a two-byte sequence and the text ends before its second
  // byte.
  const struct {
    const char* name;
    Reader reader;
    std::string text;
  } cases[] = {
      {"marking folder with stray bytes", Reader::kTree,
       "labrix_pro:\n  bin_folder: /x/ProgramFiles\xff\xff\xff\xff\xff\xff\xff\x06/bin\n  spooler_folder: /s\n"s},
      {"Latin-1 folder name", Reader::kTree, "korvel:\n  subject: M\xfcller\n"s},
      {"key with a stray byte", Reader::kTree, "output_devices:\n  - device_id\xff: x\n"s},
      {"update start with a stray byte", Reader::kUpdateConfig,
       "checkonstart: true\ninstallstart:\n  start: \"02:0\x85\"\n  weekdays: [0, 6]\n"s},
      {"truncated sequence at the end", Reader::kUpdateConfig, "checkonstart: true\n\xc3"s},
  };
  for (const auto& c : cases) {
    auto read = Read(c.reader, c.text);
    // Must be an ASSERT, because the next lines read error(), which needs a failed result.
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().Is(ErrorCondition::kInvalidInput)) << c.name;
    EXPECT_NE(read.error().Text().find("file.yaml: not UTF-8 text"), std::string::npos) << read.error().Text();
  }
}

// These texts are valid UTF-8, so only the check for control characters can refuse them.
TEST(YamlTextTest, RefusesControlCharacters) {
  using namespace std::string_literals;
  // The expected positions are byte offsets counted from 0 over the whole text, not per line. In
  // the second row "korvel:\n" takes bytes 0 to 7, "  subject: " bytes 8 to 18 and "a" byte 19, so
  // the escape is byte 20. The s suffix keeps the text after the embedded NUL, where a plain
  // literal would end.
  const struct {
    const char* name;
    Reader reader;
    std::string text;
    std::string_view where;
  } cases[] = {
      {"NUL inside a key", Reader::kTree,
       "korvel:\n  subject: korvel-1\n  admin_subject: admin@example.com0s=\njob_    named\0_loggers:\n"
       "      - name: wo*ker\n        level: DEBUG\n"s,
       "byte 79"},
      {"escape in a value", Reader::kTree, "korvel:\n  subject: a\x1b[31m\n"s, "byte 20"},
      {"DEL in the update file", Reader::kUpdateConfig, "checkonstart: true\x7f\n"s, "byte 18"},
  };
  for (const auto& c : cases) {
    auto read = Read(c.reader, c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().Is(ErrorCondition::kInvalidInput)) << c.name;
    EXPECT_NE(read.error().Text().find("file.yaml: control character at "), std::string::npos) << read.error().Text();
    EXPECT_NE(read.error().Text().find(c.where), std::string::npos) << read.error().Text();
  }
}

// Guards against refusing too much: tab, carriage return and line feed are control characters that
// must pass, as must two-byte and three-byte UTF-8 sequences.
TEST(YamlTextTest, ReadsUtf8TextAsBefore) {
  auto tree = ParseTree("korvel:\r\n  subject: M\xc3\xbcller\t\xe2\x82\xac\n", "yaml", "file.yaml");
  ASSERT_TRUE(tree) << tree.error().Text();
  // The value comes back byte for byte, with the tab inside it, and the CRLF after the first key
  // leaves no trace in the key's name.
  EXPECT_EQ((*tree)["korvel"]["subject"], "M\xc3\xbcller\t\xe2\x82\xac");
  auto update = update::DecodeUpdateConfig("checkonstart: true\ninstallstart:\n  start: \"02:00\"\n  weekdays: [0]\n",
                                           "file.yaml");
  ASSERT_TRUE(update) << update.error().Text();
  ASSERT_TRUE(update->install_start.has_value());
  EXPECT_EQ(update->install_start->start, "02:00");
}

}  // namespace
}  // namespace korvel::config
