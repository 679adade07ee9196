/*
 * Builds the topic names used on the bus, recovers the agent subject from a device topic, and
 * validates and matches topic names and filters. The makers share two helpers that check each
 * variable part as a single level before joining it to a fixed prefix, so a bad subject gives an
 * error instead of a different topic. Matching first validates both of its inputs, and its
 * level-by-level walk relies on that.
 */
#include "messaging/topics.h"

#include <fmt/format.h>

#include "domain/text.h"

namespace korvel::messaging {
namespace {

// Checks one text that becomes a whole topic level; label names it in the
// error ("korvel subject", "controller app name", ...).
Result<> CheckLevel(std::string_view text, std::string_view label) {
  if (domain::IsBlank(text))
    return Fail(ErrorCondition::kInvalidInput, fmt::format("{} cannot be empty or whitespace", label));
  // The explicit length 4 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and hold three characters.
  if (text.find_first_of(std::string_view("/+#\0", 4)) != std::string_view::npos) {
    return Fail(ErrorCondition::kInvalidInput, fmt::format("{} must not contain \"/\", \"+\", \"#\" or NUL", label));
  }
  if (!domain::IsValidUTF8(text))
    return Fail(ErrorCondition::kInvalidInput, fmt::format("{} is not valid UTF-8", label));
  return Ok();
}

Result<std::string> SubjectTopic(std::string_view prefix, std::string_view subject) {
  if (auto ok = CheckLevel(subject, "korvel subject"); !ok) return std::unexpected(ok.error());
  return fmt::format("{}/{}", prefix, subject);
}

Result<std::string> ControllerTopic(std::string_view prefix, std::string_view app, std::string_view user) {
  // The app is checked before the user, so when both are bad the error names the app.
  if (auto ok = CheckLevel(app, "controller app name"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckLevel(user, "controller user subject"); !ok) return std::unexpected(ok.error());
  return fmt::format("{}/{}/{}", prefix, app, user);
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::string> MakeJobKvlTopic(std::string_view subject) { return SubjectTopic("job/kvl", subject); }
Result<std::string> MakeSigKvlJobTopic(std::string_view subject) { return SubjectTopic("sig/kvl/job", subject); }
Result<std::string> MakeSigKvlConTopic(std::string_view subject) { return SubjectTopic("sig/kvl/con", subject); }
Result<std::string> MakeSigKvlDvcTopic(std::string_view subject) { return SubjectTopic("sig/kvl/dvc", subject); }
Result<std::string> MakeDvcKvlTopic(std::string_view subject) { return SubjectTopic("dvc/kvl", subject); }

Result<std::string> MakeJobCtrTopic(std::string_view app, std::string_view user) {
  return ControllerTopic("job/ctr", app, user);
}
Result<std::string> MakeSigCtrJobTopic(std::string_view app, std::string_view user) {
  return ControllerTopic("sig/ctr/job", app, user);
}
Result<std::string> MakeSigCtrConTopic(std::string_view app, std::string_view user) {
  return ControllerTopic("sig/ctr/con", app, user);
}

std::optional<std::string> ParseDvcKvlTopic(std::string_view topic) {
  if (topic.find_first_of("+#") != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kPrefix = "dvc/kvl/";
  if (!topic.starts_with(kPrefix)) return std::nullopt;
  std::string_view subject = topic.substr(kPrefix.size());
  // "dvc/kvl/a1" yields "a1"; "dvc/kvl/a1/x" fails on the extra slash, and "dvc/kvl/" fails
  // because the rest is blank.
  if (subject.find('/') != std::string_view::npos || domain::IsBlank(subject)) return std::nullopt;
  return std::string(subject);
}

bool IsValidTopicName(std::string_view topic) {
  // MQTT sends a string's length in two bytes, so 65535 bytes is the longest topic it can carry.
  // The size counts bytes, not characters.
  return !topic.empty() && topic.size() <= 65535 && !HasNul(topic) &&
         topic.find_first_of("+#") == std::string_view::npos && domain::IsValidUTF8(topic);
}

bool IsValidTopicFilter(std::string_view filter) {
  if (filter.empty() || filter.size() > 65535 || HasNul(filter) || !domain::IsValidUTF8(filter)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = filter.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view level = filter.substr(start, last ? std::string_view::npos : end - start);
    if (level.find_first_of("+#") != std::string_view::npos) {
      // A wildcard must fill its level: "a/+/b" passes, "a+/b" does not. The next check refuses
      // "#/a", where "#" is not last.
      if (level.size() != 1) return false;
      if (level == "#" && !last) return false;
    }
    if (last) return true;
    // After a trailing slash start equals the filter's size; substr then gives an empty last
    // level, which is accepted.
    start = end + 1;
  }
}

bool TopicMatchesFilter(std::string_view filter, std::string_view topic) {
  if (!IsValidTopicFilter(filter) || !IsValidTopicName(topic)) return false;
  // front() needs non-empty strings, which the validation above guarantees.
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;
  std::size_t f = 0;
  std::size_t t = 0;
  while (true) {
    std::size_t f_end = filter.find('/', f);
    std::string_view f_level = filter.substr(f, f_end == std::string_view::npos ? std::string_view::npos : f_end - f);
    // Tested before the end of the topic, so that "a/#" matches "a": the first round pairs "a"
    // with "a" and sets t to npos, and the second finds "#" here.
    if (f_level == "#") return true;  // this level and everything below, or the parent alone
    if (t == std::string_view::npos) {
      // The topic ended; only a trailing "/#" may still match its parent.
      return false;
    }
    std::size_t t_end = topic.find('/', t);
    std::string_view t_level = topic.substr(t, t_end == std::string_view::npos ? std::string_view::npos : t_end - t);
    if (f_level != "+" && f_level != t_level) return false;
    bool f_done = f_end == std::string_view::npos;
    bool t_done = t_end == std::string_view::npos;
    if (f_done && t_done) return true;
    // The filter ran out first: "a" does not match "a/b".
    if (f_done) return false;
    f = f_end + 1;
    // npos marks an ended topic, as distinct from an empty last level. For "a/" t becomes 2 and
    // the level is "", which "a/+" matches; for "a" t becomes npos, and "a/+" fails.
    t = t_done ? std::string_view::npos : t_end + 1;
  }
}

}  // namespace korvel::messaging
