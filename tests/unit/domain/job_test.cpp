/*
 * Pins the rules for job statuses, job validation and status signals. The status tests hold the
 * transition, weight and parse functions against literal tables. The validation tests start from a
 * job built here, change it and compare the exact error text, which also reveals which check ran
 * first. The signal tests do the same for job and device signals, where the identifier is judged
 * before the status.
 */
#include "domain/job.h"

#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "domain/device.h"
#include "domain/handler.h"

namespace korvel::domain {
namespace {

using namespace std::chrono_literals;

// The transition matrix and the parse test both loop over this list, so a status left out here
// goes untested in both. With the size fixed at 8, a ninth name does not compile, while a missing
// one would leave a null pointer at the end.
constexpr std::array<const char*, 8> kAllStatuses = {job::kPending,   job::kCancel,   job::kDelete, job::kProcessing,
                                                     job::kCompleted, job::kCanceled, job::kFailed, job::kDeleted};

// Tries all 64 ordered pairs, so the 50 that are not in the set are tested as refused. That
// includes a status to itself: pending to pending is not listed and must be false.
TEST(JobStatusTest, TransitionMatrix) {
  // A request status leads only to its outcome: cancel to canceled, delete to deleted. Nothing
  // leaves deleted, since it never stands on the left, and a completed, failed or canceled job can
  // still be sent to delete.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"pending", "processing"}, {"pending", "completed"},    {"pending", "failed"},    {"pending", "cancel"},
      {"pending", "delete"},     {"processing", "completed"}, {"processing", "failed"}, {"processing", "cancel"},
      {"processing", "delete"},  {"cancel", "canceled"},      {"delete", "deleted"},    {"completed", "delete"},
      {"failed", "delete"},      {"canceled", "delete"},
  };
  for (const char* current : kAllStatuses) {
    for (const char* next : kAllStatuses) {
      SCOPED_TRACE(std::string(current) + " -> " + next);
      EXPECT_EQ(job::CanTransitionTo(current, next), allowed.contains({current, next}));
    }
  }
}

TEST(JobStatusTest, UnknownStatusesNeverTransition) {
  // One unknown name on either side is enough for a refusal. Names are matched with their case:
  // PENDING to delete fails although pending to delete is allowed.
  const std::pair<const char*, const char*> cases[] = {
      {"", "pending"}, {"pending", ""}, {"running", "completed"}, {"pending", "Processing"}, {"PENDING", "delete"}};
  for (const auto& [current, next] : cases) {
    SCOPED_TRACE(std::string(current) + " -> " + next);
    EXPECT_FALSE(job::CanTransitionTo(current, next));
  }
}

TEST(JobStatusTest, WeightsAndFinality) {
  EXPECT_EQ(job::Weight("pending"), 1);
  EXPECT_EQ(job::Weight("processing"), 2);
  EXPECT_EQ(job::Weight("canceled"), 3);
  EXPECT_EQ(job::Weight("deleted"), 4);
  // A request status has no weight and gets the same empty answer as an unknown name, so the
  // weight alone cannot tell the two apart.
  EXPECT_EQ(job::Weight("cancel"), std::nullopt);
  EXPECT_EQ(job::Weight("bogus"), std::nullopt);
  // Final does not mean that no transition is left: failed counts as final, yet the matrix above
  // lets it move to delete.
  EXPECT_TRUE(job::IsFinal("failed"));
  EXPECT_FALSE(job::IsFinal("processing"));
  EXPECT_FALSE(job::IsFinal("delete"));
}

TEST(JobStatusTest, ParseFunctions) {
  // A known name comes back unchanged, and an unknown one is quoted in the error as it was given.
  for (const char* status : kAllStatuses) EXPECT_EQ(job::ParseStatus(status).value(), status);
  EXPECT_EQ(job::ParseStatus("done").error().Text(), "unknown job status: done");
  EXPECT_EQ(job::ParseJobType("marking-print").value(), "marking-print");
  EXPECT_EQ(job::ParseJobType("rail-assembler").value(), "rail-assembler");
  EXPECT_EQ(job::ParseJobType("Marking-Print").error().Text(), "unknown job type: Marking-Print");
  EXPECT_EQ(device::ParseStatus("busy").value(), "busy");
  EXPECT_EQ(device::ParseStatus("idle").error().Text(), "unknown device status: idle");
  // The handler takes a narrower set than the job: pending and cancel pass job::ParseStatus above
  // but are refused here, while deleted passes both.
  EXPECT_EQ(handler::ParseStatus("deleted").value(), "deleted");
  EXPECT_EQ(handler::ParseStatus("pending").error().Text(), "unknown handler status: pending");
  EXPECT_EQ(handler::ParseStatus("cancel").error().Text(), "unknown handler status: cancel");
}

// Baseline for the tests that change one thing. It is valid as it stands, which shows that the
// status text and the device may be empty. Both times are equal, the earliest modification time
// that still passes.
job::Job ValidJob() {
  auto t = std::chrono::system_clock::time_point(1714566600s);
  return job::Job{.id = "job-1",
                  .name = "Labels",
                  .app = "configurator",
                  .controller = "ops@example.com",
                  .status = "pending",
                  .status_text = "",
                  .type = "marking-print",
                  .device = "",
                  .language_tag = "de-DE",
                  .korvel = "korvel-1",
                  .created_at = t,
                  .modified_at = t};
}

TEST(JobValidationTest, ChecksRunInOrder) {
  // Starting from a job that breaks every rule, each step mends one fault
  // and must reveal the next check's message.
  job::Job j{.id = " \t",
             .name = "",
             .app = "",
             .controller = "a/b",
             .status = "bogus",
             .status_text = "",
             .type = "bogus-type",
             .device = "",
             .language_tag = "en-$",
             .korvel = "",
             .created_at = std::nullopt,
             .modified_at = std::nullopt};
  // The steps set modified_at relative to this value: first one second early, which exposes the
  // check on the order of the times, then equal, which passes.
  const auto created = std::chrono::system_clock::time_point(1714566600s);
  struct Step {
    const char* expected;
    // Runs after the expected message has been seen and removes the fault behind it, so the next
    // round meets the next check.
    std::function<void(job::Job&)> mend;
  };
  // The entries stand in the order of the checks, so moving a check in the validator means moving
  // its step here. Status, type and language tag come before the app, controller and korvel names,
  // and the times come last. The language tag is mended by emptying it, because a job may go
  // without one.
  const Step steps[] = {
      {"job id is empty", [](job::Job& x) { x.id = "job-1"; }},
      {"job name is empty", [](job::Job& x) { x.name = "Labels"; }},
      {"unknown job status: bogus", [](job::Job& x) { x.status = "pending"; }},
      {"unknown job type: bogus-type", [](job::Job& x) { x.type = "marking-print"; }},
      {"invalid language tag: tag is not well-formed", [](job::Job& x) { x.language_tag = ""; }},
      {"job app name is invalid: empty name", [](job::Job& x) { x.app = "configurator"; }},
      {"job controller name is invalid: identifier contains invalid characters /+#",
       [](job::Job& x) { x.controller = "ops"; }},
      {"job korvel name is invalid: empty name", [](job::Job& x) { x.korvel = "korvel-1"; }},
      {"job created at time is empty", [&](job::Job& x) { x.created_at = created; }},
      {"job modified at time is empty", [&](job::Job& x) { x.modified_at = created - 1s; }},
      {"job modified at time is before created at time", [&](job::Job& x) { x.modified_at = created; }},
  };
  EXPECT_EQ(job::IsValidJob(nullptr).error().Text(), "job is nil");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.expected);
    auto r = job::IsValidJob(j);
    // Ends the test on an early success, since the later steps count on the job still being
    // faulty.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), step.expected);
    step.mend(j);
  }
  auto r = job::IsValidJob(j);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // valid result.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
}

TEST(JobValidationTest, SingleFaults) {
  struct Case {
    const char* label;
    std::function<void(job::Job&)> change;
    const char* error;  // nullptr: valid
  };
  // The blank name holds a no-break space and a plain one, so blankness covers more than ASCII
  // white space. The tag de-AB has a correct form but an unknown region, and its message names the
  // subtag, unlike the one for en-$ above. A modification time one nanosecond after creation
  // passes, one second before it fails.
  const Case cases[] = {
      {"valid", [](job::Job&) {}, nullptr},
      {"empty language tag", [](job::Job& j) { j.language_tag = ""; }, nullptr},
      {"failed status", [](job::Job& j) { j.status = "failed"; }, nullptr},
      {"modified after created", [](job::Job& j) { *j.modified_at += 1ns; }, nullptr},
      {"name of blanks", [](job::Job& j) { j.name = "\u00A0 "; }, "job name is empty"},
      {"unregistered region", [](job::Job& j) { j.language_tag = "de-AB"; },
       "invalid language tag: subtag \"AB\" is well-formed but unknown"},
      {"controller with blank", [](job::Job& j) { j.controller = "a b"; },
       "job controller name is invalid: identifier contains whitespace"},
      {"empty korvel", [](job::Job& j) { j.korvel = ""; }, "job korvel name is invalid: empty name"},
      {"app with umlaut", [](job::Job& j) { j.app = "b\u00E4r"; },
       "job app name is invalid: identifier contains characters outside the allowed alphabet"},
      {"modified one second early", [](job::Job& j) { *j.modified_at -= 1s; },
       "job modified at time is before created at time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh job for each case keeps one change from leaking into the next.
    job::Job j = ValidJob();
    c.change(j);
    auto r = job::IsValidJob(j);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(JobTest, CloneIsAnEqualIndependentCopy) {
  job::Job source = ValidJob();
  job::Job copy = source.Clone();
  EXPECT_EQ(copy, source);
  // Equality alone would also hold for a shared state, so the copy is changed and the source must
  // keep its pending status.
  copy.status = "processing";
  EXPECT_EQ(source.status, "pending");
}

// Expectation shared by both signal tests. The signal is paired with it outside the struct,
// because jobs and devices use different signal types.
struct SignalCase {
  const char* label;
  const char* error;  // nullptr: valid
};

TEST(StatusSignalTest, JobStatusSignalRule) {
  // The entry with an empty id and the status bogus breaks both rules and expects the id message,
  // which fixes the order of the checks. An empty status is reported as unknown, with nothing
  // after the colon.
  const std::pair<job::StatusSignal, SignalCase> cases[] = {
      {{"job-1", "completed", ""}, {"completed", nullptr}},
      {{"job-1", "failed", "paper out"}, {"failed with text", nullptr}},
      {{" \n", "completed", ""}, {"blank id", "empty job id"}},
      {{"", "bogus", ""}, {"blank id before status", "empty job id"}},
      {{"job-1", "pending", ""}, {"request status", "unknown handler status: pending"}},
      {{"job-1", "", ""}, {"empty status", "unknown handler status: "}},
  };
  EXPECT_EQ(handler::IsValidJobStatusSignal(nullptr).error().Text(), "nil status signal");
  for (const auto& [signal, c] : cases) {
    SCOPED_TRACE(c.label);
    auto r = handler::IsValidJobStatusSignal(signal);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(StatusSignalTest, DeviceStatusSignalRule) {
  // A lone tab counts as a blank device name. When name and status are both wrong, the name is
  // reported.
  const std::pair<device::StatusSignal, SignalCase> cases[] = {
      {{"printer-1", "ready", ""}, {"ready", nullptr}},
      {{"printer-1", "error", "head open"}, {"error with text", nullptr}},
      {{"\t", "ready", ""}, {"blank device", "invalid device name"}},
      {{"", "bogus", ""}, {"blank device before status", "invalid device name"}},
      {{"printer-1", "idle", ""}, {"unknown status", "unknown device status: idle"}},
  };
  EXPECT_EQ(device::IsValidStatusSignal(nullptr).error().Text(), "nil status signal");
  for (const auto& [signal, c] : cases) {
    SCOPED_TRACE(c.label);
    auto r = device::IsValidStatusSignal(signal);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvel::domain
