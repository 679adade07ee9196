// YAML side of the configuration tree (yaml-cpp). Plain scalars are typed
// by the YAML core schema (null, booleans, integers, floats); quoted scalars
// stay text. Strings that a reader would take for something else are quoted
// on the way out, so that text survives a rewrite as text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/tree.h"
#include "domain/text.h"

namespace korvel::config {
namespace {

// Guards the conversion against alias bombs: aliases are expanded into the
// tree, so a small document could otherwise become a huge one.
constexpr std::size_t kMaxNodes = 200000;

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> CoreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool IsYaml11Bool(std::string_view s) {
  static const char* const kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                       "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* word : kWords) {
    if (s == word) return true;
  }
  return CoreBool(s).has_value();
}

// Integers in canonical decimal form only, so that text such as "0644" or
// "+1" is kept as written.
std::optional<std::int64_t> CanonicalInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (s == "-0") return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloatText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> CoreFloat(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsCoreFloatText(s)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Text that some YAML reader would not read back as the same text.
bool NeedsQuotes(std::string_view s) {
  if (IsNullWord(s) || IsYaml11Bool(s)) return true;
  // A plain scalar keeps a CR or tab as it stands, and a reader takes a
  // trailing one for part of the line end; quoted, they are escaped.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return true;
  }
  const char first = s.front();
  if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') {
    return s.find_first_not_of("0123456789+-.:_eExXoObBaAcCdDfF ") == std::string_view::npos;
  }
  return false;
}

class YamlReader {
 public:
  explicit YamlReader(std::string_view name) : name_(name) {}

  Result<Tree> Convert(const YAML::Node& node, int depth) {
    if (++nodes_ > kMaxNodes) return Failf("{}: document has more than {} nodes", name_, kMaxNodes);
    if (depth > kMaxTreeDepth) return Failf("{}: nested deeper than {} levels{}", name_, kMaxTreeDepth, Where(node));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Tree();
      case YAML::NodeType::Scalar: return Scalar(node);
      case YAML::NodeType::Sequence: {
        Tree list = Tree::array();
        for (const YAML::Node& item : node) {
          auto value = Convert(item, depth + 1);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Tree object = Tree::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) return Failf("{}: mapping key is not a plain text{}", name_, Where(entry.first));
          auto value = Convert(entry.second, depth + 1);
          if (!value) return value;
          object[entry.first.Scalar()] = std::move(*value);
        }
        return object;
      }
    }
    return Tree();
  }

  static std::string Where(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "";
    return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
  }

 private:
  static Tree Scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    if (node.Tag() != "?") return text;  // quoted or explicitly tagged: text
    if (IsNullWord(text)) return Tree();
    if (auto b = CoreBool(text)) return *b;
    if (auto i = CanonicalInt(text)) return *i;
    if (auto f = CoreFloat(text); f && text.find_first_of(".eE") != std::string::npos) return *f;
    return text;
  }

  std::string_view name_;
  std::size_t nodes_ = 0;
};

void Emit(YAML::Emitter& out, const Tree& value) {
  switch (value.type()) {
    case Tree::value_t::null:
    case Tree::value_t::discarded: out << YAML::Null; break;
    case Tree::value_t::boolean: out << value.get<bool>(); break;
    case Tree::value_t::number_integer: out << value.get<std::int64_t>(); break;
    case Tree::value_t::number_unsigned: out << value.get<std::uint64_t>(); break;
    case Tree::value_t::number_float:
      // nlohmann writes the shortest text that reads back to the same value.
      out << value.dump();
      break;
    case Tree::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (NeedsQuotes(text)) out << YAML::DoubleQuoted;
      out << text;
      break;
    }
    case Tree::value_t::binary: out << YAML::Null; break;
    case Tree::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case Tree::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key;
        if (NeedsQuotes(key)) out << YAML::DoubleQuoted;
        out << key << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

Result<> CheckYamlText(std::string_view text, std::string_view name) {
  if (!domain::IsValidUTF8(text)) return Failf(ErrorCondition::kInvalidInput, "{}: not UTF-8 text", name);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      return Failf(ErrorCondition::kInvalidInput, "{}: control character at byte {}", name, i);
    }
  }
  return Ok();
}

Result<Tree> ParseYamlTree(std::string_view text, std::string_view name) {
  if (auto checked = CheckYamlText(text, name); !checked) return Fail(checked.error());
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // yaml-cpp accepts a quoted scalar left open at the end of the input when
    // a line break follows it; without the trailing line breaks it reports
    // the truncation. Valid documents parse either way.
    const auto end = text.find_last_not_of(" \t\r\n");
    if (end != std::string_view::npos && end + 1 < text.size() && text.find_first_of("\"'") != std::string_view::npos) {
      YAML::Load(std::string(text.substr(0, end + 1)));
    }
    YamlReader reader(name);
    auto tree = reader.Convert(root, 0);
    if (!tree) return tree;
    if (tree->is_null()) return Tree::object();
    if (!tree->is_object()) return Failf("{}: expected a mapping at the top level", name);
    return tree;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Failf("{}: {}", name, e.msg);
    return Failf("{}: line {}, column {}: {}", name, e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Failf("{}: {}", name, e.what());
  }
}

Result<std::string> EmitYamlTree(const Tree& tree) {
  try {
    YAML::Emitter out;
    out.SetNullFormat(YAML::LowerNull);
    Emit(out, tree);
    if (!out.good()) return Failf("encode YAML: {}", out.GetLastError());
    // yaml-cpp escapes every control character in a double-quoted scalar
    // but DEL, which YAML does not allow raw (and the reader refuses). Any
    // text holding one was quoted above, and no byte of a UTF-8 sequence
    // is 0x7f, so each stands inside quotes and takes the escape there.
    std::string text;
    text.reserve(out.size() + 1);
    for (const char c : std::string_view(out.c_str(), out.size())) {
      if (c == '\x7f') {
        text += "\\x7f";
      } else {
        text += c;
      }
    }
    return text + "\n";
  } catch (const std::exception& e) {
    return Failf("encode YAML: {}", e.what());
  }
}

}  // namespace korvel::config
