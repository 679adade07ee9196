// The broker side of the Central double: WebSocket MQTT 5 connects with
// their refusals, topic permissions, jobs from controllers to agents,
// signals back, payloads, the broker test controls and bad input.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "integration/central_sim_test_util.h"
#include "integration/mqtt_test_client.h"

namespace korvel::testing {
namespace {

// MQTT 5 reason codes. The same values are compared with the answers to connects, subscriptions
// and publishes and with the reason of a disconnect sent by the broker.
constexpr int kBadCredentials = 0x86;
constexpr int kNotAuthorized = 0x87;

// Ids are unique within the process because one counter serves all prefixes, for example "agent-1"
// and then "controller-2". MQTT lets a second connection with the same client id end the first, so
// a repeated id would cut off another client of the test.
std::string UniqueClientId(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

// The double, its event log and its connections are shared by all tests of this class. A test that
// checks events therefore takes a sequence number first, from LastSeq or from the double's answer,
// then acts, and passes the number to WaitEvents, so that events of earlier tests are not counted.
class CentralSimBrokerTest : public SharedCentralSimTest<CentralSimBrokerTest> {
 protected:
  // Returns null after recording the failure, so callers have to assert the pointer before they
  // use it.
  std::unique_ptr<MqttTestClient> Client(const std::string& prefix) {
    auto c = MqttTestClient::Create(sim_->MessagesUrl(), UniqueClientId(prefix));
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }

  // A connected client for this token.
  std::unique_ptr<MqttTestClient> Connected(const std::string& prefix, const std::string& token) {
    auto c = Client(prefix);
    if (!c) return nullptr;
    auto rc = c->Connect(token);
    // A refused connect is recorded as a failure, but the client is still returned. A caller's
    // ASSERT_TRUE on the pointer catches only a client that could not be created; IsConnected
    // tells the rest.
    EXPECT_TRUE(rc && *rc == 0) << (rc ? "CONNACK " + std::to_string(*rc) : rc.error().Text());
    return c;
  }

  struct Controller {
    Json agent;
    Json app;
    Json identity;
  };
  // An agent and a controller of an app that may send it jobs.
  Controller MakeController(const std::string& agent_name, const std::string& controller_name) {
    Controller c;
    c.agent = RegisterAgent(*sim_, agent_name);
    c.app = RegisterApp(*sim_, admin_, "dispatch");
    // The exchange combines the app's token with a presentation token of the agent. That ties the
    // new controller to this agent, which is why a job posted by it later needs no agent named.
    c.identity =
        ExchangeController(*sim_, c.app["token_string"], Presentation(*sim_, c.agent)["token_string"], controller_name);
    return c;
  }

  // Long-polls the event log until `count` events of `kind` after `since` arrived.
  Json WaitEvents(uint64_t since, const std::string& kind, std::size_t count) {
    // May return fewer events than asked for, after ten seconds or a failed request, and more if
    // one answer brings several, so callers check the size themselves. A poll begun shortly before
    // the deadline can still run for its full five seconds.
    Json events = Json::array();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto r =
          HttpCall("GET", sim_->TestUrl("/events?since=" + std::to_string(since) + "&kind=" + kind + "&wait_ms=5000"));
      if (!r || r->status != 200) break;
      Json body = r->Json();
      for (const auto& e : body["events"]) {
        events.push_back(e);
        // Moving since to the last event seen makes the next poll start behind it; otherwise the
        // same events would be returned and counted again.
        since = e["seq"].get<uint64_t>();
      }
    }
    return events;
  }
  uint64_t LastSeq() {
    // The number is meant to lie beyond every sequence number in use, so the answer is wanted only
    // for its "next" value. If the request fails, the result 0 makes a following WaitEvents read
    // the log from its beginning.
    auto r = HttpCall("GET", sim_->TestUrl("/events?since=999999999"));
    return r ? r->Json()["next"].get<uint64_t>() : 0;
  }
};

TEST_F(CentralSimBrokerTest, AgentConnectsWithItsTokenAndIsListed) {
  // Taken before the connect, so the single event expected below can only come from this test.
  uint64_t since = LastSeq();
  Json agent = RegisterAgent(*sim_, "connect");
  auto client = Connected("agent", agent["token_string"]);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsConnected());
  Json events = WaitEvents(since, "connect", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["accepted"], true);
  EXPECT_EQ(events[0]["subject"], agent["subject"]);
  EXPECT_EQ(events[0]["role"], "korvel");
  auto connections = HttpCall("GET", sim_->TestUrl("/connections"));
  ASSERT_TRUE(connections);
  bool listed = false;
  // Clients of other tests may be listed as well, so the loop looks for this subject instead of
  // comparing the whole list.
  for (const auto& c : connections->Json()) listed = listed || c["subject"] == agent["subject"];
  EXPECT_TRUE(listed) << connections->body;
  EXPECT_TRUE(client->Disconnect());
}

TEST_F(CentralSimBrokerTest, ConnectsWithoutAValidBrokerIdentityAreRefused) {
  Json agent = RegisterAgent(*sim_, "refused");
  Json removed = RegisterAgent(*sim_, "removed");
  // The agent is deleted with its own token. The token itself remains correctly signed and
  // unexpired, so the case below tests the missing registration alone.
  ASSERT_EQ(HttpCall("DELETE", sim_->ApiUrl("/auth/korvels/" + removed["subject"].get<std::string>()), "",
                     {.bearer = removed["token_string"]})
                ->status,
            200);
  std::string subject = agent["subject"];
  // These three tokens name a registered agent with the right role, so each is refused for its one
  // defect. A lifetime of -5 seconds gives a token that had already expired when it was minted.
  Json expired = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"ttl_s", -5}});
  Json foreign = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}, {"foreign_key", true}});
  Json revoked = MintToken(*sim_, {{"subject", subject}, {"roles", {"korvel"}}});
  PostTest(*sim_, "/revoke", {{"jti", revoked["identity"]["token_id"]}});
  std::string token = agent["token_string"];
  std::string presentation = Presentation(*sim_, agent)["token_string"];
  struct Case {
    std::string name, username, password;
    int code;
  };
  // The table keeps two kinds of refusal apart. Credentials that do not verify, or a password that
  // is not the token given as user name, yield 0x86. Tokens that are genuine but give no right to
  // connect here, such as an admin token or that of a removed agent, yield 0x87.
  std::vector<Case> cases = {
      {"garbage token", "garbage", "garbage", kBadCredentials},
      {"user name and password differ", token, "other", kBadCredentials},
      {"no password", token, "", kBadCredentials},
      {"expired token", expired["token"], expired["token"], kBadCredentials},
      {"foreign signature", foreign["token"], foreign["token"], kBadCredentials},
      {"revoked token", revoked["token"], revoked["token"], kNotAuthorized},
      {"admin token", admin_, admin_, kNotAuthorized},
      {"presentation token", presentation, presentation, kNotAuthorized},
      {"removed agent", removed["token_string"], removed["token_string"], kNotAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client("refused");
    ASSERT_TRUE(client);
    auto rc = client->Connect(c.username, c.password);
    // A refusal by the broker is a value, the CONNACK code; an error would mean that no such
    // answer arrived at all.
    ASSERT_TRUE(rc) << rc.error().Text();
    EXPECT_EQ(*rc, c.code);
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST_F(CentralSimBrokerTest, EachIdentityUsesOnlyItsOwnTopics) {
  Controller ctl = MakeController("perm", "perm-operator");
  // This agent never connects; it only supplies a subject whose topics belong to somebody else.
  Json other = RegisterAgent(*sim_, "perm-other");
  std::string s = ctl.agent["subject"];
  std::string o = other["subject"];
  std::string a = ctl.identity["app"];
  std::string u = ctl.identity["subject"];
  auto agent = Connected("agent", ctl.agent["token_string"]);
  auto controller = Connected("controller", ctl.identity["token_string"]);
  ASSERT_TRUE(agent && controller);
  struct Case {
    std::string name;
    MqttTestClient* client;
    bool subscribe;
    std::string topic;
    int code;
  };
  // The expected code depends on the kind of call. A permitted subscription answers with the
  // granted QoS, here 1, a permitted publish with 0, and a forbidden call of either kind with
  // 0x87.
  std::vector<Case> cases = {
      {"agent subscribes its jobs", agent.get(), true, "job/kvl/" + s, 1},
      {"agent subscribes another agent's jobs", agent.get(), true, "job/kvl/" + o, kNotAuthorized},
      {"agent subscribes with a wildcard", agent.get(), true, "job/kvl/+", kNotAuthorized},
      {"agent subscribes everything", agent.get(), true, "#", kNotAuthorized},
      {"agent subscribes its signals", agent.get(), true, "sig/kvl/job/" + s, kNotAuthorized},
      {"agent subscribes a controller topic", agent.get(), true, "dvc/kvl/" + u, kNotAuthorized},
      {"agent publishes job status", agent.get(), false, "sig/kvl/job/" + s, 0},
      {"agent publishes announcement", agent.get(), false, "sig/kvl/con/" + s, 0},
      {"agent publishes device status", agent.get(), false, "sig/kvl/dvc/" + s, 0},
      {"agent publishes as another agent", agent.get(), false, "sig/kvl/job/" + o, kNotAuthorized},
      {"agent publishes a job", agent.get(), false, "job/kvl/" + s, kNotAuthorized},
      {"controller subscribes its jobs", controller.get(), true, "job/ctr/" + a + "/" + u, 1},
      {"controller subscribes its devices", controller.get(), true, "dvc/kvl/" + u, 1},
      {"controller subscribes another app", controller.get(), true, "job/ctr/other-app/" + u, kNotAuthorized},
      {"controller subscribes agent jobs", controller.get(), true, "job/kvl/" + s, kNotAuthorized},
      {"controller publishes announcement", controller.get(), false, "sig/ctr/con/" + a + "/" + u, 0},
      {"controller publishes job signal", controller.get(), false, "sig/ctr/job/" + a + "/" + u, 0},
      {"controller publishes as the agent", controller.get(), false, "sig/kvl/job/" + s, kNotAuthorized},
  };
  uint64_t since = LastSeq();
  // Counted from the table, so a new case needs no number changed here. The present 18 cases hold
  // 10 refusals.
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rc =
        c.subscribe ? c.client->Subscribe(c.topic, 1) : c.client->Publish(c.topic, R"({"status":"connected"})", 1);
    ASSERT_TRUE(rc) << rc.error().Text();
    EXPECT_EQ(*rc, c.code);
    if (c.code == kNotAuthorized) ++refusals;
  }
  // With QoS 1 the refusal travels in the acknowledgement and the connection goes on, which is
  // also what lets the cases share two clients.
  EXPECT_TRUE(agent->IsConnected());
  EXPECT_TRUE(controller->IsConnected());
  // Each refusal must also have reached the event log, not just the client.
  Json events = WaitEvents(since, "refusal", refusals);
  EXPECT_EQ(events.size(), refusals);
}

TEST_F(CentralSimBrokerTest, ForbiddenQos0PublishEndsTheConnection) {
  Json agent = RegisterAgent(*sim_, "qos0");
  auto client = Connected("agent", agent["token_string"]);
  ASSERT_TRUE(client);
  (void)client->Publish("job/kvl/" + agent["subject"].get<std::string>(), "x", 0);
  // A QoS 0 publish has no acknowledgement that could carry a reason code, so the refusal shows up
  // as a DISCONNECT from the broker.
  auto gone = client->WaitDisconnected();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason_code, kNotAuthorized);
  EXPECT_NE(gone->reason_string.find("not authorised"), std::string::npos) << gone->reason_string;
}

TEST_F(CentralSimBrokerTest, JobFromControllerReachesAgentAndSignalsComeBack) {
  Controller ctl = MakeController("flow", "flow-operator");
  std::string s = ctl.agent["subject"];
  std::string a = ctl.identity["app"];
  std::string u = ctl.identity["subject"];
  auto agent = Connected("agent", ctl.agent["token_string"]);
  auto controller = Connected("controller", ctl.identity["token_string"]);
  ASSERT_TRUE(agent && controller);
  // The subscriptions are in place before the job is posted, so the messages awaited below find a
  // subscriber. value_or(-1) turns a failed call into a number that is neither a granted QoS nor a
  // reason code.
  ASSERT_EQ(agent->Subscribe("job/kvl/" + s).value_or(-1), 1);
  ASSERT_EQ(controller->Subscribe("job/ctr/" + a + "/" + u).value_or(-1), 1);
  ASSERT_EQ(controller->Subscribe("dvc/kvl/" + u).value_or(-1), 1);
  // Read after the connects and before the first signal, so the signals collected at the end can
  // be checked by index.
  uint64_t since = LastSeq();

  // No agent is named here. The job must reach the one the controller was exchanged for, which the
  // check of "korvel" below confirms.
  Json assignment = {
      {"name", "labels"},
      {"type", "marking-print"},
      {"payload",
       {{"content", "PGxhdm8vPg=="}, {"content_type", "application/vnd.lavo+xml"}, {"file_name", "job.lavo"}}}};
  auto posted = HttpCall("POST", sim_->ApiUrl("/jobs"), assignment.dump(), {.bearer = ctl.identity["token_string"]});
  ASSERT_TRUE(posted && posted->status == 201) << (posted ? posted->body : "");
  std::string id = posted->Json()["id"];

  auto delivered = agent->WaitMessage();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->topic, "job/kvl/" + s);
  EXPECT_EQ(delivered->qos, 1);
  Json job = Json::parse(delivered->payload);
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["name"], "labels");
  EXPECT_EQ(job["status"], "pending");
  EXPECT_EQ(job["type"], "marking-print");
  EXPECT_EQ(job["korvel"], s);
  EXPECT_EQ(job["app"], a);
  EXPECT_EQ(job["controller"], u);
  EXPECT_EQ(job["created_at"], job["modified_at"]);
  // The message carries only the job's description. The agent fetches the content over HTTP by the
  // job id, as the next step does.
  EXPECT_FALSE(job.contains("payload"));

  auto payload = HttpCall("GET", sim_->ApiUrl("/jobs/" + id + "/payload"), "", {.bearer = ctl.agent["token_string"]});
  ASSERT_TRUE(payload && payload->status == 200);
  EXPECT_EQ(
      payload->Json(),
      Json({{"content", "PGxhdm8vPg=="}, {"content_type", "application/vnd.lavo+xml"}, {"file_name", "job.lavo"}}));
  // A registered agent with a valid token, but not the one the job is for, so the 403 comes from
  // the ownership of the job and not from the login.
  Json stranger = RegisterAgent(*sim_, "stranger");
  EXPECT_TRUE(
      IsProblem(HttpCall("GET", sim_->ApiUrl("/jobs/" + id + "/payload"), "", {.bearer = stranger["token_string"]}),
                403, "auth.forbidden"));

  std::string sig = "sig/kvl/job/" + s;
  EXPECT_EQ(agent->Publish(sig, Json({{"id", id}, {"status", "processing"}}).dump(), 1, true).value_or(-1), 0);
  // The controller's messages are read one at a time in the order of the agent's publishes, so
  // each wait has to stay behind the publish it belongs to.
  auto update = controller->WaitMessage();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->topic, "job/ctr/" + a + "/" + u);
  EXPECT_EQ(Json::parse(update->payload)["status"], "processing");
  EXPECT_EQ(
      agent->Publish(sig, Json({{"id", id}, {"status", "completed"}, {"status_text", "3 labels"}}).dump(), 1, true)
          .value_or(-1),
      0);
  update = controller->WaitMessage();
  ASSERT_TRUE(update);
  Json completed = Json::parse(update->payload);
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["status_text"], "3 labels");
  // Not allowed after completion; recorded, not forwarded.
  EXPECT_EQ(agent->Publish(sig, Json({{"id", id}, {"status", "processing"}}).dump(), 1, true).value_or(-1), 0);
  EXPECT_EQ(agent->Publish("sig/kvl/dvc/" + s, R"({"device":"zel-1","status":"ready"})", 1, true).value_or(-1), 0);
  // That the next message is the device status also shows that the refused change from completed
  // to processing was not passed on before it.
  auto device = controller->WaitMessage();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->topic, "dvc/kvl/" + u);
  // Central adds the agent's subject to the forwarded status, so the controller can tell whose
  // device it is.
  EXPECT_EQ(Json::parse(device->payload), Json({{"device", "zel-1"}, {"status", "ready"}, {"korvel", s}}));
  EXPECT_EQ(agent->Publish("sig/kvl/con/" + s, R"({"status":"connected"})", 1, true).value_or(-1), 0);
  // The broker checks the topic and not the content, so this is acknowledged with 0 as well; the
  // rejection appears only in the event log.
  EXPECT_EQ(agent->Publish(sig, "not json", 1, false).value_or(-1), 0);

  // Six signals were published since the mark: processing, completed, the refused processing, the
  // device status, the announcement and the unreadable text. The indexes below follow that order,
  // so a publish added above shifts them.
  Json signals = WaitEvents(since, "signal", 6);
  ASSERT_EQ(signals.size(), 6u);
  EXPECT_EQ(signals[0]["payload"]["status"], "processing");
  EXPECT_EQ(signals[0]["accepted"], true);
  EXPECT_EQ(signals[0]["forwarded_to"], "job/ctr/" + a + "/" + u);
  EXPECT_EQ(signals[1]["payload"]["status"], "completed");
  EXPECT_EQ(signals[2]["accepted"], false);
  EXPECT_EQ(signals[2]["error"], "the status change from completed to processing is not allowed");
  EXPECT_EQ(signals[3]["topic"], "sig/kvl/dvc/" + s);
  EXPECT_EQ(signals[4]["topic"], "sig/kvl/con/" + s);
  EXPECT_EQ(signals[4]["accepted"], true);
  EXPECT_EQ(signals[5]["accepted"], false);
  // A payload that is not JSON is kept in the log as a plain string.
  EXPECT_EQ(signals[5]["payload"], "not json");
  auto stored = HttpCall("GET", sim_->TestUrl("/jobs/" + id));
  ASSERT_TRUE(stored);
  // The late "processing" must not have changed the stored job either.
  EXPECT_EQ(stored->Json()["status"], "completed");
}

TEST_F(CentralSimBrokerTest, JobPostsAreChecked) {
  Controller ctl = MakeController("checked", "checked-operator");
  Json stranger = RegisterAgent(*sim_, "not-mine");
  HttpOptions as_controller{.bearer = ctl.identity["token_string"]};
  struct Case {
    std::string name;
    Json body;
    long status;
    std::string code;
  };
  // Each body departs from an acceptable job in one point. A known member with an unacceptable
  // value gives "job.invalid", a body that breaks the expected form, through bad base64 or an
  // unknown member, gives "request.invalid_body", and an agent outside the controller's reach
  // gives 403.
  std::vector<Case> cases = {
      {"unknown type", {{"name", "x"}, {"type", "fax"}}, 400, "job.invalid"},
      {"blank name", {{"name", " "}, {"type", "marking-print"}}, 400, "job.invalid"},
      {"foreign agent",
       {{"name", "x"}, {"type", "marking-print"}, {"korvel", stranger["subject"]}},
       403,
       "job.korvel_not_permitted"},
      {"bad base64",
       {{"name", "x"}, {"type", "marking-print"}, {"payload", {{"content", "***"}, {"content_type", "a/b"}}}},
       400,
       "request.invalid_body"},
      {"unknown member", {{"name", "x"}, {"type", "marking-print"}, {"priority", 1}}, 400, "request.invalid_body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsProblem(HttpCall("POST", sim_->ApiUrl("/jobs"), c.body.dump(), as_controller), c.status, c.code));
  }
  // The same minimal body without any defect, sent with an agent's token, so the role of the
  // sender is the only ground for refusal.
  EXPECT_TRUE(IsProblem(HttpCall("POST", sim_->ApiUrl("/jobs"), Json({{"name", "x"}, {"type", "marking-print"}}).dump(),
                                 {.bearer = ctl.agent["token_string"]}),
                        403, "auth.forbidden"));
}

TEST_F(CentralSimBrokerTest, TestControlsPublishJobsAndRequests) {
  Json agent = RegisterAgent(*sim_, "controls");
  std::string s = agent["subject"];
  auto client = Connected("agent", agent["token_string"]);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Subscribe("job/kvl/" + s).value_or(-1), 1);

  // The test control creates the job without an app or a controller, and the agent still receives
  // it like an assigned one.
  Json job = PostTest(*sim_, "/jobs",
                      {{"korvel", s},
                       {"name", "direct"},
                       {"payload", {{"content", "AAE="}, {"content_type", "application/octet-stream"}}}});
  auto m = client->WaitMessage();
  ASSERT_TRUE(m);
  // The id in the message has to match the control's answer, because the payload request and the
  // requests below address the job by it.
  EXPECT_EQ(Json::parse(m->payload)["id"], job["id"]);
  EXPECT_EQ(Json::parse(m->payload)["status"], "pending");
  auto payload = HttpCall("GET", sim_->ApiUrl("/jobs/" + job["id"].get<std::string>() + "/payload"), "",
                          {.bearer = agent["token_string"]});
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Json()["content"], "AAE=");

  // Both requests reach the agent on its job topic as a message whose status is the name of the
  // request. Deleting comes last because it concerns the same job.
  for (std::string request : {"cancel", "delete"}) {
    SCOPED_TRACE(request);
    PostTest(*sim_, "/jobs/" + job["id"].get<std::string>() + "/" + request, Json::object());
    m = client->WaitMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(Json::parse(m->payload)["status"], request);
  }
  // The "payload" member is sent exactly as written, so broken messages can be delivered too,
  // while "json" below is serialised first and arrives as {"id":"x"}.
  PostTest(*sim_, "/publish", {{"topic", "job/kvl/" + s}, {"payload", "{not a job"}});
  m = client->WaitMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "{not a job");
  PostTest(*sim_, "/publish", {{"topic", "job/kvl/" + s}, {"json", {{"id", "x"}}}});
  m = client->WaitMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, R"({"id":"x"})");
}

TEST_F(CentralSimBrokerTest, TestControlsDisconnectRefuseAndRevoke) {
  Json agent = RegisterAgent(*sim_, "faults");
  auto client = Client("dup");
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Connect(agent["token_string"]).value_or(-1), 0);
  Json done = PostTest(
      *sim_, "/disconnect",
      {{"subject", agent["subject"]}, {"reason_code", kNotAuthorized}, {"reason_string", "duplicate client id"}});
  // The answer gives the number of connections cut; this agent has exactly one open.
  EXPECT_EQ(done["disconnected"], 1);
  auto gone = client->WaitDisconnected();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason_code, kNotAuthorized);
  EXPECT_EQ(gone->reason_string, "duplicate client id");

  // With count 1 the fault is used up by the next connect, so the attempt after that is judged
  // normally and succeeds with the same token.
  PostTest(*sim_, "/faults",
           {{"connect", {{"reason_code", kNotAuthorized}, {"reason_string", "duplicate client id"}, {"count", 1}}}});
  EXPECT_EQ(client->Connect(agent["token_string"]).value_or(-1), kNotAuthorized);
  // The next try on a client of its own: paho's handle may still be
  // closing the refused connection when it is asked to connect again (and
  // destroying it that early leaks paho's buffers), so it is kept.
  auto refused = std::move(client);
  client = Client("dup");
  ASSERT_TRUE(client);
  auto again = client->Connect(agent["token_string"]);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 0);

  // Revoking with "disconnect" does two things, and both are checked: the open connection ends,
  // and the token is refused from then on. Unlike the injected fault, this does not wear off.
  Json revoked = PostTest(*sim_, "/revoke", {{"token", agent["token_string"]}, {"disconnect", true}});
  EXPECT_EQ(revoked["disconnected"], 1);
  gone = client->WaitDisconnected();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason_code, kNotAuthorized);
  EXPECT_EQ(client->Connect(agent["token_string"]).value_or(-1), kNotAuthorized);
}

TEST_F(CentralSimBrokerTest, PayloadFaultControls) {
  Json agent = RegisterAgent(*sim_, "slow");
  Json job = PostTest(*sim_, "/jobs",
                      {{"korvel", agent["subject"]}, {"payload", {{"content", "AA=="}, {"content_type", "a/b"}}}});
  // No client is connected in this test; the job exists only so that its payload can be requested
  // over HTTP.
  std::string url = sim_->ApiUrl("/jobs/" + job["id"].get<std::string>() + "/payload");
  HttpOptions as_agent{.bearer = agent["token_string"]};
  PostTest(*sim_, "/faults", {{"payload", {{"status", 503}, {"count", 1}}}});
  EXPECT_TRUE(IsProblem(HttpCall("GET", url, "", as_agent), 503, "test.injected_fault"));
  // The second request succeeds because the fault was limited to one use by the first.
  EXPECT_EQ(HttpCall("GET", url, "", as_agent)->status, 200);
  PostTest(*sim_, "/faults", {{"payload", {{"delay_ms", 300}, {"count", 1}}}});
  // The clock starts before the request, and only the lower bound is checked, so a slow machine
  // cannot fail the test. steady_clock is not moved by changes of the system time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpCall("GET", url, "", as_agent)->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  auto faults = HttpCall("GET", sim_->TestUrl("/faults"));
  ASSERT_TRUE(faults);
  // A used-up fault is removed from the settings, so it cannot reach into a later test on the
  // shared double.
  EXPECT_TRUE(faults->Json()["payload"].is_null());
}

TEST_F(CentralSimBrokerTest, BadWebSocketInputGetsProperErrors) {
  // The headers of a valid upgrade except the subprotocol, which the requests append where it is
  // wanted. The first request leaves out the key, the second the subprotocol, and the third is
  // complete but asks for an unknown path.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  std::string head;
  // Open is expected to succeed even when the upgrade is refused; the verdict is in the response
  // head, which each call overwrites.
  auto no_key = RawWebSocket::Open(sim_->Address(), "/messages",
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n", &head);
  ASSERT_TRUE(no_key);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400")) << head;

  auto no_protocol = RawWebSocket::Open(sim_->Address(), "/messages", key, &head);
  ASSERT_TRUE(no_protocol);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400")) << head;

  auto wrong_path = RawWebSocket::Open(sim_->Address(), "/elsewhere", key + "Sec-WebSocket-Protocol: mqtt\r\n", &head);
  ASSERT_TRUE(wrong_path);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404")) << head;

  struct Case {
    std::string name;
    std::string bytes;
    int opcode;
    std::string payload;  // for close frames: the close code's two bytes first
  };
  // The lengths are given because the bytes contain zeros. Without them the first string would end
  // after two bytes, at its first zero, so a changed string needs its number changed too. Opcode 8
  // is a WebSocket close frame and 2 a binary one; the close code is 3 * 256 + 234 = 1002, a
  // protocol error.
  std::vector<Case> cases = {
      {"publish before connect", std::string("\x30\x05\x00\x01t\x00x", 7), 8, std::string("\x03\xea", 2)},
      {"garbage bytes", std::string("\xff\xff\xff\xff\xff", 5), 8, std::string("\x03\xea", 2)},
      {"MQTT 3.1.1 connect", std::string("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14), 2,
       std::string("\x20\x02\x00\x01", 4)},
      {"CONNECT with a reserved flag", std::string("\x10\x0d\x00\x04MQTT\x05\x03\x00\x3c\x00\x00\x00", 15), 2,
       std::string("\x20", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a new connection, since the bad input may end the one it was sent on.
    auto ws = RawWebSocket::Open(sim_->Address(), "/messages", key + "Sec-WebSocket-Protocol: mqtt\r\n", &head);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Protocol: mqtt"), std::string::npos) << head;
    ASSERT_TRUE((*ws)->SendBinary(c.bytes));
    auto frame = (*ws)->ReadFrame(5000);
    ASSERT_TRUE(frame) << frame.error().Text();
    EXPECT_EQ(frame->first, c.opcode);
    // Only the beginning is compared. Text after a close code is left open, and for the reserved
    // flag just the first byte of the answer is fixed.
    EXPECT_TRUE(frame->second.starts_with(c.payload));
  }
  // After all the bad input the double must still answer ordinary requests.
  EXPECT_EQ(HttpCall("GET", sim_->ApiUrl("/auth/jwks"))->status, 200);
}

// The broker killed (SIGKILL) and started again on its port: connections
// are cut, refused with 0x88 during the pause, and afterwards Central hears
// signals and publishes jobs again; a second restart waits for the first.
TEST_F(CentralSimBrokerTest, BrokerRestartOnTheSamePortBringsCentralBack) {
  Json agent = RegisterAgent(*sim_, "restart");
  const std::string subject = agent["subject"];
  auto before = Connected("restart-a", agent["token_string"]);
  ASSERT_TRUE(before);
  // Kept for comparison after the restart, when the port must be the same, the process id
  // different and the restart count one higher.
  const Json up = HttpCall("GET", sim_->TestUrl("/broker"))->Json();
  ASSERT_EQ(up["state"], "up") << up.dump();

  // The pause has to be long enough for the second restart request and the refused connect below,
  // which both need the broker to be still down.
  const Json restart = PostTest(*sim_, "/broker/restart", {{"pause_ms", 3000}});
  EXPECT_EQ(restart["state"], "down") << restart.dump();
  EXPECT_EQ(restart["port"], up["port"]);
  // The answer supplies the mark for WaitEvents, so the "up" event cannot be missed even if it is
  // logged before the wait begins.
  const uint64_t since = restart["since"];
  auto busy = HttpCall("POST", sim_->TestUrl("/broker/restart"));
  EXPECT_TRUE(IsProblem(busy, 409, "broker.restarting"));

  // The end of the old connection is awaited first, so the connect that follows cannot meet the
  // broker that is being killed.
  ASSERT_TRUE(before->WaitDisconnected()) << "the killed broker's connections end";
  auto during = Client("restart-b");
  ASSERT_TRUE(during);
  // 0x88 is the MQTT 5 code for a server that is unavailable, so the client gets a proper answer
  // during the pause and not just a failed connection.
  EXPECT_EQ(during->Connect(agent["token_string"]).value_or(-1), 0x88);

  // Waiting for the event replaces a sleep of guessed length and ends the pause for the rest of
  // the test.
  const Json events = WaitEvents(since, "broker", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "up") << events[0].dump();
  const Json after_state = HttpCall("GET", sim_->TestUrl("/broker"))->Json();
  EXPECT_EQ(after_state["state"], "up");
  EXPECT_EQ(after_state["port"], up["port"]);
  EXPECT_NE(after_state["pid"], up["pid"]);
  EXPECT_EQ(after_state["restarts"], up["restarts"].get<int>() + 1);

  // Central's own link is back: a signal reaches its log, a job reaches
  // the agent.
  auto after = Connected("restart-c", agent["token_string"]);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Subscribe("job/kvl/" + subject).value_or(-1), 1);
  // Marked after the new client has connected and right before its signal, so the one event found
  // is that signal.
  const uint64_t signals = LastSeq();
  ASSERT_EQ(after->Publish("sig/kvl/dvc/" + subject, R"({"device":"p1","status":"ready"})").value_or(-1), 0);
  const Json heard = WaitEvents(signals, "signal", 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]["topic"], "sig/kvl/dvc/" + subject);
  // The signal above showed the way from the broker to Central; this message takes the opposite
  // way, from Central through the broker to the agent.
  PostTest(*sim_, "/publish", {{"topic", "job/kvl/" + subject}, {"payload", "after restart"}});
  auto job = after->WaitMessage();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->payload, "after restart");
}

// Waits for a process that is not ours to end, on a pidfd.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  // When the pidfd cannot be opened, for instance because the process no longer exists, the result
  // is false and not true.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so 1 means ended; a timeout gives 0 and an
  // error -1, both taken as not gone. Polling does not collect the exit status, so Stop can still
  // read it afterwards.
  const bool gone = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return gone;
}

// A broker that dies unasked ends the double (status 1); a double stopped
// in the middle of a restart's pause ends at once and cleanly.
TEST(CentralSimBrokerLifeTest, UnexpectedDeathEndsTheDoubleAndAStopEndsARestart) {
  {
    // Both parts start a double of their own, because they end it and the shared one must survive
    // for other tests.
    auto sim = CentralSim::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    const Json state = HttpCall("GET", (*sim)->TestUrl("/broker"))->Json();
    ASSERT_TRUE(state["pid"].is_number()) << state.dump();
    ASSERT_EQ(::kill(state["pid"].get<pid_t>(), SIGKILL), 0);
    // The signal went to the broker's process id, while this waits for the double itself, which
    // has to end in consequence.
    ASSERT_TRUE(WaitGone((*sim)->Pid(), std::chrono::seconds(10)));
    auto stopped = (*sim)->Stop();
    ASSERT_FALSE(stopped);
    // The text shows the raw wait status, which holds the exit status in its second byte: 1 * 256
    // = 256.
    EXPECT_EQ(stopped.error().Text(), "korvel-central-sim ended with wait status 256");
  }
  {
    auto sim = CentralSim::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    // Ten minutes, far longer than the test runs, so the Stop below is sure to fall into the
    // pause. Status 202 says that the restart was accepted, not that it is finished.
    auto r = HttpCall("POST", (*sim)->TestUrl("/broker/restart"), Json{{"pause_ms", 600000}}.dump());
    ASSERT_TRUE(r && r->status == 202) << (r ? r->body : r.error().Text());
    // Success here means that the double ended cleanly, in contrast to the first part, where Stop
    // returned an error.
    EXPECT_TRUE((*sim)->Stop());
  }
}

}  // namespace
}  // namespace korvel::testing
