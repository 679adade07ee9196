/*
 * Turns a parsed configuration tree into file records and file records back into tree sections,
 * and maps those records to and from the in-memory configuration. Decoding goes through a small
 * reader over one object, which leaves a field untouched when its key is missing or null and
 * otherwise converts the value or fails with the full key. Defaults are not applied while
 * decoding: unset fields stay empty or zero until a mapper's FromFile replaces them. The opposite
 * way runs through ToFile and then the encoders. Nothing here keeps state between calls.
 */
#include "config/config_file.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ascii_trim.h"
#include "core/central_defaults.h"
#include "core/duration.h"

namespace korvel::config {
namespace {

// Wording for error messages. Both integer kinds share one name, since the tree's signed and
// unsigned split means nothing to someone editing the file.
std::string_view TypeName(const Tree& value) {
  switch (value.type()) {
    case Tree::value_t::object: return "a mapping";
    case Tree::value_t::array: return "a list";
    case Tree::value_t::string: return "a text";
    case Tree::value_t::boolean: return "a boolean";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned: return "an integer";
    case Tree::value_t::number_float: return "a number";
    default: return "null";
  }
}

// Reads the keys of one object; every error names the full key.
class Section {
 public:
  // Keeps a pointer into the tree, not a copy, so the tree must outlive the section. A null object
  // stands for an absent section.
  Section(const Tree* object, std::string path) : object_(object), path_(std::move(path)) {}

  // An absent section is no error: it yields a reader that finds no keys, so the fields keep their
  // initial values.
  static Result<Section> Of(const Tree& parent, std::string_view key, std::string path) {
    const auto it = parent.find(key);
    // Null has to be tested before the mapping check, or a section header with nothing under it
    // would be refused.
    if (it == parent.end() || it->is_null()) return Section(nullptr, std::move(path));
    if (!it->is_object()) return Failf("{}: expected a mapping, got {}", path, TypeName(*it));
    return Section(&*it, std::move(path));
  }

  // Accepts scalars that were written without quotes and takes their JSON form: 123 becomes "123"
  // and true becomes "true". Lists and mappings are refused.
  Result<> Text(std::string_view key, std::string& into) const {
    const Tree* value = Find(key);
    if (value == nullptr) return Ok();
    if (value->is_string()) {
      into = value->get<std::string>();
    } else if (value->is_number_integer() || value->is_number_unsigned() || value->is_boolean()) {
      into = value->dump();
    } else if (value->is_number_float()) {
      into = value->dump();
    } else {
      return Failf("{}: expected a text, got {}", Key(key), TypeName(*value));
    }
    return Ok();
  }

  // Each accepted form is brought to a long long first and then passes one common range check. On
  // failure the target is left unchanged.
  Result<> Integer(std::string_view key, int& into) const {
    const Tree* value = Find(key);
    if (value == nullptr) return Ok();
    long long number = 0;
    if (value->is_number_integer() || value->is_number_unsigned()) {
      // Large unsigned values must be stopped before the signed conversion: 18446744073709551615
      // would turn into -1 and pass the range check below.
      if (value->is_number_unsigned() && value->get<unsigned long long>() > static_cast<unsigned long long>(INT_MAX)) {
        return Failf("{}: integer {} is out of range", Key(key), value->dump());
      }
      number = value->get<long long>();
    } else if (value->is_number_float()) {
      const double d = value->get<double>();
      // 3.0 is taken as 3, while 3.5 is refused. NaN fails the first test and infinity the second,
      // so neither reaches the cast, where the behaviour would be undefined.
      if (d != std::floor(d) || std::fabs(d) > INT_MAX)
        return Failf("{}: expected an integer, got {}", Key(key), value->dump());
      number = static_cast<long long>(d);
    } else if (value->is_string()) {
      const std::string_view text = TrimAscii(value->get_ref<const std::string&>(), kLineSpace);
      // The number must use up the whole trimmed text: "12" is accepted, "12mb" stops at the m and
      // is refused. A leading minus is allowed, a leading plus is not.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return Failf("{}: expected an integer, got \"{}\"", Key(key), value->get_ref<const std::string&>());
      }
    } else {
      return Failf("{}: expected an integer, got {}", Key(key), TypeName(*value));
    }
    // Catches signed and text values that fit a long long but not an int, such as "3000000000".
    if (number < INT_MIN || number > INT_MAX) return Failf("{}: integer {} is out of range", Key(key), number);
    into = static_cast<int>(number);
    return Ok();
  }

  // Takes real booleans, integers and a fixed set of words; fractional numbers, lists and mappings
  // are refused.
  Result<> Boolean(std::string_view key, bool& into) const {
    const Tree* value = Find(key);
    if (value == nullptr) return Ok();
    if (value->is_boolean()) {
      into = value->get<bool>();
      return Ok();
    }
    if (value->is_number_integer() || value->is_number_unsigned()) {
      // Any integer other than zero counts as true, so 2 is true as well.
      into = value->get<long long>() != 0;
      return Ok();
    }
    if (value->is_string()) {
      const std::string_view text = TrimAscii(value->get_ref<const std::string&>(), kLineSpace);
      // The comparison is exact after trimming: "True" matches, but "yes" and "tRUE" match neither
      // list and end in the error below.
      for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) {
          into = true;
          return Ok();
        }
      }
      for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) {
          into = false;
          return Ok();
        }
      }
      return Failf("{}: expected a boolean, got \"{}\"", Key(key), value->get_ref<const std::string&>());
    }
    return Failf("{}: expected a boolean, got {}", Key(key), TypeName(*value));
  }

  // A bare integer is a count of nanoseconds, so 300000000000 means five minutes. Fractional
  // numbers are refused.
  Result<> Duration(std::string_view key, std::chrono::nanoseconds& into) const {
    const Tree* value = Find(key);
    if (value == nullptr) return Ok();
    if (value->is_number_integer()) {
      into = std::chrono::nanoseconds(value->get<std::int64_t>());
    } else if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      // Nanoseconds are stored signed, so a value above 9223372036854775807 is refused before the
      // cast could make it negative.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Failf("{}: duration {} is out of range", Key(key), value->dump());
      }
      into = std::chrono::nanoseconds(static_cast<std::int64_t>(number));
    } else if (value->is_string()) {
      auto parsed = ParseDurationOrNanos(TrimAscii(value->get_ref<const std::string&>(), kLineSpace));
      if (!parsed) {
        // The parser's own error is kept, wrapped with the key and the text as written, before
        // trimming.
        return FailWrap(parsed.error(),
                        fmt::format("{}: invalid duration \"{}\"", Key(key), value->get_ref<const std::string&>()));
      }
      into = *parsed;
    } else {
      return Failf("{}: expected a duration, got {}", Key(key), TypeName(*value));
    }
    return Ok();
  }

  // The list under `key`: nullptr when missing or null.
  Result<const Tree*> List(std::string_view key) const {
    const Tree* value = Find(key);
    if (value == nullptr) return nullptr;
    if (!value->is_array()) return Failf("{}: expected a list, got {}", Key(key), TypeName(*value));
    // Points into the tree, so it is valid only as long as the tree is.
    return value;
  }

  // The path "loggers[0]" and the key "level" give "loggers[0].level".
  std::string Key(std::string_view key) const { return path_ + "." + std::string(key); }

 private:
  // Treats null like a missing key. The readers above rely on this to leave their target alone in
  // both cases.
  const Tree* Find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    const auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  const Tree* object_;
  std::string path_;
};

// Decodes one logger with its named loggers. The first error gives up the whole entry, so no
// half-filled one is returned.
Result<logging::LoggerEntry> DecodeLoggerEntry(const Tree& item, const std::string& path) {
  if (!item.is_object()) return Failf("{}: expected a mapping, got {}", path, TypeName(item));
  const Section entry(&item, path);
  logging::LoggerEntry out;
  Result<> done = entry.Text("output", out.output);
  // Each read runs only if the one before succeeded, so the error that comes out is the first in
  // this order.
  if (done) done = entry.Text("format", out.format);
  if (done) done = entry.Text("level", out.level);
  if (done) done = entry.Boolean("add_source", out.add_source);
  if (done) done = entry.Boolean("colorize", out.colorize);
  if (done) done = entry.Integer("max_size_mb", out.max_size_mb);
  if (done) done = entry.Integer("max_backups", out.max_backups);
  if (done) done = entry.Integer("max_age_days", out.max_age_days);
  if (!done) return Fail(done.error());
  auto named = entry.List("named_loggers");
  if (!named) return Fail(named.error());
  // Without a list the entry is complete and its named loggers stay empty.
  if (*named == nullptr) return out;
  for (std::size_t i = 0; i < (*named)->size(); ++i) {
    const Tree& one = (**named)[i];
    // Indexes count from zero: the second named logger of the first logger is
    // "loggers[0].named_loggers[1]".
    const std::string one_path = fmt::format("{}.named_loggers[{}]", path, i);
    if (!one.is_object()) return Failf("{}: expected a mapping, got {}", one_path, TypeName(one));
    const Section fields(&one, one_path);
    logging::NamedLoggerEntry named_entry;
    if (auto r = fields.Text("name", named_entry.name); !r) return Fail(r.error());
    if (auto r = fields.Text("level", named_entry.level); !r) return Fail(r.error());
    out.named_loggers.push_back(std::move(named_entry));
  }
  return out;
}

// Both forms are accepted by the Duration reader, so the style affects only how the file looks.
Tree EncodeDuration(std::chrono::nanoseconds value, DurationStyle style) {
  if (style == DurationStyle::kText) return FormatDuration(value);
  return value.count();
}

}  // namespace

// Decodes all or nothing: any bad value returns its error and drops what was read so far. An empty
// mapping is valid and gives a record of empty and zero fields.
Result<FileAppConfig> DecodeFileAppConfig(const Tree& tree) {
  if (!tree.is_object()) return Failf("expected a mapping at the top level, got {}", TypeName(tree));
  FileAppConfig file;

  auto korvel = Section::Of(tree, "korvel", "korvel");
  if (!korvel) return Fail(korvel.error());
  // A reference, so the reads below fill the result record directly.
  FileKorvelSection& k = file.korvel;
  Result<> done = korvel->Text("subject", k.subject);
  if (done) done = korvel->Text("admin_subject", k.admin_subject);
  if (done) done = korvel->Duration("max_reconnect_delay", k.max_reconnect_delay);
  if (done) done = korvel->Text("central_address", k.central_address);
  if (done) done = korvel->Text("central_protocol", k.central_protocol);
  if (done) done = korvel->Text("central_message_protocol", k.central_message_protocol);
  if (!done) return Fail(done.error());

  auto repo = Section::Of(tree, "job_repository", "job_repository");
  if (!repo) return Fail(repo.error());
  done = repo->Integer("max_count", file.job_repository.max_count);
  if (done) done = repo->Duration("ttl", file.job_repository.ttl);
  if (done) done = repo->Duration("tidy_interval", file.job_repository.tidy_interval);
  if (!done) return Fail(done.error());

  // Looked up by hand because a section reader puts its path and a dot before each key, which does
  // not suit a top-level one. A missing or null list leaves the loggers empty.
  const auto loggers = tree.find("loggers");
  if (loggers != tree.end() && !loggers->is_null()) {
    if (!loggers->is_array()) return Failf("loggers: expected a list, got {}", TypeName(*loggers));
    for (std::size_t i = 0; i < loggers->size(); ++i) {
      auto entry = DecodeLoggerEntry((*loggers)[i], fmt::format("loggers[{}]", i));
      if (!entry) return Fail(entry.error());
      file.loggers.push_back(std::move(*entry));
    }
  }
  return file;
}

// Only the exact text "yaml" selects duration text; every other format gets nanoseconds.
DurationStyle DurationStyleFor(std::string_view format) {
  return format == "yaml" ? DurationStyle::kText : DurationStyle::kNanoseconds;
}

// Empty subjects are left out and decode as empty again. The remaining keys are written even when
// empty or zero.
Tree EncodeKorvelSection(const FileKorvelSection& section, DurationStyle style) {
  Tree out = Tree::object();
  if (!section.subject.empty()) out["subject"] = section.subject;
  if (!section.admin_subject.empty()) out["admin_subject"] = section.admin_subject;
  out["max_reconnect_delay"] = EncodeDuration(section.max_reconnect_delay, style);
  out["central_address"] = section.central_address;
  out["central_protocol"] = section.central_protocol;
  out["central_message_protocol"] = section.central_message_protocol;
  return out;
}

// Zero values are written as they are; the mapper turns them into defaults on the next reading.
Tree EncodeRepoSection(const FileRepoSection& section, DurationStyle style) {
  Tree out = Tree::object();
  out["max_count"] = section.max_count;
  out["ttl"] = EncodeDuration(section.ttl, style);
  out["tidy_interval"] = EncodeDuration(section.tidy_interval, style);
  return out;
}

// No entries give an empty list rather than null.
Tree EncodeLoggersSection(const std::vector<logging::LoggerEntry>& entries) {
  Tree out = Tree::array();
  for (const auto& entry : entries) out.push_back(logging::ToJson(entry));
  return out;
}

// The record is copied first and its gaps filled afterwards. Subjects get no default, because an
// empty one carries meaning: no identity is set.
KorvelAgentConfig LocalKorvelMapper::FromFile(const FileKorvelSection& section) const {
  KorvelAgentConfig config{
      .subject = section.subject,
      .admin_subject = section.admin_subject,
      .max_reconnect_delay = section.max_reconnect_delay,
      .central_address = section.central_address,
      .central_protocol = section.central_protocol,
      .central_message_protocol = section.central_message_protocol,
  };
  if (config.max_reconnect_delay.count() == 0) config.max_reconnect_delay = kDefaultMaxReconnectDelay;
  if (config.central_address.empty()) config.central_address = defaults::CentralAddress;
  if (config.central_protocol.empty()) config.central_protocol = defaults::CentralAPIProtocol;
  if (config.central_message_protocol.empty()) config.central_message_protocol = defaults::CentralMessageProtocol;
  return config;
}

// Copies values as they stand and cannot tell a default from a configured value. A delay of 0 that
// FromFile turned into five minutes is therefore written back as five minutes.
FileKorvelSection LocalKorvelMapper::ToFile(const KorvelAgentConfig& config) const {
  return FileKorvelSection{
      .subject = config.subject,
      .admin_subject = config.admin_subject,
      .max_reconnect_delay = config.max_reconnect_delay,
      .central_address = config.central_address,
      .central_protocol = config.central_protocol,
      .central_message_protocol = config.central_message_protocol,
  };
}

// A zero written in the file cannot be told from a missing key: "ttl: 0" gives one hour. For
// max_count the default is itself 0, so zero stays zero.
JobRepoConfig RepoMapper::FromFile(const FileRepoSection& section) const {
  const JobRepoConfig defaults = DefaultRepoConfig();
  return JobRepoConfig{
      .max_count = section.max_count == 0 ? defaults.max_count : section.max_count,
      .ttl = section.ttl.count() == 0 ? defaults.ttl : section.ttl,
      .tidy_interval = section.tidy_interval.count() == 0 ? defaults.tidy_interval : section.tidy_interval,
  };
}

// As with the korvel section, defaults filled in by FromFile go into the file record as ordinary
// values.
FileRepoSection RepoMapper::ToFile(const JobRepoConfig& config) const {
  return FileRepoSection{.max_count = config.max_count, .ttl = config.ttl, .tidy_interval = config.tidy_interval};
}

}  // namespace korvel::config
