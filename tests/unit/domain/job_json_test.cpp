/*
 * Fixes the JSON forms of jobs, payloads, assignments and status signals, in both directions.
 * Writers are compared with whole texts, so member order and the omission of empty optional
 * members count. Readers are checked by round trips, by lenient input that must pass and by bad
 * input whose errors must name the member at fault. Jobs have a streaming reader of their own,
 * which one test holds against the path that parses a whole document first. Times here are written
 * in UTC, so no time zone setup is needed.
 */
#include "domain/job_json.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/time_text.h"
#include "domain/device_json.h"
#include "domain/json_util.h"

namespace korvel::domain {
namespace {

using namespace std::chrono_literals;

TimePoint At(std::string_view text) { return ParseRFC3339(text).value(); }

// Leaves status_text, device and language_tag empty, the three members a job omits when they have
// no value. The half second in modified_at shows that fractions survive.
job::Job SampleJob() {
  return job::Job{.id = "job-1",
                  .name = "Labels",
                  .app = "configurator",
                  .controller = "ops@example.com",
                  .status = "pending",
                  .status_text = "",
                  .type = "marking-print",
                  .device = "",
                  .language_tag = "",
                  .korvel = "korvel-1",
                  .created_at = At("2024-05-01T12:30:00Z"),
                  .modified_at = At("2024-05-01T12:30:00.5Z")};
}

TEST(JobJsonTest, WritesMembersInOrderAndOmitsEmptyOptionalOnes) {
  EXPECT_EQ(job::MarshalJob(SampleJob()),
            R"({"id":"job-1","name":"Labels","app":"configurator","controller":"ops@example.com",)"
            R"("status":"pending","type":"marking-print","korvel":"korvel-1",)"
            R"("created_at":"2024-05-01T12:30:00Z","modified_at":"2024-05-01T12:30:00.5Z"})");
  // Once filled, the optional members appear at their fixed places among the others, not at the
  // end.
  job::Job full = SampleJob();
  full.status_text = "queued";
  full.device = "printer-1";
  full.language_tag = "de-DE";
  EXPECT_EQ(job::MarshalJob(full),
            R"({"id":"job-1","name":"Labels","app":"configurator","controller":"ops@example.com",)"
            R"("status":"pending","status_text":"queued","type":"marking-print","device":"printer-1",)"
            R"("language_tag":"de-DE","korvel":"korvel-1",)"
            R"("created_at":"2024-05-01T12:30:00Z","modified_at":"2024-05-01T12:30:00.5Z"})");
}

// Times keep nanoseconds, lose trailing zeros of the fraction and come out in UTC:
// 14:30:00.25+02:00 becomes 12:30:00.25Z. The original offset is not kept.
TEST(JobJsonTest, TimesRoundTrip) {
  struct Case {
    const char* label;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"whole seconds", "2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
      {"nanoseconds", "2024-05-01T12:30:00.123456789Z", "2024-05-01T12:30:00.123456789Z"},
      {"trailing zeros trimmed", "2024-05-01T12:30:00.120000000Z", "2024-05-01T12:30:00.12Z"},
      {"zero fraction dropped", "2024-05-01T12:30:00.000Z", "2024-05-01T12:30:00Z"},
      {"offset kept as the same instant", "2024-05-01T14:30:00.25+02:00", "2024-05-01T12:30:00.25Z"},
      {"zero time is unset", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = std::string(R"({"created_at":")") + c.in + R"("})";
    auto j = job::UnmarshalJob(text);
    ASSERT_TRUE(j.has_value()) << j.error().Text();
    // For the zero time the reader stores no value, and FormatTime writes a missing value as the
    // zero time again, so the text still survives the trip.
    EXPECT_EQ(job::FormatTime(j->created_at), c.out);
  }
  // Looks at the field itself, since the formatted text above cannot tell an unset time from a
  // stored zero time.
  auto zero = job::UnmarshalJob(R"({"created_at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->created_at.has_value());
}

// Covers what is easily lost on the way: a non-ASCII letter, quotes that need escaping and a
// single nanosecond.
TEST(JobJsonTest, JobRoundTrip) {
  job::Job source = SampleJob();
  source.status_text = "t\u00E4st \"quoted\"";
  source.language_tag = "de-DE";
  source.modified_at = At("2024-05-01T12:30:00.000000001Z");
  auto back = job::UnmarshalJob(job::MarshalJob(source));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, source);
}

TEST(JobJsonTest, ReadingIsLenientAboutAbsentNullAndUnknownMembers) {
  // A null member leaves the field at its default. Member names are case-sensitive, so "ID" counts
  // as unknown and does not overwrite "id".
  auto j = job::UnmarshalJob(R"({"id":"job-1","name":null,"extra":{"x":[1,2]},"ID":"ignored"})");
  ASSERT_TRUE(j.has_value()) << j.error().Text();
  EXPECT_EQ(j->id, "job-1");
  EXPECT_EQ(j->name, "");
  EXPECT_FALSE(j->created_at.has_value());
  // What is missing is the validator's to report.
  EXPECT_EQ(job::IsValidJob(*j).error().Text(), "job name is empty");
  // A null document gives a default job here, whereas UnmarshalIdentity returns an empty optional
  // for it.
  auto null_doc = job::UnmarshalJob("null");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_EQ(*null_doc, job::Job{});
}

TEST(JobJsonTest, PayloadContentIsStandardBase64) {
  // The explicit length 5 keeps the final zero byte. The bytes 3C 61 3E give "PGE+" and FF 00 give
  // "/wA=", so the text holds both symbols of the standard alphabet that the URL form replaces,
  // and padding as well.
  job::Payload p{.content = std::string("<a>\xFF\x00", 5), .content_type = "application/vnd.lavo+xml", .file_name = ""};
  EXPECT_EQ(job::MarshalPayload(p), R"({"content":"PGE+/wA=","content_type":"application/vnd.lavo+xml"})");
  p.file_name = "label.lxml";
  std::string text = job::MarshalPayload(p);
  EXPECT_EQ(text, R"({"content":"PGE+/wA=","content_type":"application/vnd.lavo+xml","file_name":"label.lxml"})");
  auto back = job::UnmarshalPayload(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, p);
  // Content and content_type are written even when empty; only file_name is optional.
  EXPECT_EQ(job::MarshalPayload(job::Payload{}), R"({"content":"","content_type":""})");
}

TEST(JobJsonTest, AssignmentAndSignals) {
  // With its optional members empty, an assignment is written as name and type alone. An absent
  // payload is left out, not written as null.
  job::Assignment a{.name = "Labels",
                    .type = "marking-print",
                    .device = "",
                    .korvel = "",
                    .language_tag = "",
                    .payload = std::nullopt};
  EXPECT_EQ(job::MarshalAssignment(a), R"({"name":"Labels","type":"marking-print"})");
  a.device = "printer-1";
  a.korvel = "korvel-1";
  a.language_tag = "en";
  // The nested payload uses the same form as a separate one, with base64 content and no empty
  // file_name: "abc" becomes "YWJj".
  a.payload = job::Payload{.content = "abc", .content_type = "text/plain", .file_name = ""};
  std::string text = job::MarshalAssignment(a);
  EXPECT_EQ(text, R"({"name":"Labels","type":"marking-print","device":"printer-1","korvel":"korvel-1",)"
                  R"("language_tag":"en","payload":{"content":"YWJj","content_type":"text/plain"}})");
  auto back = job::UnmarshalAssignment(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, a);

  // Both kinds of signal omit an empty status_text. They differ in the key that says whom the
  // status belongs to: "id" for a job, "device" for a device.
  job::StatusSignal js{.id = "job-1", .status = "completed", .status_text = ""};
  EXPECT_EQ(job::MarshalStatusSignal(js), R"({"id":"job-1","status":"completed"})");
  js.status_text = "done";
  EXPECT_EQ(job::MarshalStatusSignal(js), R"({"id":"job-1","status":"completed","status_text":"done"})");
  EXPECT_EQ(job::UnmarshalStatusSignal(job::MarshalStatusSignal(js)).value(), js);

  device::StatusSignal ds{.device = "printer-1", .status = "ready", .status_text = ""};
  EXPECT_EQ(device::MarshalStatusSignal(ds), R"({"device":"printer-1","status":"ready"})");
  ds.status_text = "warming up";
  EXPECT_EQ(device::MarshalStatusSignal(ds), R"({"device":"printer-1","status":"ready","status_text":"warming up"})");
  EXPECT_EQ(device::UnmarshalStatusSignal(device::MarshalStatusSignal(ds)).value(), ds);
}

// Writing does not fail on a bad byte: FF becomes EF BF BD, the UTF-8 form of U+FFFD. The output
// is valid JSON, but reading it back gives a different id.
TEST(JobJsonTest, IllFormedUTF8IsWrittenAsReplacementCharacter) {
  job::StatusSignal js{.id = "job-\xFF", .status = "failed", .status_text = ""};
  EXPECT_EQ(job::MarshalStatusSignal(js), "{\"id\":\"job-\xEF\xBF\xBD\",\"status\":\"failed\"}");
}

// Reading fails on a wrong type or an unreadable time, where a missing member would pass. Month 13
// and a time without a zone are refused, not adjusted or guessed. Only the start of each message
// is compared, because the rest may carry details of the parser.
TEST(JobJsonTest, BadInput) {
  struct Case {
    const char* label;
    std::string text;
    const char* error_start;
  };
  // 10 << 20 is 10485760 characters; the nine characters of JSON around them give the 10485769
  // bytes in the message.
  const std::string huge(10 << 20, 'a');
  const Case cases[] = {
      {"not JSON", "job", "decode job: parse error"},
      {"truncated", R"({"id":"job-1")", "decode job: parse error"},
      {"ill-formed UTF-8", "{\"id\":\"a\xC3\"}", "decode job: parse error"},
      {"top-level array", "[]", "decode job: expected a JSON object, got array"},
      {"top-level string", R"("job")", "decode job: expected a JSON object, got string"},
      {"number for string", R"({"id":5})", "decode job: member \"id\": expected string, got number"},
      {"object for string", R"({"status":{}})", "decode job: member \"status\": expected string, got object"},
      {"number for time", R"({"created_at":17})",
       "decode job: member \"created_at\": expected RFC 3339 time string, got number"},
      {"time in words", R"({"modified_at":"yesterday"})", "decode job: member \"modified_at\": parsing time"},
      {"month 13", R"({"created_at":"2024-13-01T00:00:00Z"})", "decode job: member \"created_at\": parsing time"},
      {"time without zone", R"({"created_at":"2024-05-01T12:30:00"})",
       "decode job: member \"created_at\": parsing time"},
      {"10 MB string", R"({"id":")" + huge + R"("})",
       "decode job: JSON text of 10485769 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto j = job::UnmarshalJob(c.text);
    ASSERT_FALSE(j.has_value());
    EXPECT_TRUE(j.error().Text().starts_with(c.error_start)) << j.error().Text();
  }
}

// The streaming job reader must agree with the document reader that every
// other record uses.
TEST(JobJsonTest, StreamingReaderAgreesWithDocumentReader) {
  // Inputs where two readers could easily differ: repeated keys, a bad value followed by a good
  // one, two faulty members in one object, faults hidden in unknown members, and syntax errors
  // after a usable member. A reader that fills the job as it goes may already have taken "id" when
  // it meets the trailing text, yet must still fail.
  const char* texts[] = {
      R"({"id":"a","name":"b","created_at":"2024-05-01T12:30:00Z"})",
      R"({"id":"first","id":"last"})",
      R"({"id":5,"id":"fixed"})",
      R"({"id":"set","id":null})",
      R"({"unknown":{"id":5,"nested":[{"name":1}]},"name":"n"})",
      R"({"name":5,"id":true})",
      R"({"korvel":[],"created_at":{}})",
      R"({"modified_at":"bad","id":1.5})",
      R"({"created_at":"0001-01-01T00:00:00Z","modified_at":null})",
      R"({"status":"pending","extra":[1,2,{"a":null}],"type":"marking-print"})",
      R"([{"id":"x"}])",
      R"("text")",
      R"(12)",
      R"(null)",
      R"({"id":"x"} trailing)",
      R"([1,)",
      R"({"id":"x",})",
      "{\"name\":\"\xFF\"}",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto streamed = job::UnmarshalJob(text);
    // Rebuilds the job reader from the document parser and adds the same "decode job" prefix, so
    // that the error texts can be compared in full.
    Result<job::Job> documented = [&]() -> Result<job::Job> {
      auto doc = json_util::Parse(text, json_util::kMaxRecordBytes);
      if (!doc) return FailWrap(doc.error(), "decode job");
      auto j = job::JobFromJson(*doc);
      if (!j) return FailWrap(j.error(), "decode job");
      return j;
    }();
    // Asserts agreement only; the test does not say which outcome is right. It stops on a mismatch
    // because the next step reads a value or an error from both results.
    ASSERT_EQ(streamed.has_value(), documented.has_value());
    if (streamed) {
      EXPECT_EQ(*streamed, *documented);
    } else {
      EXPECT_EQ(streamed.error().Text(), documented.error().Text());
    }
  }
}

// Base64 faults carry the offset inside the content string, not inside the JSON text: the "@" in
// "YW@j" is at byte 2. An incomplete group such as "YWI" is reported at its start, byte 0.
TEST(JobJsonTest, BadPayloadInput) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"character outside the alphabet", R"({"content":"YW@j"})",
       "decode payload: member \"content\": illegal base64 data at input byte 2"},
      {"missing padding", R"({"content":"YWI"})",
       "decode payload: member \"content\": illegal base64 data at input byte 0"},
      {"URL alphabet", R"({"content":"-_8="})",
       "decode payload: member \"content\": illegal base64 data at input byte 0"},
      {"number", R"({"content":12})", "decode payload: member \"content\": expected base64 string, got number"},
      {"wrong type of name", R"({"file_name":[]})", "decode payload: member \"file_name\": expected string, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = job::UnmarshalPayload(c.text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.error);
  }
  // Errors name the path from the outside in, payload then content, with a single "decode job
  // assignment" prefix at the front.
  auto nested = job::UnmarshalAssignment(R"({"payload":{"content":"!"}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(),
            "decode job assignment: member \"payload\": member \"content\": illegal base64 data at input byte 0");
}

// 10485760 bytes become 13981016 base64 characters, far beyond the 1048576 bytes allowed for a job
// text. Payloads therefore need a larger limit than jobs, and sharing the job limit would break
// this test.
TEST(JobJsonTest, LargePayloadContentDecodes) {
  job::Payload p{.content = std::string(10 << 20, '\x5a'), .content_type = "application/octet-stream", .file_name = ""};
  auto back = job::UnmarshalPayload(job::MarshalPayload(p));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->content.size(), p.content.size());
}

}  // namespace
}  // namespace korvel::domain
