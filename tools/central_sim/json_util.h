// Small strict readers for request bodies, paths and queries, shared by the
// API handlers. Plain functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::central_sim {

// The body as a JSON object; errors name what is wrong.
Result<nlohmann::ordered_json> ParseObject(std::string_view body);
// Fails for a member outside `allowed`.
Result<> OnlyMembers(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> allowed);
// A text member: absent gives nullopt; another type fails.
Result<std::optional<std::string>> TextMember(const nlohmann::ordered_json& object, const char* key);
Result<std::optional<int64_t>> IntMember(const nlohmann::ordered_json& object, const char* key);
Result<std::optional<bool>> BoolMember(const nlohmann::ordered_json& object, const char* key);
Result<std::optional<std::vector<std::string>>> TextListMember(const nlohmann::ordered_json& object, const char* key);

// Percent-decoding of one path segment or query value.
Result<std::string> PercentDecode(std::string_view text);
// Splits "/a/b%2Fc?x=1" into decoded segments {"a","b/c"} and the query map.
Result<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> SplitTarget(std::string_view target);

bool IsBlank(std::string_view text);
// "2026-01-02T03:04:05Z" for seconds since the epoch.
std::string Rfc3339Seconds(int64_t seconds);

}  // namespace korvel::central_sim
