/*
 * Decides who may connect to the broker and on which topics, and turns the signals that arrive
 * there into changes of job and device state. A token is signed, then recorded; connecting needs
 * both a valid signature and that record, and yields the identity that the topic checks compare
 * against. Incoming messages are split by topic, checked, applied under the mutex, written to the
 * event log and then published onward to the agent or controller concerned. Publishing takes the
 * same non-recursive mutex briefly, so handlers leave their locked scope first and send from a
 * copy. Refused signals change no state but still leave an event with the reason.
 */
#include "central_sim/central.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "central_sim/json_util.h"
#include "central_sim/mqtt_codec.h"

namespace korvel::central_sim {
namespace {

// What an agent may report about a job. "pending" is missing, and so are the requests "cancel" and
// "delete", so an agent sending one of these gets "unknown handler status".
constexpr std::array<std::string_view, 5> kHandlerStatuses = {"processing", "completed", "failed", "canceled",
                                                              "deleted"};
constexpr std::array<std::string_view, 5> kDeviceStatuses = {"unknown", "ready", "offline", "busy", "error"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Ranks a status by how far the job has come. "cancel" and "delete" get 0, meaning no rank,
// because they are requests waiting for the agent's answer; CanTransitionTo handles them apart
// from the ranked ones.
int Weight(std::string_view status) {
  if (status == "pending") return 1;
  if (status == "processing") return 2;
  if (status == "completed" || status == "failed" || status == "canceled") return 3;
  if (status == "deleted") return 4;
  return 0;
}

bool IsFinal(std::string_view s) { return s == "completed" || s == "canceled" || s == "failed" || s == "deleted"; }

// The job status transition rule the agent follows too.
bool CanTransitionTo(std::string_view current, std::string_view next) {
  // Current status on the left, permitted next ones on the right. A status is never listed as its
  // own successor, so pending to pending is false here; OnAgentJobSignal deals with an unchanged
  // status itself.
  static const std::map<std::string_view, std::vector<std::string_view>> kTable = {
      {"pending", {"processing", "completed", "failed", "cancel", "delete"}},
      {"processing", {"completed", "failed", "cancel", "delete"}},
      {"cancel", {"canceled"}},
      {"delete", {"deleted"}},
      {"completed", {"delete"}},
      {"failed", {"delete"}},
      {"canceled", {"delete"}},
      {"deleted", {}},
  };
  auto row = kTable.find(current);
  // An unknown current status or an unlisted next one ends here. A pair added to the table must
  // also satisfy the checks below, or it stays refused.
  if (row == kTable.end() || std::find(row->second.begin(), row->second.end(), next) == row->second.end()) return false;
  if (next == "delete") return current != "deleted";
  if (next == "cancel") return !IsFinal(current);
  // Only "cancel" and "delete" reach this with rank 0, and their rows have already limited the
  // next status to "canceled" or "deleted".
  if (Weight(current) == 0) return true;
  // Ranks may not fall: processing (2) to completed (3) passes.
  return Weight(next) != 0 && Weight(next) >= Weight(current);
}

// Whether `text` is exactly the parts one after another; checked in place
// because the broker front asks for every message.
bool IsConcat(std::string_view text, std::initializer_list<std::string_view> parts) {
  // Each part is cut off the front once it matches, so leftover text means no match:
  // "job/kvl/a-1/x" against "job/kvl/" and "a-1" leaves "/x" and is false. Characters are compared
  // literally, MQTT wildcards included.
  for (std::string_view part : parts) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
  }
  return text.empty();
}

std::vector<std::string> SplitTopic(std::string_view topic) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty segments are kept: "a//b" gives "a", "", "b", and an empty topic gives one empty
  // segment. OnMessage relies on this, since it goes by the exact number of segments.
  while (true) {
    std::size_t end = topic.find('/', start);
    out.emplace_back(topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The payload as JSON when it is JSON, else as text, for the event log.
OJson PayloadForLog(std::string_view payload) {
  // With the third argument false the parser returns a discarded value for malformed input instead
  // of throwing, so a broken payload can still be logged.
  auto value = OJson::parse(payload, nullptr, false);
  if (!value.is_discarded()) return value;
  OJson text(std::string(payload.begin(), payload.end()));
  return text;
}

// A signal body: a JSON object with no members but `allowed`.
Result<OJson> SignalObject(std::string_view payload, std::initializer_list<std::string_view> allowed) {
  auto body = ParseObject(payload);
  if (!body) return std::unexpected(body.error());
  if (auto only = OnlyMembers(*body, allowed); !only) return std::unexpected(only.error());
  return body;
}

// The text members of a status signal: what it is about (`key`), "status"
// and "status_text", each absent or a text.
struct StatusSignal {
  std::optional<std::string> key;
  std::optional<std::string> status;
  std::optional<std::string> text;
};

// `key` names the member that says what the signal is about: "id" for jobs, "device" for devices.
// Absent members are no error here; the callers decide which ones they require.
Result<StatusSignal> ReadStatusSignal(std::string_view payload, const char* key) {
  auto body = SignalObject(payload, {key, "status", "status_text"});
  if (!body) return std::unexpected(body.error());
  auto which = TextMember(*body, key);
  auto status = TextMember(*body, "status");
  auto text = TextMember(*body, "status_text");
  // When several members are wrong, the first in the order key, status, text supplies the error.
  if (!which || !status || !text)
    return std::unexpected(!which ? which.error() : !status ? status.error() : text.error());
  return StatusSignal{std::move(*which), std::move(*status), std::move(*text)};
}

// The first members of a signal's event record.
OJson SignalEvent(const std::string& topic, const std::string& subject, std::string_view payload) {
  // The payload is logged before it is checked, so the record of a refused signal shows what was
  // received.
  return OJson{{"topic", topic}, {"subject", subject}, {"payload", PayloadForLog(payload)}};
}

// The verdict members of a signal's event record.
void SetVerdict(OJson& event, const std::string& error) {
  // An empty error text means accepted, so a handler that refuses a signal has to set a non-empty
  // one.
  event["accepted"] = error.empty();
  if (!error.empty()) event["error"] = error;
}

}  // namespace

// The alphabet check alone would refuse everything the earlier checks refuse; those come first to
// give a more precise reason. "a b" is reported as whitespace and "a/b" as an invalid character,
// while "a!b" falls through to the alphabet. '/', '+' and '#' are MQTT's level separator and
// wildcards, which would change the meaning of a topic built from the name.
Result<> CheckIdentifier(std::string_view name) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:,;@";
  if (name.empty()) return Fail("empty name");
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      return Fail("identifier contains whitespace");
  }
  // Non-ASCII white space (e.g. U+00A0, U+2000..U+200A, U+3000) is covered by
  // the alphabet check below, which refuses every non-ASCII byte.
  if (name.find('\0') != std::string_view::npos) return Fail("identifier contains NUL byte");
  if (name.find_first_of("/+#") != std::string_view::npos) return Fail("identifier contains invalid characters /+#");
  if (name.find_first_not_of(kAlphabet) != std::string_view::npos) {
    return Fail("identifier contains characters outside the allowed alphabet");
  }
  return Ok();
}

HttpResponse Problem(int status, std::string_view code, std::string_view detail, std::string_view instance) {
  static const std::map<int, std::string_view> kTitles = {
      {400, "Bad Request"},       {401, "Unauthorized"},           {403, "Forbidden"},
      {404, "Not Found"},         {405, "Method Not Allowed"},     {409, "Conflict"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"}};
  OJson body;
  body["type"] = "urn:korvel:" + std::string(code);
  // A status without an entry gets the title "Error"; the status number in the body stays as
  // given.
  auto title = kTitles.find(status);
  body["title"] = title != kTitles.end() ? std::string(title->second) : std::string("Error");
  body["status"] = status;
  if (!detail.empty()) body["detail"] = detail;
  if (!instance.empty()) body["instance"] = instance;
  HttpResponse r;
  r.status = status;
  r.content_type = "application/problem+json";
  r.body = body.dump();
  // HTTP requires a 401 answer to name an authentication scheme in this header.
  if (status == 401) r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"korvel-central\"");
  return r;
}

// Later initializers read the member options_, not the parameter, which has been moved from by
// then. This works because options_ is declared before framing_ and otp_challenge_ttl_ in the
// class; members are initialized in declaration order.
Central::Central(CentralOptions options, std::unique_ptr<TokenAuthority> tokens)
    : options_(std::move(options)),
      tokens_(std::move(tokens)),
      framing_(options_.framing),
      otp_challenge_ttl_(options_.otp_challenge_ttl) {}

// The pointer is not owned. Publish and PublishJob copy it under the lock and call it afterwards,
// so setting null does not wait for a call already under way; the publisher must outlive such
// calls.
void Central::SetPublisher(Publisher* publisher) {
  std::lock_guard lock(mutex_);
  publisher_ = publisher;
}

void Central::SetBrokerControl(BrokerControl* control) {
  std::lock_guard lock(mutex_);
  broker_control_ = control;
}

// Only sets the flag that AuthorizeConnect reads; connections already registered are not closed by
// it.
void Central::SetBrokerAvailable(bool available) {
  std::lock_guard lock(mutex_);
  broker_available_ = available;
}

// Wall-clock time in whole seconds since the epoch, the unit used for the token times it is
// compared with.
int64_t Central::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Central::NewSubject(std::string_view name) { return std::string(name) + "-" + RandomHex(4); }

// Signing alone does not make a token usable at the broker: AuthorizeConnect refuses a token id it
// has no record of, so the caller must follow up with RecordLocked.
Result<Central::Issued> Central::Sign(const std::string& subject, std::vector<std::string> roles,
                                      const std::string& origin, const std::string& app,
                                      std::vector<std::string> korvels, const std::string& email) const {
  TokenClaims c;
  c.subject = subject;
  c.roles = std::move(roles);
  c.app = app;
  c.korvels = std::move(korvels);
  c.email = email;
  c.issuer = origin;
  c.audience = {"korvel"};
  c.issued_at = Now();
  c.not_before = c.issued_at;
  // With the default lifetime of 3600 seconds, a token issued at 1000 expires at 4600.
  c.expires_at = c.issued_at + options_.token_ttl.count();
  c.token_id = NewUuid();
  auto token = tokens_->Issue(c);
  if (!token) return std::unexpected(token.error());
  return Issued{std::move(*token), std::move(c)};
}

// Keyed by token id, which is what AuthorizeConnect looks up.
void Central::RecordLocked(const Issued& issued) {
  token_records_[issued.claims.token_id] =
      TokenRecord{issued.claims.subject, issued.claims.roles, issued.claims.expires_at};
}

// Empty texts, empty lists and zero times are left out rather than written as blanks. token_string
// is the usable token itself, so passing an Issued with an empty token describes the identity
// without handing out its credential.
OJson Central::IdentityJson(const Issued& issued) const {
  const TokenClaims& c = issued.claims;
  OJson j;
  j["subject"] = c.subject;
  j["roles"] = c.roles;
  if (!c.email.empty()) j["email"] = c.email;
  j["audience"] = c.audience;
  j["issuer"] = c.issuer;
  if (c.issued_at != 0) j["issued_at"] = Rfc3339Seconds(c.issued_at);
  if (c.not_before != 0) j["not_before"] = Rfc3339Seconds(c.not_before);
  if (c.expires_at != 0) j["expires_at"] = Rfc3339Seconds(c.expires_at);
  if (!c.app.empty()) j["app"] = c.app;
  if (!c.korvels.empty()) j["korvels"] = c.korvels;
  if (!c.token_id.empty()) j["token_id"] = c.token_id;
  if (!issued.token.empty()) j["token_string"] = issued.token;
  return j;
}

Result<std::string> Central::BootstrapAdmin(std::string_view name, std::string_view email) {
  auto issued = Sign(NewSubject(name), {"admin"}, options_.default_origin, {}, {}, std::string(email));
  if (!issued) return std::unexpected(issued.error());
  // Taken only after signing, so the slow part does not block others. The token record and the
  // identity are then stored under one lock and become visible together.
  std::lock_guard lock(mutex_);
  RecordLocked(*issued);
  identities_[issued->claims.subject] =
      IdentityRecord{"admin", std::string(name), std::string(email), issued->token, issued->claims};
  return issued->token;
}

// Checks run from the switches of the test controls, through the token itself, to what Central has
// on record about it. The mutex is released in between so that verification does not hold up other
// callers.
ConnectDecision Central::AuthorizeConnect(const std::optional<std::string_view>& username,
                                          const std::optional<std::string_view>& password, std::string_view client_id,
                                          const std::optional<std::string_view>& will_topic) {
  ConnectDecision d;
  auto refuse = [&](uint8_t code, std::string reason) {
    d.reason_code = code;
    d.reason_string = std::move(reason);
    return d;
  };
  {
    std::lock_guard lock(mutex_);
    // Tested before the connect fault, so connections refused during a broker restart do not use
    // up the fault's count.
    if (!broker_available_) return refuse(mqtt::reason::kServerUnavailable, "broker unavailable");
    // A forced answer ignores the credentials, so it applies to valid and invalid clients alike.
    if (connect_fault_) {
      ConnectDecision forced;
      forced.reason_code = connect_fault_->reason_code;
      forced.reason_string = connect_fault_->reason_string;
      // With remaining at 2, the first connect lowers it to 1, the second to 0 and removes the
      // fault, and the third is judged normally. A count that starts at 0 or below is not lowered,
      // so the fault stays. The answer was copied above because reset destroys its source.
      if (connect_fault_->remaining > 0 && --connect_fault_->remaining == 0) connect_fault_.reset();
      return forced;
    }
  }
  if (!username || !password)
    return refuse(mqtt::reason::kBadUserNameOrPassword, "user name and password are required");
  // Both fields must carry the same token, so verifying one of them below is enough.
  if (*username != *password) return refuse(mqtt::reason::kBadUserNameOrPassword, "user name and password differ");
  VerifiedToken v = tokens_->Verify(*username, Now());
  if (!v.ok()) return refuse(mqtt::reason::kBadUserNameOrPassword, v.reason);
  const TokenClaims& c = v.claims;
  // Revocation is looked up after verification, so a token revoked while it was being verified is
  // still refused. This lock is held until the method returns.
  std::lock_guard lock(mutex_);
  if (revoked_.contains(c.token_id)) return refuse(mqtt::reason::kNotAuthorized, "token has been revoked");
  if (!token_records_.contains(c.token_id))
    return refuse(mqtt::reason::kNotAuthorized, "token was not issued by this Central");
  // A token with both roles is treated as a controller.
  if (c.HasRole("controller")) {
    // The app becomes one segment of the controller's topics, so an empty app or one containing
    // '/' cannot be accepted.
    if (CheckIdentifier(c.app).has_value() == false)
      return refuse(mqtt::reason::kNotAuthorized, "controller token without app");
    d.identity = BrokerIdentity{c.subject, "controller", c.app, c.token_id};
  } else if (c.HasRole("korvel")) {
    // The token's own validity is not enough for an agent: once its identity is gone from
    // identities_, its unexpired tokens are refused too.
    auto it = identities_.find(c.subject);
    if (it == identities_.end() || it->second.kind != "korvel") {
      return refuse(mqtt::reason::kNotAuthorized, "korvel identity is not registered");
    }
    d.identity = BrokerIdentity{c.subject, "korvel", "", c.token_id};
  } else {
    return refuse(mqtt::reason::kNotAuthorized, "identity may not use the broker");
  }
  // The broker publishes a will on the client's behalf, so its topic needs the same permission as
  // an ordinary publication. mutex_ is held here, so MayPublish must not lock it. The identity is
  // already filled in on this refusal; callers have to go by reason_code.
  if (will_topic && !MayPublish(d.identity, *will_topic)) {
    return refuse(mqtt::reason::kNotAuthorized, "will topic is not permitted");
  }
  (void)client_id;
  return d;
}

// Filters must equal the topics Central publishes to, so "job/kvl/#" is refused even though it
// would cover the agent's own topic. The texts here have to stay in step with those built in
// PublishJob, OnAgentJobSignal and OnDeviceSignal.
bool Central::MaySubscribe(const BrokerIdentity& id, std::string_view filter) const {
  if (id.role == "korvel") return IsConcat(filter, {"job/kvl/", id.subject});
  if (id.role == "controller") {
    return IsConcat(filter, {"job/ctr/", id.app, "/", id.subject}) || IsConcat(filter, {"dvc/kvl/", id.subject});
  }
  return false;
}

// OnMessage takes the sender from the topic alone. Requiring the connection's own subject (and
// app) in the topic is what ties that sender to the token used to connect.
bool Central::MayPublish(const BrokerIdentity& id, std::string_view topic) const {
  if (id.role == "korvel") {
    return IsConcat(topic, {"sig/kvl/job/", id.subject}) || IsConcat(topic, {"sig/kvl/con/", id.subject}) ||
           IsConcat(topic, {"sig/kvl/dvc/", id.subject});
  }
  if (id.role == "controller") {
    return IsConcat(topic, {"sig/ctr/job/", id.app, "/", id.subject}) ||
           IsConcat(topic, {"sig/ctr/con/", id.app, "/", id.subject});
  }
  return false;
}

uint64_t Central::RegisterConnection(const BrokerIdentity& identity, std::string client_id, Disconnector disconnector) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused, so a late UnregisterConnection cannot remove a newer
  // connection.
  uint64_t id = ++next_connection_;
  connections_[id] = Connection{identity, std::move(client_id), std::move(disconnector)};
  return id;
}

void Central::UnregisterConnection(uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an id that is already gone does nothing.
  connections_.erase(id);
}

// Must be called without mutex_ held, as it locks it to copy the pointer. The publisher is then
// called unlocked, so a slow link does not stall the rest. A failed publication is logged, not
// queued or retried.
void Central::Publish(std::string topic, std::string payload, uint8_t qos, bool retain) {
  Publisher* publisher;
  {
    std::lock_guard lock(mutex_);
    publisher = publisher_;
  }
  if (publisher == nullptr || !publisher->Publish(topic, payload, qos, retain)) {
    events_.Append("error", OJson{{"detail", "broker link is down; publication dropped"}, {"topic", topic}});
  }
}

// Needs a job with a text member "korvel", which selects the agent's topic. Unlike Publish, it
// logs a "job" event on success as well, with the outcome in "published", and returns that
// outcome. Locks mutex_, so the caller must not hold it.
bool Central::PublishJob(const OJson& job) {
  Publisher* publisher;
  {
    std::lock_guard lock(mutex_);
    publisher = publisher_;
  }
  std::string topic = "job/kvl/" + job["korvel"].get<std::string>();
  // QoS 1 asks for delivery at least once. The message is not retained, so a later new
  // subscription is not handed an old job.
  bool ok = publisher != nullptr && publisher->Publish(topic, job.dump(), 1, false);
  events_.Append("job", OJson{{"topic", topic}, {"published", ok}, {"job", job}});
  return ok;
}

void Central::OnMessage(std::string_view topic, std::string_view payload) {
  std::vector<std::string> parts = SplitTopic(topic);
  std::string t(topic);
  // The segment count is exact: "sig/kvl/job/a-1" has four parts and goes to the agent handler
  // with subject "a-1", while "sig/kvl/job/a-1/x" matches nothing and is logged as refused at the
  // end.
  if (parts.size() == 4 && parts[0] == "sig" && parts[1] == "kvl") {
    if (parts[2] == "job") return OnAgentJobSignal(parts[3], t, payload);
    if (parts[2] == "dvc") return OnDeviceSignal(parts[3], t, payload);
    if (parts[2] == "con") return OnAnnouncement(t, parts[3], payload);
  }
  if (parts.size() == 5 && parts[0] == "sig" && parts[1] == "ctr") {
    // Controller topics carry the app before the subject, hence five parts.
    if (parts[2] == "job") return OnControllerJobSignal(parts[3], parts[4], t, payload);
    if (parts[2] == "con") return OnAnnouncement(t, parts[4], payload);
  }
  events_.Append("signal", OJson{{"topic", t},
                                 {"payload", PayloadForLog(payload)},
                                 {"accepted", false},
                                 {"error", "topic is not a signal topic"}});
}

// Changes no state: the announcement is only checked and logged.
void Central::OnAnnouncement(const std::string& topic, const std::string& subject, std::string_view payload) {
  OJson event = SignalEvent(topic, subject, payload);
  auto body = SignalObject(payload, {"status"});
  std::string error;
  // The conditions are ordered so that the text is read only once the member is known to exist and
  // be a string; reading another type as a string would throw.
  if (!body) {
    error = body.error().Text();
  } else if (auto status = body->find("status");
             status == body->end() || !status->is_string() ||
             (status->get<std::string>() != "connected" && status->get<std::string>() != "disconnecting")) {
    error = "status must be \"connected\" or \"disconnecting\"";
  }
  SetVerdict(event, error);
  events_.Append("signal", std::move(event));
}

// Applies an agent's report to its job and passes the changed record to the controller that owns
// the job. A cancelled job shows the effect of the transition rule: after the controller's request
// the status is "cancel", so a late "completed" from the agent is refused and only "canceled" is
// taken.
void Central::OnAgentJobSignal(const std::string& subject, const std::string& topic, std::string_view payload) {
  OJson event = SignalEvent(topic, subject, payload);
  std::string error;
  std::optional<OJson> forward;
  std::string forward_topic;
  auto signal = ReadStatusSignal(payload, "id");
  if (!signal) {
    error = signal.error().Text();
  } else {
    const auto& id = signal->key;
    const auto& status = signal->status;
    const auto& text = signal->text;
    if (!id || IsBlank(*id)) {
      error = "empty job id";
    } else if (!status || !OneOf(kHandlerStatuses, *status)) {
      error = fmt::format("unknown handler status: {}", status.value_or(""));
    } else {
      std::lock_guard lock(mutex_);
      auto job = jobs_.find(*id);
      if (job == jobs_.end()) {
        error = fmt::format("job {} is unknown", *id);
      } else if (job->second.job["korvel"] != subject) {
        error = fmt::format("job {} does not belong to {}", *id, subject);
      } else {
        OJson& j = job->second.job;
        std::string current = j["status"].get<std::string>();
        std::string current_text = j.contains("status_text") ? j["status_text"].get<std::string>() : "";
        std::string new_text = text.value_or("");
        // QoS 1 may deliver the same signal twice. An exact repeat is accepted with "changed"
        // false and is not forwarded, so the controller sees the change once. A missing text
        // counts as equal to an empty one.
        if (current == *status && current_text == new_text) {
          event["changed"] = false;
        } else if (current == *status || CanTransitionTo(current, *status)) {
          // Also reached when only the text differs, such as "processing" with new progress text,
          // which the transition table by itself would not allow.
          j["status"] = *status;
          // A report without text clears the previous one, so an old message does not stay
          // attached to a new status.
          if (new_text.empty()) {
            j.erase("status_text");
          } else {
            j["status_text"] = new_text;
          }
          j["modified_at"] = NowRfc3339();
          // Keep the member order of a job record: status_text follows status.
          OJson ordered;
          // Only the members named here survive the rebuild. A new member of the job record must
          // be added to this list, or it is lost at the first status change an agent reports.
          for (const char* key : {"id", "name", "app", "controller", "status", "status_text", "type", "device",
                                  "language_tag", "korvel", "created_at", "modified_at"}) {
            if (j.contains(key)) ordered[key] = j[key];
          }
          j = ordered;
          event["changed"] = true;
          // A copy, because the record may change as soon as the lock is released.
          forward = j;
          forward_topic = "job/ctr/" + j["app"].get<std::string>() + "/" + j["controller"].get<std::string>();
        } else {
          error = fmt::format("the status change from {} to {} is not allowed", current, *status);
        }
      }
    }
  }
  SetVerdict(event, error);
  if (forward) event["forwarded_to"] = forward_topic;
  // Logged before publishing, so an error event about a dropped publication comes after the signal
  // that caused it.
  events_.Append("signal", std::move(event));
  if (forward) Publish(forward_topic, forward->dump(), 1, false);
}

// Keeps the latest state of each device per agent and sends it to the controllers whose grants
// cover that agent. Repeats are not filtered: an identical report is stored and forwarded again.
void Central::OnDeviceSignal(const std::string& subject, const std::string& topic, std::string_view payload) {
  OJson event = SignalEvent(topic, subject, payload);
  std::string error;
  std::vector<std::string> targets;
  OJson forward;
  auto signal = ReadStatusSignal(payload, "device");
  if (!signal) {
    error = signal.error().Text();
  } else {
    const auto& device = signal->key;
    const auto& status = signal->status;
    const auto& text = signal->text;
    if (!device || IsBlank(*device)) {
      error = "invalid device name";
    } else if (!status || !OneOf(kDeviceStatuses, *status)) {
      error = fmt::format("unknown device status: {}", status.value_or(""));
    } else {
      forward["device"] = *device;
      forward["status"] = *status;
      if (text && !text->empty()) forward["status_text"] = *text;
      forward["korvel"] = subject;
      int64_t now = Now();
      std::lock_guard lock(mutex_);
      // Replaces the whole entry, so a status_text from an earlier report does not linger.
      devices_[subject][*device] = forward;
      for (const auto& [controller, grants] : controllers_) {
        for (const auto& [jti, grant] : grants) {
          // A grant counts only while it expires later than now; one expiring in this very second
          // is already out. Revocation goes by the token id under which the grant is stored.
          if (grant.expires_at > now && !revoked_.contains(jti) &&
              std::find(grant.korvels.begin(), grant.korvels.end(), subject) != grant.korvels.end()) {
            targets.push_back("dvc/kvl/" + controller);
            // One valid grant is enough: a controller holding two tokens for this agent still gets
            // a single message.
            break;
          }
        }
      }
    }
  }
  SetVerdict(event, error);
  // A list here, since several controllers may be addressed; for a job signal the member is a
  // single text.
  if (!targets.empty()) event["forwarded_to"] = targets;
  events_.Append("signal", std::move(event));
  for (auto& target : targets) Publish(target, forward.dump(), 1, false);
}

void Central::OnControllerJobSignal(const std::string& app, const std::string& subject, const std::string& topic,
                                    std::string_view payload) {
  // A controller may ask to cancel or delete one of its own jobs.
  OJson event{{"topic", topic}, {"subject", subject}, {"app", app}, {"payload", PayloadForLog(payload)}};
  std::string error;
  std::optional<OJson> forward;
  auto body = SignalObject(payload, {"id", "status", "status_text"});
  if (!body) {
    error = body.error().Text();
  } else {
    auto id = TextMember(*body, "id");
    auto status = TextMember(*body, "status");
    // Two levels are tested: a member of the wrong type makes the Result fail, and an absent one
    // leaves the optional inside it empty.
    if (!id || !status || !*id || !*status) {
      error = "id and status are required texts";
    } else if (**status != "cancel" && **status != "delete") {
      error = fmt::format("a controller may only request cancel or delete, not {}", **status);
    } else {
      std::lock_guard lock(mutex_);
      auto job = jobs_.find(**id);
      // An unknown job and another controller's job get the same answer, so a controller cannot
      // tell whether a foreign id exists.
      if (job == jobs_.end() || job->second.job["app"] != app || job->second.job["controller"] != subject) {
        error = fmt::format("job {} is not a job of this controller", **id);
      } else if (!CanTransitionTo(job->second.job["status"].get<std::string>(), **status)) {
        error = fmt::format("the status change from {} to {} is not allowed",
                            job->second.job["status"].get<std::string>(), **status);
      } else {
        // The request itself becomes the status until the agent answers. A second "cancel" is then
        // refused, and so is "delete" until the agent has reported "canceled".
        job->second.job["status"] = **status;
        job->second.job["modified_at"] = NowRfc3339();
        forward = job->second.job;
      }
    }
  }
  SetVerdict(event, error);
  events_.Append("signal", std::move(event));
  // The whole updated record goes to the agent's job topic. The new status is already stored, so
  // it stays even if the link is down and the job event says "published" false.
  if (forward) PublishJob(*forward);
}

HttpResponse Central::EventsResponse(uint64_t since, std::string_view kind) const {
  HttpResponse r;
  // Reads only the event log and does not take mutex_.
  r.body = events_.Since(since, kind).dump();
  return r;
}

}  // namespace korvel::central_sim
