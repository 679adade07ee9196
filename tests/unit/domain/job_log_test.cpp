/*
 * Pins which attributes a job or a payload contributes to a log record. The tests build a value,
 * pass it through job::LogValue or job::LogAttr and compare the resulting keys in order, so a
 * moved key fails as surely as a missing one. A job's status selects a long or a short list, and
 * empty fields drop out afterwards. A payload is logged by its size in place of its content.
 */
#include "domain/job_log.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time_text.h"

namespace korvel::domain {
namespace {

std::vector<std::string> AttrKeys(const std::vector<logging::Attr>& attrs) {
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  return keys;
}

// Fills every field, so a key absent from the result can only be due to the status and not to the
// rule that drops empty fields.
job::Job FullJob(const char* status) {
  auto t = ParseRFC3339("2024-05-01T12:30:00Z").value();
  return job::Job{.id = "job-1",
                  .name = "Labels",
                  .app = "configurator",
                  .controller = "ops",
                  .status = status,
                  .status_text = "why",
                  .type = "marking-print",
                  .device = "printer-1",
                  .language_tag = "de-DE",
                  .korvel = "korvel-1",
                  .created_at = t,
                  .modified_at = t};
}

TEST(JobLogTest, FormDependsOnStatus) {
  using Keys_ = std::vector<std::string>;
  const Keys_ full = {"id",   "name",   "app",    "controller",   "status",     "status_text",
                      "type", "device", "korvel", "language_tag", "created_at", "modified_at"};
  const Keys_ short_form = {"id", "name", "status", "status_text", "type", "device"};
  struct Case {
    const char* status;
    // Refers to one of the two lists above, which must outlive the table.
    const Keys_& keys;
  };
  const Case cases[] = {{"pending", full},          {"failed", full},       {"completed", short_form},
                        {"processing", short_form}, {"cancel", short_form}, {"deleted", short_form}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(AttrKeys(job::LogValue(FullJob(c.status))), c.keys);
  }
}

TEST(JobLogTest, EmptyFieldsAndUnsetTimesAreLeftOut) {
  job::Job j{.id = "job-1",
             .name = "",
             .app = "",
             .controller = "",
             .status = "failed",
             .status_text = "",
             .type = "marking-print",
             .device = "",
             .language_tag = "",
             .korvel = "",
             .created_at = std::nullopt,
             .modified_at = std::nullopt};
  // Failed selects the long form of twelve keys, yet seven empty strings and two unset times drop
  // out, which leaves three.
  EXPECT_EQ(AttrKeys(job::LogValue(j)), (std::vector<std::string>{"id", "status", "type"}));
  j.created_at = ParseRFC3339("2024-05-01T12:30:00Z").value();
  auto attrs = job::LogValue(j);
  // A fatal check, because the lines below index the fourth attribute.
  ASSERT_EQ(AttrKeys(attrs), (std::vector<std::string>{"id", "status", "type", "created_at"}));
  EXPECT_EQ(attrs[3].value.Kind(), logging::ValueKind::kTime);
  EXPECT_EQ(attrs[3].value.AsTime(), *j.created_at);
  // The creation time is still set, but the short form has no time keys, so it disappears again.
  j.status = "completed";
  EXPECT_EQ(AttrKeys(job::LogValue(j)), (std::vector<std::string>{"id", "status", "type"}));
}

TEST(JobLogTest, GroupUnderKey) {
  auto attr = job::LogAttr("job", FullJob("completed"));
  EXPECT_EQ(attr.key, "job");
  ASSERT_EQ(attr.value.Kind(), logging::ValueKind::kGroup);
  // Six is the length of the short form, which completed selects.
  EXPECT_EQ(attr.value.AsGroup().size(), 6u);
  EXPECT_EQ(attr.value.AsGroup()[0], logging::String("id", "job-1"));
  // The cast gives the null pointer a type for overload resolution. A null job becomes an empty
  // group, whereas a null payload is logged as present=false.
  EXPECT_TRUE(job::LogAttr("job", static_cast<const job::Job*>(nullptr)).value.AsGroup().empty());
}

TEST(JobLogTest, PayloadNeverShowsContent) {
  job::Payload p{.content = "abc", .content_type = "application/vnd.lavo+xml", .file_name = ""};
  // An empty file_name is kept here, unlike the empty fields of a job. The content abc appears
  // only as its length, 3.
  EXPECT_EQ(job::LogValue(&p), (std::vector<logging::Attr>{logging::String("file_name", ""),
                                                           logging::String("content_type", "application/vnd.lavo+xml"),
                                                           logging::Int("content_size_bytes", 3)}));
  EXPECT_EQ(job::LogValue(static_cast<const job::Payload*>(nullptr)),
            (std::vector<logging::Attr>{logging::Bool("present", false)}));
  auto attr = job::LogAttr("payload", p);
  EXPECT_EQ(attr.key, "payload");
  EXPECT_EQ(attr.value.AsGroup().size(), 3u);
}

}  // namespace
}  // namespace korvel::domain
