// The job records that travel between Korvel Central, the agent and its job
// handlers, the job status vocabulary with its transition rule, and job
// validation. Plain values without internal locking; the functions are pure
// and safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::domain {

// A point in time of a record; std::nullopt is "unset" (the zero time of
// the wire format, written as "0001-01-01T00:00:00Z" where it must appear).
using TimePoint = std::chrono::system_clock::time_point;
using OptionalTime = std::optional<TimePoint>;

}  // namespace korvel::domain

namespace korvel::domain::job {

// Job type: a text; unknown values survive decoding and fail validation.
using Type = std::string;
inline constexpr char kTypeMarkingPrint[] = "marking-print";
inline constexpr char kTypeRailAssembler[] = "rail-assembler";

// Returns s when it is a known job type, else "unknown job type: <s>".
Result<Type> ParseJobType(std::string_view s);

// Job status: requests (pending, cancel, delete) come from Central; the
// outcomes are what handlers report.
using Status = std::string;
inline constexpr char kPending[] = "pending";
inline constexpr char kCancel[] = "cancel";
inline constexpr char kDelete[] = "delete";
inline constexpr char kProcessing[] = "processing";
inline constexpr char kCompleted[] = "completed";
inline constexpr char kCanceled[] = "canceled";
inline constexpr char kFailed[] = "failed";
inline constexpr char kDeleted[] = "deleted";

// Returns s when it is a known job status, else "unknown job status: <s>".
Result<Status> ParseStatus(std::string_view s);

// True for completed, failed, canceled and deleted.
bool IsFinal(std::string_view status);

// The ordering weight of a status (pending 1, processing 2, completed,
// failed and canceled 3, deleted 4); requests cancel and delete and unknown
// values have none.
std::optional<int> Weight(std::string_view status);

// Whether a job in status current may move to next. A status to itself is
// never a transition; callers treat an unchanged status as allowed.
bool CanTransitionTo(std::string_view current, std::string_view next);

// A job. Times are set by Central; an unset time fails validation.
struct Job {
  std::string id;            // unique identifier of the job
  std::string name;          // human-readable label
  std::string app;           // application identifier that created the job
  std::string controller;    // controller identifier of the creator
  Status status;             // current lifecycle status
  std::string status_text;   // optional context for the status
  Type type;                 // kind of work
  std::string device;        // optional target device
  std::string language_tag;  // optional BCP 47 tag
  std::string korvel;        // Korvel instance managing the job
  OptionalTime created_at;
  OptionalTime modified_at;

  Job Clone() const { return *this; }
  friend bool operator==(const Job&, const Job&) = default;
};

// The content a job prints.
struct Payload {
  std::string content;       // raw bytes
  std::string content_type;  // MIME type of the content
  std::string file_name;     // optional original file name

  friend bool operator==(const Payload&, const Payload&) = default;
};

// What a controller submits to create a job.
struct Assignment {
  std::string name;
  Type type;
  std::string device;        // optional
  std::string korvel;        // optional
  std::string language_tag;  // optional
  std::optional<Payload> payload;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// A status change of one job.
struct StatusSignal {
  std::string id;
  Status status;
  std::string status_text;  // optional

  friend bool operator==(const StatusSignal&, const StatusSignal&) = default;
};

// Validates a job; the checks run in a fixed order and the first failure is
// returned: "job is nil" (null pointer), "job id is empty", "job name is
// empty", "unknown job status: %s", "unknown job type: %s", the language tag
// error, "job app name is invalid: %w", "job controller name is invalid: %w",
// "job korvel name is invalid: %w", "job created at time is empty", "job
// modified at time is empty", "job modified at time is before created at
// time".
Result<> IsValidJob(const Job* job);
inline Result<> IsValidJob(const Job& job) { return IsValidJob(&job); }

}  // namespace korvel::domain::job
