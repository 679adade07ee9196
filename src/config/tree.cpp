/*
 * Picks the parser or writer for a format name and does the JSON work itself, while YAML and TOML
 * go to their own functions. ParseTree checks the size before a parser sees the text, and EmitTree
 * accepts only an object. Format names are compared exactly, so they must be lower case, as
 * FormatFromName returns them.
 */
#include "config/tree.h"

#include <fmt/format.h>

namespace korvel::config {
namespace {

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// nlohmann prefixes its messages with an internal id, "[json.exception...] ".
std::string ParserMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<Tree> ParseJsonTree(std::string_view text, std::string_view name) {
  if (IsBlank(text)) return Tree::object();
  bool too_deep = false;
  // Returning false makes nlohmann discard the value but does not stop the parser, so the flag
  // carries the refusal out.
  Tree::parser_callback_t guard = [&too_deep](int depth, Tree::parse_event_t, Tree&) {
    if (depth > kMaxTreeDepth) too_deep = true;
    return !too_deep;
  };
  Tree tree;
  try {
    tree = Tree::parse(text, guard);
  } catch (const Tree::exception& e) {
    return Failf("{}: {}", name, ParserMessage(e));
  }
  // Must come before the null test: a discarded top level ends up as null and would pass for an
  // empty document.
  if (too_deep) return Failf("{}: nested deeper than {} levels", name, kMaxTreeDepth);
  if (tree.is_null()) return Tree::object();
  if (!tree.is_object()) return Failf("{}: expected an object at the top level", name);
  return tree;
}

}  // namespace

Result<Tree> ParseTree(std::string_view text, std::string_view format, std::string_view name) {
  if (text.size() > kMaxConfigFileBytes) {
    return Failf("{}: file of {} bytes is larger than the limit of {} bytes", name, text.size(), kMaxConfigFileBytes);
  }
  if (format == "json") return ParseJsonTree(text, name);
  if (format == "yaml") return ParseYamlTree(text, name);
  if (format == "toml") return ParseTomlTree(text, name);
  return Failf("unsupported configuration file format: {}", format);
}

Result<std::string> EmitTree(const Tree& tree, std::string_view format) {
  if (!tree.is_object()) return Fail("configuration tree must be an object at the top level");
  if (format == "json") {
    try {
      return tree.dump(2) + "\n";
    } catch (const Tree::exception& e) {
      return Failf("encode JSON: {}", ParserMessage(e));
    }
  }
  if (format == "yaml") return EmitYamlTree(tree);
  if (format == "toml") return EmitTomlTree(tree);
  return Failf("unsupported configuration file format: {}", format);
}

}  // namespace korvel::config
