/*
 * Runs the job and device adapters and the connect announcements against an in-memory client and
 * checks the topics they pick, what they send or drop, and what they log. A test sets the identity
 * on the fake client, builds an adapter on the shared bus, then either delivers raw payloads and
 * reads the typed queue, or publishes and inspects what the client recorded. Log records are part
 * of the expected behaviour here, because a dropped message shows up nowhere else. The identity
 * has to be set before an adapter is built, as construction fails when no topic can be made from
 * it.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing.h"
#include "messaging/announcements.h"
#include "messaging/publishers.h"
#include "messaging/subscribers.h"
#include "unit/messaging/adapter_test_util.h"
#include "unit/messaging/fake_message_client.h"

namespace korvel::messaging {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::FakeMessageClient;
using testing::JobJson;
using testing::MakeIdentity;

// Members are destroyed in reverse order, so the fixture lets go of the bus before the client
// whose pointer the bus was given. Keep `bus_` declared after `client_`.
class AdaptersTest : public ::testing::Test {
 protected:
  // Changes the client rather than the bus. The bus asks the client for its identity, so a new one
  // takes effect even after `Bus()` has made the bus.
  void SetIdentity(std::optional<domain::Identity> identity) { client_.SetIdentity(std::move(identity)); }
  // Makes the bus on first use and hands out the same one afterwards, so the adapters of a test
  // share it. `NewBus` returns null on failure, in which case the next call tries again.
  std::shared_ptr<MessageBus> Bus() {
    if (!bus_) bus_ = client_.NewBus();
    return bus_;
  }
  // The "error" attribute of the first record with this message.
  std::string ErrorOf(std::string_view message) {
    for (const auto& r : factory_.handler->Records()) {
      if (r.message == message) return r.Text("error");
    }
    // A marker instead of an empty string, so that a missing record can't be mistaken for a record
    // without error text.
    return "<no record>";
  }

  logging::testing::CapturingLoggerFactory factory_;
  FakeMessageClient client_;
  std::shared_ptr<MessageBus> bus_;
};

// What each constructor makes of one identity: a topic, or an error text.
struct Made {
  std::string job_subscriber;
  std::string dvc_subscriber;
  std::string sig_job_publisher;
  std::string sig_dvc_publisher;
};

// Folds success and failure into one string, so a table row can state either outcome. The "error:
// " prefix keeps an error text from passing as a topic.
template <typename T>
std::string TopicOrError(const Result<std::unique_ptr<T>>& made) {
  return made ? (*made)->Topic() : "error: " + made.error().Text();
}

TEST_F(AdaptersTest, TopicsFollowTheIdentity) {
  struct Case {
    const char* name;
    std::optional<domain::Identity> identity;
    Made want;
  };
  // Seven characters of this are the "error: " prefix. The admin row cuts them off with
  // `substr(7)`, because the device publisher wraps the bare inner text in a message of its own.
  const std::string neither = "error: neither korvel nor controller role not found";
  // Each row lists the results in the order of the fields of `Made`. With subject U and app A, a
  // controller gets "job/ctr/A/U", app before subject, while its device topic "dvc/kvl/U" leaves
  // the app out; that is why the row without an app still expects a device topic. With both roles
  // the controller form wins for the job topics, yet the device publisher still uses the korvel
  // form "sig/kvl/dvc/U". For the subject "+", the device subscriber reports the role and not the
  // subject, so the role is the error that comes first there.
  const Case cases[] = {
      {"agent",
       MakeIdentity("S", {"korvel"}),
       {"job/kvl/S", "error: cannot make device topic for invalid role [korvel]", "sig/kvl/job/S", "sig/kvl/dvc/S"}},
      {"controller",
       MakeIdentity("U", {"controller"}, "A"),
       {"job/ctr/A/U", "dvc/kvl/U", "sig/ctr/job/A/U",
        "error: korvel identity missing for publishing device status: identity korvel role not found"}},
      {"both_roles_is_a_controller",
       MakeIdentity("U", {"korvel", "controller"}, "A"),
       {"job/ctr/A/U", "dvc/kvl/U", "sig/ctr/job/A/U", "sig/kvl/dvc/U"}},
      {"admin_only",
       MakeIdentity("adm", {"admin"}),
       {neither, neither, neither,
        "error: korvel identity missing for publishing device status: " + neither.substr(7)}},
      {"no_identity",
       std::nullopt,
       {"error: identity cannot be nil", "error: identity cannot be nil", "error: identity cannot be nil",
        "error: korvel identity missing for publishing device status: identity cannot be nil"}},
      {"blank_subject",
       MakeIdentity(" ", {"korvel"}),
       {"error: identity subject cannot be nil", "error: identity subject cannot be nil",
        "error: identity subject cannot be nil",
        "error: korvel identity missing for publishing device status: identity subject cannot be nil"}},
      {"wildcard_subject",
       MakeIdentity("+", {"korvel"}),
       {"error: cannot make korvel job topic: korvel subject must not contain \"/\", \"+\", \"#\" or NUL",
        "error: cannot make device topic for invalid role [korvel]",
        "error: cannot make korvel signal job topic: korvel subject must not contain \"/\", \"+\", \"#\" or NUL",
        "error: cannot make device topic: korvel subject must not contain \"/\", \"+\", \"#\" or NUL"}},
      {"controller_without_app",
       MakeIdentity("U", {"controller"}),
       {"error: cannot make controller job topic: controller app name cannot be empty or whitespace", "dvc/kvl/U",
        "error: cannot make controller signal job topic: controller app name cannot be empty or whitespace",
        "error: korvel identity missing for publishing device status: identity korvel role not found"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the four checks below look the same for all rows.
    SCOPED_TRACE(c.name);
    // Must come before the constructors: they run on the one cached bus and would otherwise see
    // the identity of the previous row.
    SetIdentity(c.identity);
    EXPECT_EQ(TopicOrError(JobSubscriber::New(Bus(), &factory_)), c.want.job_subscriber);
    EXPECT_EQ(TopicOrError(DvcSubscriber::New(Bus(), &factory_)), c.want.dvc_subscriber);
    EXPECT_EQ(TopicOrError(SigJobPublisher::New(Bus(), &factory_)), c.want.sig_job_publisher);
    EXPECT_EQ(TopicOrError(SigDvcPublisher::New(Bus(), &factory_)), c.want.sig_dvc_publisher);
  }
}

TEST_F(AdaptersTest, ConstructorsCheckCollaboratorsFirst) {
  SetIdentity(std::nullopt);  // would fail later; the collaborators come first
  EXPECT_EQ(TopicOrError(JobSubscriber::New(nullptr, &factory_)), "error: message bus nil");
  // With both collaborators absent the bus is the one reported, which pins the order of the two
  // checks.
  EXPECT_EQ(TopicOrError(DvcSubscriber::New(nullptr, nullptr)), "error: message bus nil");
  EXPECT_EQ(TopicOrError(SigJobPublisher::New(Bus(), nullptr)), "error: logger factory nil");
  EXPECT_EQ(TopicOrError(SigDvcPublisher::New(Bus(), nullptr)), "error: logger factory nil");
}

// Good and bad payloads alternate, so the test shows that a bad one neither ends the stream nor
// leaves a gap in the queue: the reader gets j1 and then j2.
TEST_F(AdaptersTest, JobSubscriberDeliversValidJobsAndDropsMalformedOnes) {
  SetIdentity(MakeIdentity("S", {"korvel"}));
  auto subscriber = JobSubscriber::New(Bus(), &factory_);
  ASSERT_TRUE(subscriber);
  auto jobs = (*subscriber)->Subscribe();
  ASSERT_TRUE(jobs) << jobs.error().Text();
  // The 1 is the QoS that the adapter asked for through the bus.
  EXPECT_EQ(client_.Subscriptions(), (std::map<std::string, std::uint8_t>{{"job/kvl/S", 1}}));

  client_.Deliver("job/kvl/S", JobJson("j1"));
  client_.Deliver("job/kvl/S", "not json");
  client_.Deliver("job/kvl/S", JobJson("", "pending"));  // fails validation: empty id
  client_.Deliver("job/kvl/S", JobJson("j2", "cancel"));

  // `Receive` blocks until a job arrives. As j2 was delivered last, holding it means the two bad
  // payloads before it have been dealt with, so the log can be read below without waiting.
  auto first = (*jobs)->Receive();
  auto second = (*jobs)->Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "j1");
  EXPECT_EQ(first->status, "pending");
  // The payload passes through `JobJson`, and the job must come out carrying the subject S of this
  // agent.
  EXPECT_EQ(first->korvel, "S");
  EXPECT_EQ(second->id, "j2");
  EXPECT_EQ(second->status, "cancel");

  // Collected in log order, which must match the delivery order: first the text that can't be
  // decoded, then the job that decodes but has an empty id.
  std::vector<std::pair<std::string, std::string>> dropped;  // raw text, error
  for (const auto& r : factory_.handler->Records()) {
    if (r.message == "Failed to handle payload of job") {
      EXPECT_EQ(r.level, Level::kError);
      EXPECT_EQ(r.LoggerName(), "job_bus");
      dropped.emplace_back(r.Text("job"), r.Text("error"));
    }
  }
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].first, "not json");
  // Looks for a part of the text, since the rest of a decode error may depend on the JSON parser.
  // The validation error further down is compared in full.
  EXPECT_NE(dropped[0].second.find("decode job"), std::string::npos) << dropped[0].second;
  EXPECT_EQ(dropped[1].first, JobJson("", "pending"));
  EXPECT_EQ(dropped[1].second, "job id is empty");
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Job: pending"));
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Job: cancel"));

  (*subscriber)->Close();
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Job bus closing"));
  EXPECT_FALSE((*jobs)->Receive());  // the queue ends with the bus subscription
  EXPECT_EQ(client_.Unsubscribed(), std::vector<std::string>{"job/kvl/S"});
}

// A sender chooses the payload size, so the logged copy must stay small while still telling how
// large the original was: 100000 bytes in, fewer than 5000 characters in the record, with "(100000
// bytes)" among them.
TEST_F(AdaptersTest, JobSubscriberCapsTheLoggedPayload) {
  SetIdentity(MakeIdentity("S", {"korvel"}));
  auto subscriber = JobSubscriber::New(Bus(), &factory_);
  ASSERT_TRUE(subscriber);
  auto jobs = (*subscriber)->Subscribe();
  ASSERT_TRUE(jobs);
  client_.Deliver("job/kvl/S", std::string(100000, 'x'));
  // No valid job follows that a `Receive` could wait for, so the test waits for the record itself.
  // Without this the loop below might find nothing and pass without checking anything.
  ASSERT_TRUE(factory_.handler->WaitForMessage("Failed to handle payload of job", 10s));
  for (const auto& r : factory_.handler->Records()) {
    if (r.message == "Failed to handle payload of job") {
      EXPECT_LT(r.Text("job").size(), 5000u);
      EXPECT_NE(r.Text("job").find("(100000 bytes)"), std::string::npos);
    }
  }
}

// The payload of p1 claims to come from "forged", but the device must carry U, the last level of
// the topic it arrived on. Of four deliveries two get through: "melting" fails on its status and
// p2 on its topic.
TEST_F(AdaptersTest, DvcSubscriberTakesTheAgentFromTheTopic) {
  SetIdentity(MakeIdentity("U", {"controller"}, "A"));
  auto subscriber = DvcSubscriber::New(Bus(), &factory_);
  ASSERT_TRUE(subscriber);
  auto devices = (*subscriber)->Subscribe();
  ASSERT_TRUE(devices);

  client_.Deliver("dvc/kvl/U", R"({"device":"p1","status":"busy","status_text":"printing","korvel":"forged"})");
  client_.Deliver("dvc/kvl/U", R"({"device":"p1","status":"melting"})");
  // The topic has one level too many and wouldn't match the filter, so `Deliver` would not hand it
  // over. `DeliverTo` skips the matching and so reaches the topic check of the subscriber; the
  // payload itself is valid.
  client_.DeliverTo("dvc/kvl/U", "dvc/kvl/U/extra", R"({"device":"p2","status":"ready"})");
  client_.Deliver("dvc/kvl/U", R"({"device":"p3","status":"ready"})");

  auto first = (*devices)->Receive();
  auto second = (*devices)->Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (KorvelDevice{"p1", "busy", "printing", "U"}));
  // A payload without a status text gives an empty string, not an error.
  EXPECT_EQ(*second, (KorvelDevice{"p3", "ready", "", "U"}));
  EXPECT_EQ(ErrorOf("Failed to unmarshal device status"), "unknown device status: melting");
  EXPECT_TRUE(factory_.handler->Contains(Level::kError, "Failed to parse device status topic"));
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Device p1: busy"));
  (*subscriber)->Close();
  EXPECT_FALSE((*devices)->Receive());
}

// Three signals are tried and two arrive: "pending" is a status a job may have, but not one a
// handler may signal, so it is refused before it reaches the client.
TEST_F(AdaptersTest, SigJobPublisherSendsValidSignalsRetainedAtQoS1) {
  SetIdentity(MakeIdentity("S", {"korvel"}));
  auto publisher = SigJobPublisher::New(Bus(), &factory_);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE((*publisher)->Publish({"j1", "processing", ""}));
  ASSERT_TRUE((*publisher)->Publish({"j1", "failed", "paper out"}));
  auto pending = (*publisher)->Publish({"j1", "pending", ""});
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Text(), "unknown handler status: pending");

  auto sent = client_.Publications();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "sig/kvl/job/S");
  // An empty status text is left out of the JSON altogether; the failed signal below shows the
  // field when it is set.
  EXPECT_EQ(sent[0].payload, R"({"id":"j1","status":"processing"})");
  EXPECT_EQ(sent[1].payload, R"({"id":"j1","status":"failed","status_text":"paper out"})");
  for (const auto& p : sent) {
    EXPECT_TRUE(p.retain);
    EXPECT_EQ(p.qos, 1);
  }
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Job signal: processing"));

  // From here on the client refuses to publish. The caller must get the condition of that error
  // unchanged, and the "Job signal" record must be missing, as it stands for a signal that went
  // out.
  client_.FailPublish(Error("message client is not connected", ErrorCondition::kUnavailable));
  auto failed = (*publisher)->Publish({"j1", "completed", ""});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorCondition::kUnavailable));
  EXPECT_FALSE(factory_.handler->Contains(Level::kInfo, "Job signal: completed"));
  (*publisher)->Close();
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Signal job bus closing"));
}

TEST_F(AdaptersTest, SigDvcPublisherSendsValidSignalsRetainedAtQoS1) {
  SetIdentity(MakeIdentity("S", {"korvel"}));
  auto publisher = SigDvcPublisher::New(Bus(), &factory_);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE((*publisher)->Publish({"p1", "ready", ""}));
  // A name of blanks counts as no name. The single publication checked below shows that the
  // refused signal was not sent.
  auto bad = (*publisher)->Publish({" ", "ready", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid device name");
  auto sent = client_.Publications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "sig/kvl/dvc/S");
  EXPECT_EQ(sent[0].payload, R"({"device":"p1","status":"ready"})");
  EXPECT_TRUE(sent[0].retain);
  EXPECT_EQ(sent[0].qos, 1);
  // Device signals are logged at debug level, whereas job signals use info.
  EXPECT_TRUE(factory_.handler->Contains(Level::kDebug, "Device p1: ready"));
  (*publisher)->Close();
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Device status bus closing"));
}

// The two hooks are built once and then called with a new client for each row, so they must take
// the identity from the client they are handed. Rows with an empty topic cover identities that
// yield none: no identity, a role without a connect topic, and the subject "a/b", whose slash
// would add a topic level.
TEST_F(AdaptersTest, AnnouncementsGoToTheConnectTopicOfTheIdentity) {
  struct Case {
    const char* name;
    std::optional<domain::Identity> identity;
    std::string topic;  // empty: nothing is sent
  };
  const Case cases[] = {
      {"agent", MakeIdentity("S", {"korvel"}), "sig/kvl/con/S"},
      {"controller", MakeIdentity("U", {"korvel", "controller"}, "A"), "sig/ctr/con/A/U"},
      {"no_identity", std::nullopt, ""},
      {"admin", MakeIdentity("adm", {"admin"}), ""},
      {"bad_subject", MakeIdentity("a/b", {"korvel"}), ""},
  };
  auto connected = NewOnConnectedHandler(0ms, &factory_);
  auto disconnecting = NewOnDisconnectingHandler(&factory_);
  ASSERT_TRUE(connected && disconnecting);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessageClient client(c.identity);
    (*connected)(client, {});
    (*disconnecting)(client, {});
    // Read right after the calls, so both hooks must have published by the time they return.
    auto sent = client.Publications();
    if (c.topic.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, c.topic);
    EXPECT_EQ(sent[0].payload, R"({"status":"connected"})");
    EXPECT_EQ(sent[1].topic, c.topic);
    EXPECT_EQ(sent[1].payload, R"({"status":"disconnecting"})");
    for (const auto& p : sent) {
      EXPECT_TRUE(p.retain);
      EXPECT_EQ(p.qos, 1);
    }
  }
  // The log is shared by all rows, so these hold if at least one row announced itself.
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Connect signal: connected"));
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Connect signal: disconnecting"));
}

// A failed announcement shows up as an error record holding the client's text. The info record
// "Connect signal: connected" is expected even so, unlike in the job publisher, where a failed
// publish leaves no such record.
TEST_F(AdaptersTest, AnnouncementFailuresAreLoggedNotReturned) {
  auto connected = NewOnConnectedHandler(0ms, &factory_);
  auto disconnecting = NewOnDisconnectingHandler(&factory_);
  ASSERT_TRUE(connected && disconnecting);
  FakeMessageClient client(MakeIdentity("S", {"korvel"}));
  client.FailPublish(Error("message client is not connected", ErrorCondition::kUnavailable));
  (*connected)(client, {});
  (*disconnecting)(client, {});
  EXPECT_EQ(ErrorOf("Failed to publish connect signal"), "message client is not connected");
  EXPECT_EQ(ErrorOf("Failed to publish disconnect signal"), "message client is not connected");
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "Connect signal: connected"));
  // The first record is enough to check the logger name used by the connect hook, as that hook
  // runs first.
  EXPECT_EQ(factory_.handler->Records().front().LoggerName(), "sig_con_bus");
}

// The factory is checked when a hook is built, not when it first runs, so a wiring mistake
// surfaces before any connection is made.
TEST_F(AdaptersTest, AnnouncementHooksNeedALoggerFactory) {
  auto connected = NewOnConnectedHandler(0ms, nullptr);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "logger factory nil");
  EXPECT_FALSE(NewOnDisconnectingHandler(nullptr));
}

}  // namespace
}  // namespace korvel::messaging
