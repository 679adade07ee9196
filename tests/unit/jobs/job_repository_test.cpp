/*
 * Checks the job repository: a store of jobs with rules for status changes, payloads fetched over
 * HTTP on demand and a tidy pass that drops finished jobs by age or number. The fixture supplies a
 * fake HTTP client, an identity callback, a capturing logger and a clock that moves only when a
 * test advances it, so ageing needs no waiting. Many tests store a job with Upsert, ask for its
 * Payload and count the requests that reached the client, which tells a kept payload from one
 * fetched again. Further tests cover DecodePayloadDocument on awkward, large and oversized
 * documents, and the resolvers that build payload URLs and list the jobs of one type.
 */
#include "jobs/job_repository.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "domain/job_json.h"
#include "identity/url_resolver.h"
#include "jobs/resolvers.h"
#include "logging/testing.h"
#include "unit/jobs/jobs_test_util.h"

namespace korvel::jobs {
namespace {

using namespace std::chrono_literals;
using domain::job::Job;
using domain::job::StatusSignal;
using testing::FakeHttpClient;
using testing::MakeJob;
using testing::PayloadDocument;

// A steady clock the test moves by hand.
struct ManualClock {
  // Atomic, so that Now on another thread does not race with Advance.
  std::atomic<std::chrono::steady_clock::rep> ticks{1};
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  }
  // Converts to the clock's own tick first; a part finer than one tick would be lost.
  void Advance(std::chrono::nanoseconds d) {
    ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }
};

class JobRepositoryTest : public ::testing::Test {
 protected:
  // The repository gets callbacks that capture this fixture, so it must not outlive the test
  // object. It also gets the address of the config parameter, which is gone once this function
  // returns, so New has to take what it needs during the call.
  std::unique_ptr<JobRepository> NewRepo(config::JobRepoConfig config = config::DefaultRepoConfig()) {
    auto repo = JobRepository::New(
        &config, std::make_shared<testing::StaticURLResolver>(), [this] { return identity_; }, factory_, http_,
        [this] { return clock_.Now(); });
    // An ASSERT macro returns without a value and cannot be used in a function with a result, so a
    // failure is recorded here and shows up as a null pointer.
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? std::move(*repo) : nullptr;
  }

  std::shared_ptr<logging::testing::CapturingLoggerFactory> factory_ =
      std::make_shared<logging::testing::CapturingLoggerFactory>();
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  // The callbacks read this member at each call, so a test can swap the identity under a live
  // repository. The blanks around the token are there on purpose: the Authorization header is
  // expected without them.
  std::shared_ptr<const domain::Identity> identity_ = [] {
    auto identity = std::make_shared<domain::Identity>();
    identity->subject = "kvl1";
    identity->token_string = "  tok.en.sig \n";
    return identity;
  }();
  ManualClock clock_;
};

TEST_F(JobRepositoryTest, ConstructionChecksCollaboratorsThenLimits) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds tidy;
    const char* error;  // nullptr: accepted
  };
  // Both ends of the tidy range are included: 1 minute and 24 hours pass, 59 seconds and 24 hours
  // plus a nanosecond do not. The sign is ignored, so -2h counts as 2 hours and -5min as 5
  // minutes.
  const Case cases[] = {
      {"exact limits", 1h, 1min, nullptr},
      {"a day of tidy interval", 1h, 24h, nullptr},
      {"negative ttl counts by its magnitude", -2h, -5min, nullptr},
      {"ttl just short of an hour", 59min + 59s, 5min, "JobTTL must be at least 1 hour"},
      {"tidy interval too short", 1h, 59s, "JobTidyInterval must be at least 1 minute"},
      {"tidy interval too long", 1h, 24h + 1ns, "JobTidyInterval must be at most 24 hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::JobRepoConfig config{.max_count = 0, .ttl = c.ttl, .tidy_interval = c.tidy};
    auto repo = JobRepository::New(
        &config, std::make_shared<testing::StaticURLResolver>(), [this] { return identity_; }, factory_, http_);
    if (c.error == nullptr) {
      EXPECT_TRUE(repo) << repo.error().Text();
    } else {
      ASSERT_FALSE(repo);
      EXPECT_EQ(repo.error().Text(), c.error);
      EXPECT_TRUE(repo.error().Is(ErrorCondition::kInvalidInput));
    }
  }
  const config::JobRepoConfig config = config::DefaultRepoConfig();
  const auto resolver = std::make_shared<testing::StaticURLResolver>();
  const IdentitySource identity = [this] { return identity_; };
  // One argument is null in each call and the others are valid, so each message can only come from
  // the check of that argument.
  EXPECT_EQ(JobRepository::New(nullptr, resolver, identity, factory_, http_).error().Text(), "repo config is nil");
  EXPECT_EQ(JobRepository::New(&config, nullptr, identity, factory_, http_).error().Text(),
            "payload URL resolver is nil");
  EXPECT_EQ(JobRepository::New(&config, resolver, nullptr, factory_, http_).error().Text(), "identity is nil");
  EXPECT_EQ(JobRepository::New(&config, resolver, identity, nullptr, http_).error().Text(), "logger factory is nil");
  EXPECT_EQ(JobRepository::New(&config, resolver, identity, factory_, nullptr).error().Text(), "http client is nil");
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kInfo, "Job repository starting"));
}

TEST_F(JobRepositoryTest, UpsertReadHasDelete) {
  auto repo = NewRepo();
  Job job = MakeJob("j1");
  // The value tells whether the store changed, while a refused job comes back as an error. Callers
  // have to look at both.
  EXPECT_EQ(repo->Upsert(job).value(), true);
  EXPECT_EQ(repo->Upsert(job).value(), false) << "an equal record changes nothing";
  job.status = domain::job::kProcessing;
  job.status_text = "again";
  EXPECT_EQ(repo->Upsert(job).value(), true);
  EXPECT_EQ(*repo->Read("j1").value(), job);
  EXPECT_TRUE(repo->Has("j1").value());
  EXPECT_FALSE(repo->Has("nope").value());
  // An unknown id is no error: Read gives success with a null pointer, so the pointer needs its
  // own check before use.
  EXPECT_EQ(repo->Read("nope").value(), nullptr);

  Job invalid = MakeJob("j2");
  // A name made only of white space counts as empty, so the job is refused before it is stored.
  invalid.name = " ";
  auto refused = repo->Upsert(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "job name is empty");

  // Delete hands back the record it removed. The second call finds nothing and answers null, again
  // without an error.
  EXPECT_EQ(*repo->Delete("j1").value(), job);
  EXPECT_EQ(repo->Delete("j1").value(), nullptr);
  EXPECT_FALSE(repo->Has("j1").value());
}

TEST_F(JobRepositoryTest, UpsertKeepsAStoredJobWhoseStatusCannotChangeToTheIncomingOne) {
  struct Case {
    const char* name;
    const char* stored;
    const char* incoming;
    bool allowed;
  };
  // Cancel and delete can overtake a job in different states: cancel is accepted while it is
  // processing but not once it is completed, whereas delete is accepted for the completed one.
  const Case cases[] = {
      {"cancel of a running job", "processing", "cancel", true},
      {"delete of a finished job", "completed", "delete", true},
      {"cancel of a finished job", "completed", "cancel", false},
      {"the same status again, other fields", "processing", "processing", false},
      {"back to an earlier status", "processing", "pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = NewRepo();
    ASSERT_TRUE(repo->Upsert(MakeJob("j1", c.stored)));
    Job incoming = MakeJob("j1", c.incoming);
    // The new name makes the incoming record differ from the stored one even when the status is
    // the same. Without it that case would be an equal record, which Upsert answers with false
    // instead of a conflict.
    incoming.name = "renamed";
    auto changed = repo->Upsert(incoming);
    if (c.allowed) {
      ASSERT_TRUE(changed) << changed.error().Text();
      EXPECT_TRUE(*changed);
      // The whole incoming record replaces the stored one, the new name included, not just the
      // status.
      EXPECT_EQ(*repo->Read("j1").value(), incoming);
      continue;
    }
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().Is(ErrorCondition::kConflict));
    EXPECT_EQ(changed.error().Text(),
              fmt::format("the status change from {} to {} is not allowed", c.stored, c.incoming));
    EXPECT_EQ(*repo->Read("j1").value(), MakeJob("j1", c.stored)) << "the stored job is unchanged";
  }
}

TEST_F(JobRepositoryTest, SetStatusAppliesTheTransitionRule) {
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1", domain::job::kPending)));
  const auto before = *repo->Read("j1").value();

  // A signal for a job that is not held succeeds with a null job and changed set to false, so a
  // late signal does no harm but the job pointer must be checked.
  auto unknown = repo->SetStatus({"nope", "processing", ""});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->job, nullptr);
  EXPECT_FALSE(unknown->changed);

  auto processing = repo->SetStatus({"j1", "processing", ""});
  ASSERT_TRUE(processing);
  EXPECT_TRUE(processing->changed);
  EXPECT_EQ(processing->job->status, "processing");
  // A real change moves the modification time forward.
  EXPECT_GT(*processing->job->modified_at, *before.modified_at);
  EXPECT_EQ(before.status, "pending") << "a record handed out earlier never changes";

  // Status and text both equal the stored ones, so this is neither a change nor a conflict.
  auto same = repo->SetStatus({"j1", "processing", ""});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);

  // A new text under the same status is accepted here, so progress can be reported while a job is
  // processing. Upsert is stricter: it refuses a record with the same status and other differing
  // fields.
  auto text = repo->SetStatus({"j1", "processing", "half done"});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->changed);
  EXPECT_EQ(repo->Read("j1").value()->status_text, "half done");

  ASSERT_TRUE(repo->SetStatus({"j1", "completed", ""}).value().changed);
  // Completed is not left again for processing. The refusal is a conflict and the stored status
  // stays as it was.
  auto back = repo->SetStatus({"j1", "processing", ""});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "the status change from completed to processing is not allowed");
  EXPECT_TRUE(back.error().Is(ErrorCondition::kConflict));
  EXPECT_EQ(repo->Read("j1").value()->status, "completed");
}

TEST_F(JobRepositoryTest, ConcurrentStatusChangesOfOneJobDoNotInterleave) {
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1", domain::job::kProcessing)));
  std::atomic<int> changed{0};
  {
    // The threads join when the vector leaves this block, so the count is final when it is read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value, because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Thread and step number make each text unique, from "0:0" to "3:499". No call can meet
          // its own text already stored, so 4 times 500 calls must give 2000 changes.
          auto r = repo->SetStatus({"j1", "processing", std::to_string(t) + ":" + std::to_string(i)});
          if (r && r->changed) ++changed;
        }
      });
    }
  }
  EXPECT_EQ(changed.load(), 2000) << "every text differs, so every change took effect exactly once";
}

TEST_F(JobRepositoryTest, OnlyFinishedJobsAreTidiedAwayWithTheirPayloads) {
  auto repo = NewRepo({.max_count = 2, .ttl = 1h, .tidy_interval = 1h});
  http_->Respond(200, PayloadDocument("print me"));
  ASSERT_TRUE(repo->Upsert(MakeJob("a", domain::job::kProcessing)));
  ASSERT_TRUE(repo->Upsert(MakeJob("b", domain::job::kProcessing)));
  // The first request: the payload of "a" is now kept with the repository.
  ASSERT_TRUE(repo->Payload("a").value());
  ASSERT_TRUE(repo->Upsert(MakeJob("c", domain::job::kPending)));
  EXPECT_EQ(repo->JobsFIFO().value()->Len(), 3u) << "unfinished jobs are kept past the limit";

  // Now "a" is the only finished job. Storing "d" makes four jobs for a bound of two, and "a" is
  // gone when Upsert returns, without a call to Tidy. The three left are still over the bound, but
  // none of them is finished.
  ASSERT_TRUE(repo->SetStatus({"a", "completed", ""}).value().changed);
  ASSERT_TRUE(repo->Upsert(MakeJob("d", domain::job::kPending)));
  EXPECT_FALSE(repo->Has("a").value());
  EXPECT_EQ(repo->JobsFIFO().value()->KeysFIFO(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(
      factory_->handler->Contains(logging::Level::kInfo, "Deleting job and payload as a result of tidying up repo"));

  // Its payload went with it: the job is new again and its payload is asked
  // for afresh.
  ASSERT_TRUE(repo->Upsert(MakeJob("a", domain::job::kPending)));
  ASSERT_TRUE(repo->Payload("a").value());
  // One request for each life of "a". A count of 1 would mean that the old payload outlived its
  // job.
  EXPECT_EQ(http_->Requests().size(), 2u);
}

// Runs a hook, on the logging thread, when a record with the given message
// is logged: a way in at the moment a component announces what it does.
class HookHandler final : public logging::Handler {
 public:
  HookHandler(std::string message, std::function<void()> hook) : message_(std::move(message)), hook_(std::move(hook)) {}
  // Level filtering is off, so the awaited message reaches Handle at whatever level it is logged.
  bool Enabled(logging::Level) const override { return true; }
  // The hook runs before Handle returns, so the component that logs is held at exactly that point
  // until the hook is done.
  Result<> Handle(const logging::Record& record) const override {
    if (record.message == message_) hook_();
    return Ok();
  }
  // The attributes are dropped but the copy keeps message and hook, so a logger derived with
  // attributes or a group still triggers it.
  std::shared_ptr<Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<HookHandler>(*this);
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return std::make_shared<HookHandler>(*this); }

 private:
  std::string message_;
  std::function<void()> hook_;
};

// Hands out loggers that all lead to the one handler, whatever level or name is asked for, so the
// hook sees each record the repository logs through this factory.
class HookLoggerFactory final : public logging::LoggerFactory {
 public:
  explicit HookLoggerFactory(std::shared_ptr<HookHandler> handler) : handler_(std::move(handler)) {}
  std::vector<logging::LoggerConfig> Config() const override { return {}; }
  std::string LogDir() const override { return {}; }
  logging::Logger NewLeveledLogger(logging::Level) const override { return logging::Logger(handler_); }
  logging::Logger NewLogger() const override { return logging::Logger(handler_); }
  logging::Logger NewNamedLogger(std::string_view) const override { return logging::Logger(handler_); }
  void SetConfig(std::vector<logging::LoggerConfig>) override {}

 private:
  std::shared_ptr<HookHandler> handler_;
};

// A handler reads a finished job just as a tidy pass takes it away. Either
// the job goes together with its payload or both stay: never a job kept
// whose payload is gone (fetched again) or a payload left without its job.
TEST_F(JobRepositoryTest, ATidyPassRemovesAJobAndItsPayloadTogether) {
  struct Case {
    const char* name;
    int max_count;
    std::chrono::nanoseconds idle;
  };
  // Each case allows one reason for removal. With no bound on the number, 2 idle hours pass the
  // TTL of 1 hour. With a bound of 1, two jobs are one too many after a single minute, long before
  // the TTL matters.
  const Case cases[] = {
      {"idle past the TTL", 0, 2h},
      {"over the bound", 1, 1min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case starts the request count at zero.
    http_ = std::make_shared<FakeHttpClient>();
    http_->Respond(200, PayloadDocument("print me"));
    // The hook refers to these two locals, so they are declared before the repository and outlive
    // it.
    JobRepository* target = nullptr;
    bool read_done = false;
    auto hook = std::make_shared<HookHandler>("Deleting job and payload as a result of tidying up repo", [&] {
      // Records logged before the target is set are ignored, and the exchange lets only the first
      // match read. The read comes from inside the tidy pass on the same thread, so it would block
      // for good if the pass logged while holding a plain mutex that Read also takes. A read also
      // renews the job's last access, which is what could make a pass change its mind halfway.
      if (target == nullptr || std::exchange(read_done, true)) return;
      (void)target->Read("done");
    });
    config::JobRepoConfig config{.max_count = c.max_count, .ttl = 1h, .tidy_interval = 1h};
    auto made = JobRepository::New(
        &config, std::make_shared<testing::StaticURLResolver>(), [this] { return identity_; },
        std::make_shared<HookLoggerFactory>(hook), http_, [this] { return clock_.Now(); });
    ASSERT_TRUE(made);
    std::unique_ptr<JobRepository> repo = std::move(*made);
    ASSERT_TRUE(repo->Upsert(MakeJob("done", domain::job::kProcessing)));
    ASSERT_TRUE(repo->Upsert(MakeJob("busy", domain::job::kProcessing)));
    // The payload has to be held before the pass, otherwise the request count at the end would
    // prove nothing.
    ASSERT_TRUE(repo->Payload("done").value());
    ASSERT_TRUE(repo->SetStatus({"done", "completed", ""}).value().changed);
    clock_.Advance(c.idle);
    // Set only now, so that the read can happen in Tidy alone. Had the job been removed earlier,
    // for example in SetStatus, read_done would stay false and the test would fail.
    target = repo.get();
    repo->Tidy();
    EXPECT_TRUE(read_done);

    EXPECT_FALSE(repo->Has("done").value());
    EXPECT_EQ(repo->JobsFIFO().value()->KeysFIFO(), std::vector<std::string>{"busy"});
    // The job is not held, so this answers null without a request; the final count of 2 covers it
    // as well.
    EXPECT_EQ(repo->Payload("done").value(), nullptr);
    // Stored anew, the job finds no payload of its earlier life.
    ASSERT_TRUE(repo->Upsert(MakeJob("done", domain::job::kPending)));
    ASSERT_TRUE(repo->Payload("done").value());
    EXPECT_EQ(http_->Requests().size(), 2u);
  }
}

TEST_F(JobRepositoryTest, AgeCountsFromLastAccessAndSparesUnfinishedJobs) {
  auto repo = NewRepo({.max_count = 0, .ttl = 1h, .tidy_interval = 1h});
  ASSERT_TRUE(repo->Upsert(MakeJob("pending", domain::job::kPending)));
  ASSERT_TRUE(repo->Upsert(MakeJob("old", domain::job::kCompleted)));
  ASSERT_TRUE(repo->Upsert(MakeJob("read", domain::job::kFailed)));
  // When the first pass runs, "old" has been idle for 50 + 20 = 70 minutes and goes. "read" was
  // accessed 20 minutes ago and stays. "pending" is as old as "old" but unfinished.
  clock_.Advance(50min);
  ASSERT_TRUE(repo->Read("read").value());
  clock_.Advance(20min);
  repo->Tidy();
  EXPECT_EQ(repo->JobsFIFO().value()->KeysFIFO(), (std::vector<std::string>{"pending", "read"}));
  // Far past the TTL "read" goes too, while the unfinished job stays at any age.
  clock_.Advance(100h);
  repo->Tidy();
  EXPECT_EQ(repo->JobsFIFO().value()->KeysFIFO(), (std::vector<std::string>{"pending"}));
}

TEST_F(JobRepositoryTest, PayloadIsFetchedOnceWithTheBearerToken) {
  auto repo = NewRepo();
  http_->Respond(200, PayloadDocument("^XA^FDhello^XZ", "application/zpl", "l.zpl"));
  EXPECT_EQ(repo->Payload("absent").value(), nullptr);
  EXPECT_TRUE(http_->Requests().empty()) << "no request for a job that is not held";

  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  auto payload = repo->Payload("j1");
  ASSERT_TRUE(payload) << payload.error().Text();
  ASSERT_NE(*payload, nullptr);
  EXPECT_EQ((*payload)->content, "^XA^FDhello^XZ");
  EXPECT_EQ((*payload)->content_type, "application/zpl");
  EXPECT_EQ((*payload)->file_name, "l.zpl");
  // Answered from the payload kept by the first call, hence the single request below.
  ASSERT_TRUE(repo->Payload("j1").value());
  const auto requests = http_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://central.test/api/jobs/j1/payload");
  // The fixture's token has blanks and a line feed around it; they must not reach the header.
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer tok.en.sig");
  // Authorization is the only header the repository sets.
  EXPECT_EQ(requests[0].headers.Fields().size(), 1u);
  EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(30s));
  EXPECT_FALSE(requests[0].body.has_value());
}

TEST_F(JobRepositoryTest, APayloadFetchedForAJobDeletedMeanwhileIsNotKept) {
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  // The job goes while its payload is on the way.
  http_->Answer([&repo](const net::HttpRequest&) -> Result<net::HttpResponse> {
    EXPECT_NE(repo->Delete("j1").value(), nullptr);
    net::HttpResponse response;
    response.status_code = 200;
    response.body = PayloadDocument("stale");
    return response;
  });
  EXPECT_EQ(repo->Payload("j1").value(), nullptr) << "the job is not held any more";

  // The same job arrives again: its payload is fetched afresh, not taken
  // from a record left behind by the deleted one.
  http_->Answer({});
  http_->Respond(200, PayloadDocument("fresh"));
  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  auto payload = repo->Payload("j1");
  ASSERT_TRUE(payload) << payload.error().Text();
  ASSERT_NE(*payload, nullptr);
  EXPECT_EQ((*payload)->content, "fresh");
  // Two requests prove that "stale" was not kept for the second life of the job.
  EXPECT_EQ(http_->Requests().size(), 2u);
}

TEST_F(JobRepositoryTest, PayloadAnswersThatAreNotAPayload) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;  // nullptr: no payload, no error
    ErrorCondition condition = ErrorCondition::kNone;
  };
  // The error texts are compared as beginnings, which leaves the parser's own wording open, while
  // the condition must match exactly. A 200 answer with an empty body or empty content is not a
  // failure: it means that there is no payload.
  const Case cases[] = {
      {"401", 401, R"({"type":"urn:korvel:auth"})", "payload request failed with status 401 Unauthorized",
       ErrorCondition::kUnauthenticated},
      {"404", 404, "", "payload request failed with status 404 Not Found", ErrorCondition::kNotFound},
      {"empty body", 200, "", nullptr},
      {"empty content", 200, R"({"content":"","content_type":"text/plain"})", nullptr},
      {"not JSON", 200, "<html>", "decode payload", ErrorCondition::kInvalidInput},
      {"not an object", 200, "[1]", "decode payload: expected a JSON object, got array", ErrorCondition::kInvalidInput},
      {"content not base64", 200, R"({"content":"a b"})", "decode payload: member \"content\"",
       ErrorCondition::kInvalidInput},
      {"content of the wrong type", 200, R"({"content":[]})",
       "decode payload: member \"content\" must be a base64 string, got array", ErrorCondition::kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, so no earlier result can answer for the next body.
    auto repo = NewRepo();
    ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
    http_->Respond(c.status, c.body);
    auto payload = repo->Payload("j1");
    if (c.error == nullptr) {
      ASSERT_TRUE(payload) << payload.error().Text();
      EXPECT_EQ(*payload, nullptr);
    } else {
      ASSERT_FALSE(payload);
      EXPECT_TRUE(payload.error().Text().starts_with(c.error)) << payload.error().Text();
      EXPECT_EQ(payload.error().Condition(), c.condition) << payload.error().Text();
    }
  }
  // Nothing stored means asking again asks Central again.
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  http_->Respond(200, "");
  // The client is shared with the loop above and has already counted its requests, so only the
  // difference is meaningful.
  const std::size_t before = http_->Requests().size();
  EXPECT_EQ(repo->Payload("j1").value(), nullptr);
  EXPECT_EQ(repo->Payload("j1").value(), nullptr);
  EXPECT_EQ(http_->Requests().size(), before + 2);
}

TEST_F(JobRepositoryTest, APayloadAnswerOverTheDocumentLimitIsRefused) {
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  // What the HTTP client reports when the body outgrows the request's limit.
  http_->Answer([](const net::HttpRequest& request) -> Result<net::HttpResponse> {
    net::HttpResponse response;
    response.status_code = 200;
    response.reason = "OK";
    // The status is 200 but the body breaks off in the middle. The body error has to be looked at
    // before decoding, or the message would speak of broken JSON instead of the size.
    response.body = "{\"content\":\"";
    response.body_error = Error(fmt::format("response body exceeds {} bytes", request.max_response_bytes));
    return response;
  });
  auto payload = repo->Payload("j1");
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().Text(),
            fmt::format("reading payload response: response body exceeds {} bytes", domain::job::kMaxPayloadJSONBytes));
  ASSERT_EQ(http_->Requests().size(), 1u);
  // The limit travels with the request, so the client can stop reading early instead of collecting
  // the whole body first.
  EXPECT_EQ(http_->Requests()[0].max_response_bytes, domain::job::kMaxPayloadJSONBytes);
}

TEST_F(JobRepositoryTest, PayloadErrorsBeforeTheRequest) {
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  // The identity is asked for at each fetch, so taking it away affects a repository that already
  // exists.
  identity_ = nullptr;
  EXPECT_EQ(repo->Payload("j1").error().Text(), "no identity set");
  auto blank = std::make_shared<domain::Identity>();
  // A token that is blank after trimming counts as missing, and the fetch ends before a request is
  // made.
  blank->token_string = " ";
  identity_ = blank;
  auto missing = repo->Payload("j1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "set authorization header: bearer token is missing");
  EXPECT_TRUE(http_->Requests().empty());
}

TEST_F(JobRepositoryTest, AHangingFetchEndsWithTheAskersContextOrTheRepository) {
  auto repo = NewRepo();
  ASSERT_TRUE(repo->Upsert(MakeJob("j1")));
  http_->Hang(true);
  auto asker = Context().WithCancel();
  // Starts as a success holding null, so the later check for an error can only pass if the thread
  // stored one.
  Result<std::shared_ptr<const domain::job::Payload>> by_ctx = nullptr;
  {
    std::jthread fetch([&] { by_ctx = repo->Payload("j1", asker.context); });
    // Waits until the request has arrived, so the cancel hits a fetch in flight and not one that
    // has yet to start.
    ASSERT_TRUE(http_->WaitForRequests(1, 10s));
    asker.cancel.Cancel();
  }
  ASSERT_FALSE(by_ctx);
  EXPECT_TRUE(by_ctx.error().Is(ErrorCondition::kCancelled)) << by_ctx.error().Text();
  EXPECT_TRUE(by_ctx.error().Text().starts_with("requesting payload: ")) << by_ctx.error().Text();

  Result<std::shared_ptr<const domain::job::Payload>> by_close = nullptr;
  {
    std::jthread fetch([&] { by_close = repo->Payload("j1"); });
    // The count includes the request of the first half, so 2 means that this fetch is now hanging.
    ASSERT_TRUE(http_->WaitForRequests(2, 10s));
    // This fetch was given no context of its own, so closing the repository is what has to end it.
    repo->Close();
  }
  ASSERT_FALSE(by_close);
  EXPECT_TRUE(by_close.error().Is(ErrorCondition::kCancelled));
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kInfo, "Job repository closing"));
}

TEST(PayloadDocumentTest, KeepsOnlyTheThreeMembers) {
  // Unknown members are skipped at any depth, a null member reads as an empty string, and "aGk="
  // is base64 for "hi". A document that is just null is accepted as well.
  auto payload = DecodePayloadDocument(
      R"({"other":{"deep":[1,2,{"x":null}]},"content":"aGk=","content_type":"text/plain","file_name":null,"z":[]})");
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ(payload->content, "hi");
  EXPECT_EQ(payload->content_type, "text/plain");
  EXPECT_EQ(payload->file_name, "");
  EXPECT_TRUE(DecodePayloadDocument("null").has_value());
}

TEST(PayloadDocumentTest, AHostileDocumentCostsNoMoreThanItsBytes) {
  // Two million empty arrays, and as many nesting levels: a DOM parser
  // would build an element for each of them.
  std::string flat = R"({"content":"aGk=","junk":[)";
  // The first element goes without a comma, so the array stays valid JSON.
  for (int i = 0; i < 2'000'000; ++i) flat += i == 0 ? "[]" : ",[]";
  flat += "]}";
  auto payload = DecodePayloadDocument(flat);
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ(payload->content, "hi");

  // A parser that calls itself for each level would need a million stack frames here. The document
  // has no content member and still decodes without an error.
  std::string deep = R"({"junk":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  EXPECT_TRUE(DecodePayloadDocument(deep)) << "nesting is counted, not built";
}

TEST(PayloadDocumentTest, DecodesTheContentHoweverTheDocumentIsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string content;          // when error is nullptr
    const char* error = nullptr;  // the start of the error text
  };
  const Case cases[] = {
      {"compact", R"({"content":"aGk=","content_type":"text/plain"})", "hi"},
      {"white space around the separator", "{ \"content\" :\n\t\"aGk=\" , \"file_name\" : \"a\" }", "hi"},
      {"escaped base64 characters", R"({"content":"\/\/\/\/"})", "\xff\xff\xff"},
      {"empty", R"({"content":""})", ""},
      {"null", R"({"content":null})", ""},
      {"the last of two", R"({"content":"aGk=","content":"aGV5"})", "hey"},
      {"a nested content member is not the content", R"({"x":{"content":"aGk="},"y":["content","aGk="]})", ""},
      {"after a nested one", R"({"x":{"content":"aGk="},"content":"aGV5"})", "hey"},
      {"other strings after it keep their escapes", R"({"content":"aGk=","file_name":"a\"b"})", "hi"},
      {"truncated in the content", R"({"content":"aGk)", "", "decode payload: "},
      {"truncated after the content", R"({"content":"aGk=")", "", "decode payload: "},
      {"truncated after a separator", R"({"content":"aGk=",)", "", "decode payload: "},
      {"no separator after the content", R"({"content":"aGk=" "file_name":"a"})", "", "decode payload: "},
      {"a control character in the content", "{\"content\":\"aG\x01=\"}", "", "decode payload: "},
      {"white space in the base64", R"({"content":"aG k"})", "",
       "decode payload: member \"content\": illegal base64 data at input byte 2"},
      {"bad base64 length", R"({"content":"aGk"})", "",
       "decode payload: member \"content\": illegal base64 data at input byte 0"},
      {"bad base64 escaped", R"({"content":"aG\u0020k"})", "",
       "decode payload: member \"content\": illegal base64 data at input byte 2"},
      {"content of the wrong type", R"({"content":5})", "",
       "decode payload: member \"content\" must be a base64 string, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = DecodePayloadDocument(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(payload) << payload.error().Text();
      EXPECT_EQ(payload->content, c.content);
    } else {
      ASSERT_FALSE(payload);
      EXPECT_TRUE(payload.error().Text().starts_with(c.error)) << payload.error().Text();
      EXPECT_EQ(payload.error().Condition(), ErrorCondition::kInvalidInput);
    }
  }
  // The strings beside the content still have their escapes resolved: the file name comes out with
  // a plain quote.
  auto named = DecodePayloadDocument(R"({"content":"aGk=","file_name":"a\"b","content_type":"text/plain"})");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->file_name, "a\"b");
  EXPECT_EQ(named->content_type, "text/plain");
}

TEST(PayloadDocumentTest, LargeContentComesOutAsItWentIn) {
  // 3 MiB is a multiple of three, so the base64 text is 4 MiB without padding. The fixed seed
  // gives the same bytes in each run.
  std::string content(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  auto payload = DecodePayloadDocument(PayloadDocument(content, "application/octet-stream", "big.bin"));
  ASSERT_TRUE(payload) << payload.error().Text();
  // Compared inside EXPECT_TRUE, so a failure does not print megabytes of binary data.
  EXPECT_TRUE(payload->content == content);
  // A size worked out from the base64 length can exceed the content by at most two bytes, the
  // share of the padding. Growing the string step by step could leave far more unused room.
  EXPECT_LE(payload->content.capacity(), content.size() + 2) << "decoded into room of its own size";
  EXPECT_EQ(payload->file_name, "big.bin");
}

TEST(PayloadDocumentTest, ADocumentOverTheLimitIsRefusedUnread) {
  // Address space only: no page of it is touched.
  const std::size_t size = domain::job::kMaxPayloadJSONBytes + 1;
  // PROT_NONE makes any read of these pages crash the test, so the refusal has to come from the
  // length alone.
  void* pages = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto payload = DecodePayloadDocument(std::string_view(static_cast<const char*>(pages), size));
  ::munmap(pages, size);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().Text(), fmt::format("decode payload: document of {} bytes exceeds the limit of {} bytes",
                                                size, domain::job::kMaxPayloadJSONBytes));
  EXPECT_EQ(payload.error().Condition(), ErrorCondition::kInvalidInput);
}

// Job identifiers never name a broker topic (the topics name the agent or
// the controller); the one place where an identifier becomes a path
// segment, the payload URL, refuses any that is not a single segment, and
// no request goes out.
TEST_F(JobRepositoryTest, AnIdentifierThatIsNotOneSegmentNeverReachesCentral) {
  struct Case {
    const char* id;
    const char* error;  // nullptr: fetched
  };
  // The checks have an order: the characters /+# first, then white space, then the allowed
  // alphabet. Each message quotes the identifier it refuses.
  const Case cases[] = {
      {"job-1", nullptr},
      {"a/b", "build payload url: id a/b contains invalid characters: identifier contains invalid characters /+#"},
      {"a+b", "build payload url: id a+b contains invalid characters: identifier contains invalid characters /+#"},
      {"#", "build payload url: id # contains invalid characters: identifier contains invalid characters /+#"},
      {"a b", "build payload url: id a b contains invalid characters: identifier contains whitespace"},
      {"a?b",
       "build payload url: id a?b contains invalid characters: identifier contains characters outside the "
       "allowed alphabet"},
  };
  // Uses the real URL resolver, since the check of the identifier happens where the URL is built
  // and a fixed test resolver would not show it.
  auto section = std::make_shared<config::KorvelAgentConfig>();
  section->central_protocol = "https";
  section->central_address = "central.example:8443";
  config::JobRepoConfig config = config::DefaultRepoConfig();
  auto made = JobRepository::New(
      &config, std::make_shared<URLResolver>(std::make_shared<identity::URLResolver>(section)),
      [this] { return identity_; }, factory_, http_);
  ASSERT_TRUE(made);
  std::unique_ptr<JobRepository> repo = std::move(*made);
  http_->Respond(200, PayloadDocument("print me"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The client serves all cases, so a refused identifier must leave this count as it was.
    const std::size_t requests = http_->Requests().size();
    // The store itself takes these identifiers; the refusal comes only when the payload is asked
    // for.
    ASSERT_TRUE(repo->Upsert(MakeJob(c.id)));
    auto payload = repo->Payload(c.id);
    if (c.error == nullptr) {
      ASSERT_TRUE(payload && *payload);
      EXPECT_EQ(http_->Requests().back().url, "https://central.example:8443/api/jobs/job-1/payload");
      continue;
    }
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().Text(), c.error);
    EXPECT_EQ(http_->Requests().size(), requests);
  }
}

TEST(ResolversTest, PayloadURLAndJobsOfOneType) {
  auto section = std::make_shared<config::KorvelAgentConfig>();
  section->central_protocol = "https";
  section->central_address = "central.example:8443";
  URLResolver urls(std::make_shared<identity::URLResolver>(section));
  EXPECT_EQ(urls.URLWithID("job-1").value(), "https://central.example:8443/api/jobs/job-1/payload");
  EXPECT_FALSE(urls.URLWithID("a/b"));

  auto factory = std::make_shared<logging::testing::CapturingLoggerFactory>();
  config::JobRepoConfig config = config::DefaultRepoConfig();
  auto repo = JobRepository::New(
      &config, std::make_shared<testing::StaticURLResolver>(),
      [] { return std::make_shared<const domain::Identity>(); }, factory, std::make_shared<FakeHttpClient>());
  ASSERT_TRUE(repo);
  // Turns the unique pointer into a shared one to the interface, so the resolver and the test can
  // use the same repository.
  std::shared_ptr<LocalJobRepository> shared = std::move(*repo);
  ASSERT_TRUE(shared->Upsert(MakeJob("p1")));
  // A job of another type between the two shows that the resolver filters by type and keeps the
  // order of arrival.
  ASSERT_TRUE(shared->Upsert(MakeJob("r1", "pending", domain::job::kTypeRailAssembler)));
  ASSERT_TRUE(shared->Upsert(MakeJob("p2")));
  JobResolver resolver(domain::job::kTypeMarkingPrint, shared);
  EXPECT_EQ(resolver.FIFOJobIDs().value(), (std::vector<std::string>{"p1", "p2"}));
  auto copy = resolver.Job("p1");
  ASSERT_TRUE(copy);
  // The resolver hands out a copy, so changing it leaves the stored job alone.
  copy->name = "changed";
  EXPECT_EQ(shared->Read("p1").value()->name, "label p1");
  // Unlike Read, which answers null, the resolver reports an unknown id as a not-found error.
  auto missing = resolver.Job("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "job with id nope not found");
  EXPECT_TRUE(missing.error().Is(ErrorCondition::kNotFound));
}

}  // namespace
}  // namespace korvel::jobs
