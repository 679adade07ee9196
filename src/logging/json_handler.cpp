/*
 * Writes each log record as one JSON object on a line of its own. Deriving a handler copies it and
 * encodes the new attributes once into a text prefix, which Handle then pastes into every line
 * before adding the record's own attributes. Groups wait as bare names until an attribute needs
 * them, and a count of opened braces tells Handle how many to close.
 */
#include "logging/json_handler.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "logging/attr_util.h"
#include "logging/encode.h"

namespace korvel::logging {
namespace {

// Writes the separator (unless an object was just opened) and the key.
void AppendKey(std::string& out, std::string_view key) {
  // The buffer is empty only when a handler's prefix is being started; Handle supplies the comma
  // in front of that prefix. A string value ending in a brace cannot mislead this test, because
  // its closing quote comes last.
  if (!out.empty() && out.back() != '{') out += ',';
  encode::AppendJsonString(out, key);
  out += ':';
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Declared ahead because values and attributes recurse into each other through groups.
void AppendAttr(std::string& out, const Attr& a);

void AppendValue(std::string& out, const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull: out += "null"; return;
    case ValueKind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case ValueKind::kInt64: AppendInt(out, v.AsInt64()); return;
    case ValueKind::kUint64: AppendUint(out, v.AsUint64()); return;
    case ValueKind::kDouble: {
      const double d = v.AsDouble();
      const auto bad = encode::NonFiniteName(d);
      if (bad.empty()) {
        encode::AppendFloat(out, d);
      } else {
        // Not representable in JSON: say so in place of the value.
        encode::AppendJsonString(out, "!ERROR:json: unsupported value: " + std::string(bad));
      }
      return;
    }
    case ValueKind::kString: encode::AppendJsonString(out, v.AsString()); return;
    case ValueKind::kTime:
      out += '"';
      encode::AppendRfc3339Nano(out, v.AsTime());
      out += '"';
      return;
    // Written as a bare integer count, not as duration text.
    case ValueKind::kDuration: AppendInt(out, v.AsDuration().count()); return;
    case ValueKind::kJson: encode::AppendCompactJson(out, v.AsJson()); return;
    case ValueKind::kGroup: {
      out += '{';
      for (const auto& a : v.AsGroup()) AppendAttr(out, a);
      out += '}';
      return;
    }
  }
}

void AppendAttr(std::string& out, const Attr& a) {
  if (IsEmptyAttr(a)) return;
  // A group without a key adds its members to the enclosing object instead of opening one of its
  // own.
  if (a.value.Kind() == ValueKind::kGroup && a.key.empty()) {
    for (const auto& sub : a.value.AsGroup()) AppendAttr(out, sub);
    return;
  }
  AppendKey(out, a.key);
  AppendValue(out, a.value);
}

// Handle changes no member, and derivation changes only the fresh copy, so a handler in use keeps
// its state. Derived handlers share the same writer.
class JsonHandler final : public Handler {
 public:
  JsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options)
      : writer_(writer ? std::move(writer) : StdoutWriter()), options_(options) {}

  bool Enabled(Level level) const override { return level >= options_.level; }

  Result<> Handle(const Record& record) const override {
    // Reused by later records on the same thread to save allocations; it must be cleared first, as
    // it still holds the previous line.
    thread_local std::string line;
    line.clear();
    line += "{\"time\":\"";
    encode::AppendRfc3339Nano(line, record.time);
    line += "\",\"level\":";
    const int lv = static_cast<int>(record.level);
    if (lv == -4 || lv == 0 || lv == 4 || lv == 8) {
      // The common case without building a string.
      line += lv == 0 ? "\"INFO\"" : lv == 4 ? "\"WARN\"" : lv == 8 ? "\"ERROR\"" : "\"DEBUG\"";
    } else {
      encode::AppendJsonString(line, LevelText(record.level));
    }
    // A line number of 0 is taken to mean that the record carries no source.
    if (options_.add_source && record.source.line() != 0) {
      line += ",\"source\":{\"function\":";
      encode::AppendJsonString(line, record.source.function_name());
      line += ",\"file\":";
      encode::AppendJsonString(line, record.source.file_name());
      line += ",\"line\":";
      AppendUint(line, record.source.line());
      line += '}';
    }
    line += ",\"msg\":";
    encode::AppendJsonString(line, record.message);
    if (!preformatted_.empty()) {
      line += ',';
      line += preformatted_;
    }
    // Counted in a local copy, since groups opened for this record must not affect the next. With
    // group a holding x=1, group b pending and a record attribute y=2, the line ends in
    // "a":{"x":1,"b":{"y":2}}}: two braces for the groups and one for the record.
    int open = open_groups_;
    // Without this check a record with nothing printable would show its pending groups as empty
    // objects.
    if (HasNonEmptyAttr(record.attrs)) {
      for (const auto& g : pending_groups_) {
        AppendKey(line, g);
        line += '{';
        ++open;
      }
      for (const auto& a : record.attrs) AppendAttr(line, a);
    }
    line.append(static_cast<std::size_t>(open), '}');
    line += "}\n";
    // The finished line, newline included, goes out in a single Write, whose result is the
    // caller's.
    return writer_->Write(line);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto next = std::make_shared<JsonHandler>(*this);
    if (!HasNonEmptyAttr(attrs)) return next;
    // Groups are opened only once something goes into them, so that a
    // group without attributes leaves no trace.
    for (const auto& g : next->pending_groups_) {
      AppendKey(next->preformatted_, g);
      next->preformatted_ += '{';
      ++next->open_groups_;
    }
    // These groups are now open inside the prefix; left in the list, they would be opened again by
    // the next attributes.
    next->pending_groups_.clear();
    for (const auto& a : attrs) AppendAttr(next->preformatted_, a);
    return next;
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    auto next = std::make_shared<JsonHandler>(*this);
    // An empty name opens no group, so later attributes stay at the current level.
    if (!name.empty()) next->pending_groups_.push_back(std::move(name));
    return next;
  }

 private:
  std::shared_ptr<Writer> writer_;
  HandlerOptions options_;
  std::string preformatted_;  // attributes of derivation, without leading comma
  int open_groups_ = 0;       // groups opened inside preformatted_
  // Names of groups not yet opened, outermost first; they nest inside those already open in the
  // prefix.
  std::vector<std::string> pending_groups_;
};

}  // namespace

std::shared_ptr<Handler> NewJsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  return std::make_shared<JsonHandler>(std::move(writer), options);
}

}  // namespace korvel::logging
