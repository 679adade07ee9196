/*
 * Formats a log record into one string and passes it to the writer under a shared mutex. Handle
 * puts together clock, level, name and message, then adds the JSON block: RenderAttrs gathers the
 * source, the attached prefixes and the record's attributes into a single object, which
 * AppendIndented prints. Deriving a handler copies it, so the parent keeps its own groups, name
 * and prefixes while both go on using the same TextShared. WrapWords breaks long messages, and
 * Handle applies it to coloured output.
 */
#include "logging/text_handler.h"

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mutex.h"
#include "logging/attr_util.h"
#include "logging/encode.h"

namespace korvel::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kWhite = "\x1b[37m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBrightRed = "\x1b[91m";
constexpr std::string_view kBrightMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::size_t kWrapColumns = 65;

// The keys the console shows elsewhere on the line (or not at all).
bool IsDroppedKey(std::string_view key) { return key == "time" || key == "level" || key == "msg" || key == "logger"; }

// A level outside the four named ones yields an empty view, which AppendColoured takes as "no
// colour".
std::string_view LevelColour(Level level) {
  switch (level) {
    case Level::kDebug: return kBrightMagenta;
    case Level::kInfo: return kWhite;
    case Level::kWarn: return kYellow;
    case Level::kError: return kBrightRed;
  }
  return {};
}

void AppendColoured(std::string& out, std::string_view colour, std::string_view text) {
  // Callers turn colouring off by passing an empty colour; no reset is written then, so plain
  // output stays free of escape sequences.
  if (colour.empty()) {
    out += text;
    return;
  }
  out += colour;
  out += text;
  out += kReset;
}

// Copies a JSON value, dropping the console's own keys at any depth.
nlohmann::json WithoutDroppedKeys(const nlohmann::json& v) {
  // Objects are rebuilt member by member, so a dropped key takes its whole subtree along:
  // {"a":{"time":1,"b":2}} becomes {"a":{"b":2}}. An object left without members stays as {}.
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : v.items()) {
      if (!IsDroppedKey(key)) out[key] = WithoutDroppedKeys(item);
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(WithoutDroppedKeys(item));
    return out;
  }
  return v;
}

nlohmann::json ScalarJson(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull: return nullptr;
    case ValueKind::kBool: return v.AsBool();
    // Attribute numbers are shown the way a generic JSON reader sees them:
    // as double precision numbers.
    case ValueKind::kInt64: return static_cast<double>(v.AsInt64());
    // Above 2^53 a double no longer holds every integer: 9007199254740993 becomes
    // 9007199254740992.
    case ValueKind::kUint64: return static_cast<double>(v.AsUint64());
    case ValueKind::kDouble: {
      const double d = v.AsDouble();
      // JSON has no NaN or infinity, so such a value is replaced by a text that names it; an empty
      // name means the number is finite.
      const auto bad = encode::NonFiniteName(d);
      if (!bad.empty()) return "!ERROR:json: unsupported value: " + std::string(bad);
      return d;
    }
    case ValueKind::kString: return v.AsString();
    case ValueKind::kTime: return encode::Rfc3339Nano(v.AsTime());
    case ValueKind::kDuration: return static_cast<double>(v.AsDuration().count());
    case ValueKind::kJson: return WithoutDroppedKeys(v.AsJson());
    // AddAttr deals with groups before it calls this function, so null here is just a fallback.
    case ValueKind::kGroup: break;
  }
  return nullptr;
}

void AddAttr(nlohmann::json& obj, const Attr& a) {
  if (IsEmptyAttr(a)) return;
  if (a.value.Kind() == ValueKind::kGroup) {
    // A group without a key is dissolved: its members land directly in obj, next to the group's
    // siblings.
    if (a.key.empty()) {
      for (const auto& sub : a.value.AsGroup()) AddAttr(obj, sub);
      return;
    }
    if (IsDroppedKey(a.key)) return;
    nlohmann::json sub = nlohmann::json::object();
    for (const auto& s : a.value.AsGroup()) AddAttr(sub, s);
    // Assignment replaces what an earlier attribute stored under the same key, so the last one
    // wins, and two group attributes of the same name are not merged.
    obj[a.key] = std::move(sub);
    return;
  }
  if (IsDroppedKey(a.key)) return;
  obj[a.key] = ScalarJson(a.value);
}

void AddAttrs(nlohmann::json& obj, const std::vector<std::string>& groups, std::span<const Attr> attrs) {
  // Testing first keeps the walk below from creating group objects that would have nothing to
  // hold.
  if (!HasNonEmptyAttr(attrs)) return;
  nlohmann::json* cur = &obj;
  // Walks down the open groups, creating objects on the way: groups "a", "b" with the attribute
  // x=true give {"a":{"b":{"x":true}}}. Calls that name the same groups add to the same objects.
  for (const auto& g : groups) {
    if (IsDroppedKey(g)) return;
    auto& next = (*cur)[g];
    // A new key starts as null, and an earlier attribute may have left a scalar under the group's
    // name; indexing a scalar by key would throw, so both become an object.
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  for (const auto& a : attrs) AddAttr(*cur, a);
}

void AppendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Indented JSON: two blanks per level, ": " after keys, keys sorted.
void AppendIndented(std::string& out, const nlohmann::json& v, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // The caller has already indented this line or written the key, so the brace follows
      // directly. At depth 0, {"a":true} gives the brace, a line with two blanks before "a": true,
      // and the closing brace in the first column.
      out += "{\n";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        AppendIndent(out, depth + 1);
        encode::AppendJsonString(out, key, true);
        out += ": ";
        AppendIndented(out, item, depth + 1);
      }
      out += '\n';
      AppendIndent(out, depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        AppendIndent(out, depth + 1);
        AppendIndented(out, item, depth + 1);
      }
      out += '\n';
      AppendIndent(out, depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string: encode::AppendJsonString(out, v.get_ref<const std::string&>(), true); return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // Integers get here too, from the source line and from raw JSON values; going through double
      // gives all numbers one format.
      const double d = v.get<double>();
      if (encode::NonFiniteName(d).empty()) {
        encode::AppendFloat(out, d);
      } else {
        out += "null";
      }
      return;
    }
    default: out += "null"; return;
  }
}

// What one handler and all handlers derived from it share.
struct TextShared {
  explicit TextShared(std::shared_ptr<Writer> out) : writer(std::move(out)) {}
  Mutex mu;
  // Written through one record at a time, so that concurrent lines stay whole.
  const std::shared_ptr<Writer> writer KORVEL_GUARDED_BY(mu);
};

// Attributes attached by derivation, with the groups open at that moment.
struct Prefix {
  // Stored with the attributes, so that a group opened later does not move them to a deeper level.
  std::vector<std::string> groups;
  std::vector<Attr> attrs;
};

class TextHandler final : public Handler {
 public:
  TextHandler(bool colorize, std::shared_ptr<Writer> writer, HandlerOptions options)
      : shared_(std::make_shared<TextShared>(writer ? std::move(writer) : StdoutWriter())),
        colorize_(colorize),
        options_(options) {}

  // Handle does not test the level again, so the filter works where the caller asks here first.
  bool Enabled(Level level) const override { return level >= options_.level; }

  Result<> Handle(const Record& record) const override {
    std::string line;
    line.reserve(128);
    if (colorize_) line += kGrey;
    encode::AppendLocalClock(line, record.time);
    if (colorize_) line += kReset;
    line += ' ';

    std::string level = LevelText(record.level);
    // Pads to five columns so that what follows lines up: a four-letter level gets one blank, a
    // longer text passes unchanged.
    if (level.size() < 5) level.append(5 - level.size(), ' ');
    AppendColoured(line, colorize_ ? LevelColour(record.level) : std::string_view{}, level);

    std::string name_part;
    if (!name_.empty()) {
      name_part = " [" + name_ + "] ";
    } else if (record.source.line() != 0) {
      name_part = " [" + SourcePackage(record.source.file_name()) + " pkg] ";
    }
    AppendColoured(line, colorize_ ? kCyan : std::string_view{}, name_part);

    if (colorize_) {
      AppendColoured(line, kWhite, WrapWords(record.message, kWrapColumns));
    } else {
      line += record.message;
    }
    line += ' ';

    const std::string attrs = RenderAttrs(record);
    if (!attrs.empty()) AppendColoured(line, colorize_ ? kGrey : std::string_view{}, attrs);
    line += '\n';

    // Taken after the line is complete, so threads format in parallel and wait for each other just
    // during the write.
    MutexLock lock(shared_->mu);
    return shared_->writer->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // Leaves prefixes_ untouched, so an empty list adds no entry.
    if (attrs.empty()) return std::make_shared<TextHandler>(*this);
    auto next = std::make_shared<TextHandler>(*this);
    for (const auto& a : attrs) {
      // The attribute becomes the bracketed name, the last one winning. It also goes into the
      // prefix, where IsDroppedKey keeps it out of the JSON.
      if (a.key == "logger") {
        next->name_ = a.value.Kind() == ValueKind::kString ? a.value.AsString() : a.value.ToString();
      }
    }
    // The list is shared between handler copies and must not change once published, so it is
    // copied and the copy extended.
    auto prefixes = std::make_shared<std::vector<Prefix>>(prefixes_ ? *prefixes_ : std::vector<Prefix>{});
    prefixes->push_back(Prefix{groups_, std::move(attrs)});
    next->prefixes_ = std::move(prefixes);
    return next;
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    auto next = std::make_shared<TextHandler>(*this);
    if (!name.empty()) next->groups_.push_back(std::move(name));
    return next;
  }

 private:
  std::string RenderAttrs(const Record& record) const {
    const bool has_source = options_.add_source && record.source.line() != 0;
    if (!has_source && !prefixes_ && !HasNonEmptyAttr(record.attrs)) return {};
    nlohmann::json obj = nlohmann::json::object();
    if (has_source) {
      obj["source"] = nlohmann::json{{"function", record.source.function_name()},
                                     {"file", record.source.file_name()},
                                     {"line", record.source.line()}};
    }
    if (prefixes_) {
      // Order decides between equal keys: id=1 from WithAttrs and id=2 from the record, in the
      // same groups, show as id 2.
      for (const auto& p : *prefixes_) AddAttrs(obj, p.groups, p.attrs);
    }
    AddAttrs(obj, groups_, record.attrs);
    // Possible even with prefixes, for instance when the name was the sole attached attribute;
    // returning nothing avoids a bare {} on the line.
    if (obj.empty()) return {};
    std::string out;
    AppendIndented(out, obj, 0);
    return out;
  }

  std::shared_ptr<TextShared> shared_;
  bool colorize_;
  HandlerOptions options_;
  std::string name_;
  std::shared_ptr<const std::vector<Prefix>> prefixes_;
  std::vector<std::string> groups_;
};

}  // namespace

std::shared_ptr<Handler> NewTextHandler(bool colorize, std::shared_ptr<Writer> writer, HandlerOptions options) {
  return std::make_shared<TextHandler>(colorize, std::move(writer), options);
}

std::string WrapWords(std::string_view text, std::size_t width) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t col = 0;
  std::string spaces;
  std::string word;
  std::size_t word_len = 0;
  auto flush_word = [&] {
    if (word.empty()) return;
    // The line break takes the place of the pending blanks. At width 5, "ab cd ef" reaches column
    // 5 after "cd"; "ef" would need 5+1+2=8, so the result is "ab cd", newline, "ef". The col > 0
    // test spares an overlong word at the line start a useless break.
    if (col > 0 && col + spaces.size() + word_len > width) {
      out += '\n';
      col = 0;
    } else {
      out += spaces;
      col += spaces.size();
    }
    spaces.clear();
    out += word;
    col += word_len;
    word.clear();
    word_len = 0;
  };
  auto flush_spaces_if_fit = [&] {
    // Blanks with no word after them are kept if they fit and dropped otherwise. col is not
    // advanced, since a newline or the end of the text follows.
    if (col + spaces.size() <= width) out += spaces;
    spaces.clear();
  };
  for (const char c : text) {
    if (c == '\n') {
      flush_word();
      flush_spaces_if_fit();
      out += '\n';
      col = 0;
    } else if (c == ' ' || c == '\t') {
      flush_word();
      spaces += c;
    } else {
      word += c;
      // Count code points, not bytes: continuation bytes add no column.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++word_len;
    }
  }
  flush_word();
  flush_spaces_if_fit();
  return out;
}

}  // namespace korvel::logging
