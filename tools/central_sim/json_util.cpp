/*
 * Checks and converts request input, reporting unfit input as an error value. The member readers
 * work on an object such as ParseObject returns, and they keep an absent member (an empty
 * optional) apart from one of the wrong type (a failure). SplitTarget cuts a request target into
 * pieces and has PercentDecode decode each one. The functions share no state.
 */
#include "central_sim/json_util.h"

#include <ctime>

#include <fmt/format.h>

namespace korvel::central_sim {

Result<nlohmann::ordered_json> ParseObject(std::string_view body) {
  // The false argument turns parse exceptions off. A syntax error then shows up as a discarded
  // value, which has to be tested before anything else.
  auto value = nlohmann::ordered_json::parse(body, nullptr, false);
  if (value.is_discarded()) return Fail("body is not valid JSON");
  if (!value.is_object()) return Fail("body is not a JSON object");
  return value;
}

Result<> OnlyMembers(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return Failf("unknown member \"{}\"", key);
  }
  return Ok();
}

Result<std::optional<std::string>> TextMember(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>();
  // An explicit null fails here, whereas IntMember and BoolMember treat it as absent.
  if (!it->is_string()) return Failf("member \"{}\" must be a text", key);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<int64_t>> IntMember(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<int64_t>();
  // The test looks at how the number was written: 3 passes, but 3.0 is a floating-point value in
  // JSON and fails.
  if (!it->is_number_integer()) return Failf("member \"{}\" must be an integer", key);
  return std::optional<int64_t>(it->get<int64_t>());
}

Result<std::optional<bool>> BoolMember(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return Failf("member \"{}\" must be true or false", key);
  return std::optional<bool>(it->get<bool>());
}

Result<std::optional<std::vector<std::string>>> TextListMember(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  // An empty list is different from a missing one: it gives an optional that holds an empty
  // vector. A null is not an array and fails below.
  if (it == object.end()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return Failf("member \"{}\" must be a list of texts", key);
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return Failf("member \"{}\" must be a list of texts", key);
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only '%' is special. A '+' stays a plus and does not become a space.
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
    // size 3 and passes.
    if (i + 2 >= text.size()) return Fail("truncated percent escape");
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid percent escape");
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The step of 2 below and the loop's own increment
    // then move past the escape.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> SplitTarget(std::string_view target) {
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> out;
  std::string_view path = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path.empty() || path[0] != '/') return Fail("path does not start with /");
  std::size_t start = 1;
  // The `<=` allows one more round at the end of the path, so a trailing slash yields an empty
  // last segment: "/a/" gives {"a", ""} and "/" gives {""}.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Splitting comes before decoding, so an encoded slash stays inside its segment instead of
    // starting a new one.
    auto seg = PercentDecode(path.substr(start, end - start));
    if (!seg) return std::unexpected(seg.error());
    out.first.push_back(std::move(*seg));
    start = end + 1;
  }
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    // Without a further '&' amp is npos, and substr takes everything that is left.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq));
    // Only the first '=' separates: "a=b=c" gives the value "b=c". A key without '=' gets an empty
    // value.
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return Fail("invalid query");
    // When a key is repeated, its last value wins.
    out.second[*key] = *value;
  }
  return out;
}

bool IsBlank(std::string_view text) {
  // An empty text counts as blank, since the loop finds nothing against it.
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string Rfc3339Seconds(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace korvel::central_sim
