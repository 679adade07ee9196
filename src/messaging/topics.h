// The topic names the agent and a controller use on Central's broker, the
// parse of a device-status topic, and MQTT topic-filter matching. Pure
// functions; safe from any thread.
//
// A subject or app name becomes exactly one topic level. One containing
// "/", "+", "#" or NUL would address other topics or, in a subscription,
// a wildcard over every agent's jobs, so it is refused (kInvalidInput),
// as is text that is not UTF-8 (the broker would end the connection).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::messaging {

// "job/kvl/<subject>": jobs for the agent (Central -> agent).
Result<std::string> MakeJobKvlTopic(std::string_view subject);
// "sig/kvl/job/<subject>": job status signals of the agent.
Result<std::string> MakeSigKvlJobTopic(std::string_view subject);
// "sig/kvl/con/<subject>": connect signals of the agent.
Result<std::string> MakeSigKvlConTopic(std::string_view subject);
// "sig/kvl/dvc/<subject>": device status signals of the agent.
Result<std::string> MakeSigKvlDvcTopic(std::string_view subject);
// "dvc/kvl/<subject>": device statuses of that agent, for a controller.
Result<std::string> MakeDvcKvlTopic(std::string_view subject);
// "job/ctr/<app>/<user>": jobs delivered to a controller of an app.
Result<std::string> MakeJobCtrTopic(std::string_view app, std::string_view user);
// "sig/ctr/job/<app>/<user>": job status signals of a controller.
Result<std::string> MakeSigCtrJobTopic(std::string_view app, std::string_view user);
// "sig/ctr/con/<app>/<user>": connect signals of a controller.
Result<std::string> MakeSigCtrConTopic(std::string_view app, std::string_view user);

// The agent subject of a "dvc/kvl/<subject>" topic: exactly three levels,
// no wildcard anywhere, a third level that is not blank (returned
// untrimmed). nullopt otherwise.
std::optional<std::string> ParseDvcKvlTopic(std::string_view topic);

// MQTT topic names: not empty, UTF-8, no NUL, no wildcard character.
bool IsValidTopicName(std::string_view topic);
// MQTT topic filters: not empty, UTF-8, no NUL, "+" only as a whole level,
// "#" only as the whole last level.
bool IsValidTopicFilter(std::string_view filter);
// Whether the topic name matches the filter by the MQTT rules: "+" matches
// exactly one level (also an empty one), "#" the parent level and any number
// of levels below it, and a wildcard in the first level never matches a
// topic starting with "$". Invalid filters or names match nothing.
bool TopicMatchesFilter(std::string_view filter, std::string_view topic);

}  // namespace korvel::messaging
