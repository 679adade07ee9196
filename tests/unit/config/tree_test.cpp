/*
 * Checks that configuration text in YAML, TOML and JSON becomes the expected tree and survives
 * being written out and read again. Expected trees are given as JSON literals, so text where a
 * number belongs fails as surely as a wrong value. The round trips also search the emitted text
 * for a few exact spellings.
 */
#include "config/tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::config {
namespace {

TEST(YamlTreeTest, TypesPlainScalarsAndKeepsQuotedText) {
  auto tree = ParseYamlTree(
      "a: 12\nb: -3\nc: 0644\nd: +1\ne: 1.5\nf: true\ng: False\nh: ~\ni:\nj: '12'\nk: \"true\"\nl: yes\n"
      "m: 5m0s\nn: 02:00\no: [1, x]\np: {q: 1}\nr: .5\ns: 1e3\n",
      "t.yaml");
  ASSERT_TRUE(tree) << tree.error().Text();
  // Number-like text is typed selectively: -3, .5 and 1e3 become numbers, while 0644, +1 and 02:00
  // stay text and so keep their exact spelling.
  const Tree want = Tree::parse(R"({"a": 12, "b": -3, "c": "0644", "d": "+1", "e": 1.5, "f": true, "g": false,
      "h": null, "i": null, "j": "12", "k": "true", "l": "yes", "m": "5m0s", "n": "02:00", "o": [1, "x"],
      "p": {"q": 1}, "r": 0.5, "s": 1000.0})");
  EXPECT_EQ(*tree, want);
}

TEST(YamlTreeTest, TextSurvivesARewriteAsText) {
  // Several of these change meaning without quotes: "123" would read as a number, "~" as null, and
  // "x #y" would lose its tail to a comment.
  const std::vector<std::string> texts = {"true", "123", "null", "yes", "No", "02:00", "", "~", "0644", "1.5", "-1",
                                          "on", "5m0s", "a: b", "#x", "x #y", "multi\nline", ".5",
                                          // Line-end and control characters, trailing ones too.
                                          "Li\r", "a\rb", "tab\t", "\tlead", "\r\n", "bell\a", "del\x7f"};
  Tree tree = Tree::object();
  for (std::size_t i = 0; i < texts.size(); ++i) tree["k" + std::to_string(i)] = texts[i];
  tree["n"] = 7;
  tree["f"] = 0.1;
  tree["b"] = false;
  tree["z"] = nullptr;
  tree["list"] = Tree::array({1, "2", Tree::object()});
  // Keys need the same escaping as values.
  tree["key\r"] = "value";
  auto text = EmitYamlTree(tree);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("f: 0.1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("z: null\n"), std::string::npos) << *text;
  auto again = ParseYamlTree(*text, "t.yaml");
  ASSERT_TRUE(again) << again.error().Text() << "\n" << *text;
  EXPECT_EQ(*again, tree) << *text;
}

TEST(TreeTest, EmptyDocumentsAreEmptyObjects) {
  for (const std::string format : {"yaml", "json", "toml"}) {
    SCOPED_TRACE(format);
    // Blank text is not valid JSON, yet it must give an empty object there too.
    for (const std::string text : {"", "\n  \n"}) {
      auto tree = ParseTree(text, format, "empty");
      ASSERT_TRUE(tree) << tree.error().Text();
      EXPECT_EQ(*tree, Tree::object());
    }
  }
  EXPECT_EQ(ParseTree("{}", "yml", "x").error().Text(), "unsupported configuration file format: yml");
  EXPECT_EQ(EmitTree(Tree::object(), "ini").error().Text(), "unsupported configuration file format: ini");
  // Blank content is otherwise accepted, so only the size, one byte over the limit, can cause this
  // refusal.
  EXPECT_FALSE(ParseTree(std::string(kMaxConfigFileBytes + 1, ' '), "json", "big"));
}

TEST(TomlTreeTest, WritesTablesAndListsAndReadsThemBack) {
  const Tree tree = Tree::parse(R"({"job_repository": {"max_count": 3, "ttl": 3600000000000},
      "loggers": [{"output": "stdout", "named_loggers": [{"name": "mqtt", "level": "WARN"}]},
                  {"output": "korvel.log", "named_loggers": []}],
      "skip": null, "flag": true, "ratio": 0.25})");
  auto text = EmitTomlTree(tree);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("[[loggers]]"), std::string::npos) << *text;
  EXPECT_EQ(text->find("skip"), std::string::npos) << *text;
  auto again = ParseTomlTree(*text, "t.toml");
  ASSERT_TRUE(again) << again.error().Text();
  // TOML has no null, so the null member is dropped on writing and cannot come back.
  Tree want = tree;
  want.erase("skip");
  EXPECT_EQ(nlohmann::json::parse(again->dump()), nlohmann::json::parse(want.dump())) << *text;

  auto dates = ParseTomlTree("when = 1979-05-27T07:32:00Z\nday = 1979-05-27\n", "d.toml");
  ASSERT_TRUE(dates) << dates.error().Text();
  EXPECT_EQ((*dates)["when"], "1979-05-27T07:32:00Z");
  EXPECT_EQ((*dates)["day"], "1979-05-27");

  // This is 2^64 - 1, beyond TOML's signed 64-bit integers; writing must fail rather than wrap.
  EXPECT_FALSE(EmitTomlTree(Tree::parse(R"({"big": 18446744073709551615})")));
}

}  // namespace
}  // namespace korvel::config
