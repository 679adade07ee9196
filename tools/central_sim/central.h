// The state and rules of the Central test double: registered identities and
// the tokens issued to them, revocations, one-time-password challenges,
// jobs with their payloads, device states, the broker's connect and topic
// decisions, the fault switches of the test controls, and the HTTP API
// (Handle, in api.cpp). Network-free: the server feeds it requests, the
// WebSocket front asks it about CONNECT/SUBSCRIBE/PUBLISH, and the broker
// link hands it what arrives on the signal topics.
// Thread-safe: one mutex guards the state; callbacks (publisher,
// disconnectors) are called outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "central_sim/events.h"
#include "central_sim/framing.h"
#include "central_sim/token.h"
#include "core/error.h"

namespace korvel::central_sim {

using OJson = nlohmann::ordered_json;

struct CentralOptions {
  std::chrono::seconds token_ttl{3600};
  std::string otp_code;  // empty: no one-time passwords
  std::chrono::milliseconds otp_challenge_ttl{std::chrono::minutes(5)};
  std::string default_origin;   // scheme://host:port Central listens on
  std::string scheme = "http";  // "http" or "https"
  FramingSettings framing;      // how the WebSocket front frames downstream data
};

struct HttpRequest {
  std::string method;
  std::string target;         // path and query as received
  std::string host;           // Host header
  std::string authorization;  // Authorization header
  std::string content_type;   // Content-Type header
  bool has_body = false;      // Content-Length or chunked body present
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // answer only after this time
  // Set for a long poll of the event log: answer with EventsResponse once an
  // event after `wait_since` exists or `wait_for` has passed.
  std::optional<uint64_t> wait_since;
  std::string wait_kind;
  std::chrono::milliseconds wait_for{0};
};

// Who is behind a broker connection.
struct BrokerIdentity {
  std::string subject;
  std::string role;  // "korvel" or "controller"
  std::string app;   // controllers only
  std::string token_id;
};

struct ConnectDecision {
  uint8_t reason_code = 0;  // 0: go ahead to the broker
  std::string reason_string;
  BrokerIdentity identity;
};

// Where Central's own publications go (the broker link).
class Publisher {
 public:
  virtual ~Publisher() = default;
  // False when the broker link is not up.
  virtual bool Publish(std::string topic, std::string payload, uint8_t qos, bool retain) = 0;
};

// The private broker's life, for the /test/broker controls. Implemented by
// the double's broker supervisor; called on server threads.
class BrokerControl {
 public:
  virtual ~BrokerControl() = default;
  // Kills the broker (SIGKILL) and starts it again on the same port with
  // the same accounts after `pause`; Central's own link reconnects. Answers
  // at once with State() plus "since", the sequence number of the "down"
  // event (the "up" or "failed" event follows it). kConflict while a
  // restart is under way.
  virtual Result<OJson> Restart(std::chrono::milliseconds pause) = 0;
  // {"state": "up"|"down"|"starting"|"linking"|"failed", "port", "pid",
  // "restarts"}.
  virtual OJson State() const = 0;
};

class Central {
 public:
  // The identities administrators manage under /api/auth/admins and
  // /api/auth/apps: same endpoints, their own kind (also the token role).
  struct ManagedKind {
    const char* kind;
    const char* not_found;  // detail of the 404 answer
    bool with_email;        // created with a required "email" member
  };

  Central(CentralOptions options, std::unique_ptr<TokenAuthority> tokens);

  void SetPublisher(Publisher* publisher);
  void SetBrokerControl(BrokerControl* control);
  // While false (a broker restart), connections are refused with 0x88
  // "broker unavailable" before they reach the broker, so that no agent
  // publishes before Central's own link listens again.
  void SetBrokerAvailable(bool available);
  EventLog& Events() { return events_; }
  // The WebSocket front's framing of downstream data (POST /test/framing).
  FramingControl& Framing() { return framing_; }
  const TokenAuthority& Tokens() const { return *tokens_; }

  // Registers the first administrator and returns its token.
  Result<std::string> BootstrapAdmin(std::string_view name, std::string_view email);

  // HTTP API and test controls.
  HttpResponse Handle(const HttpRequest& request);
  HttpResponse EventsResponse(uint64_t since, std::string_view kind) const;

  // Broker front.
  ConnectDecision AuthorizeConnect(const std::optional<std::string_view>& username,
                                   const std::optional<std::string_view>& password, std::string_view client_id,
                                   const std::optional<std::string_view>& will_topic);
  bool MaySubscribe(const BrokerIdentity& identity, std::string_view filter) const;
  bool MayPublish(const BrokerIdentity& identity, std::string_view topic) const;
  // Disconnector: sends DISCONNECT with the code and reason string, then closes.
  using Disconnector = std::function<void(uint8_t reason_code, std::string reason_string)>;
  uint64_t RegisterConnection(const BrokerIdentity& identity, std::string client_id, Disconnector disconnector);
  void UnregisterConnection(uint64_t id);
  void RecordEvent(std::string kind, OJson data) { events_.Append(std::move(kind), std::move(data)); }

  // Broker link: a message on a signal topic.
  void OnMessage(std::string_view topic, std::string_view payload);

 private:
  struct IdentityRecord {
    std::string kind;  // "korvel", "admin" or "app"
    std::string name;
    std::string email;
    std::string token;  // the latest token issued for it
    TokenClaims claims;
  };
  struct TokenRecord {
    std::string subject;
    std::vector<std::string> roles;
    int64_t expires_at = 0;
  };
  struct ControllerGrant {
    std::string app;
    std::vector<std::string> korvels;
    int64_t expires_at = 0;
  };
  struct PayloadRecord {
    std::string content;
    std::string content_type;
    std::string file_name;
  };
  struct JobRecord {
    OJson job;
    std::optional<PayloadRecord> payload;
  };
  struct OtpState {
    std::optional<std::chrono::steady_clock::time_point> challenge_at;
    bool granted = false;  // one guarded operation may pass
  };
  struct PayloadFault {
    std::chrono::milliseconds delay{0};
    int status = 0;
    int remaining = 0;  // <= 0: every request
  };
  struct ConnectFault {
    uint8_t reason_code = 0;
    std::string reason_string;
    int remaining = 0;
  };
  struct JwksFault {
    int status = 0;
    std::string body;
  };
  struct Connection {
    BrokerIdentity identity;
    std::string client_id;
    Disconnector disconnector;
  };
  struct Caller {
    TokenClaims claims;
    std::string token;
  };
  // Identities and tokens. Sign needs no lock (signing is the slow part);
  // RecordLocked stores the token's record and expects mutex_ held.
  struct Issued {
    std::string token;
    TokenClaims claims;
  };
  Result<Issued> Sign(const std::string& subject, std::vector<std::string> roles, const std::string& origin,
                      const std::string& app = {}, std::vector<std::string> korvels = {},
                      const std::string& email = {}) const;
  void RecordLocked(const Issued& issued);
  // A new subject: the name, "-" and eight random hex digits.
  static std::string NewSubject(std::string_view name);
  OJson IdentityJson(const Issued& issued) const;
  // The verified caller, or the problem response to send.
  std::variant<Caller, HttpResponse> Authenticate(const HttpRequest& request);
  std::optional<HttpResponse> OtpGuardLocked(const TokenClaims& admin, const std::string& instance);
  std::string Origin(const HttpRequest& request) const;

  HttpResponse Route(const HttpRequest& request, const std::string& path, const std::vector<std::string>& segments,
                     const std::map<std::string, std::string>& query);
  HttpResponse HandleKorvels(const HttpRequest& request, const std::vector<std::string>& seg);
  HttpResponse HandleManaged(const HttpRequest& request, const std::vector<std::string>& seg,
                             const ManagedKind& managed);
  HttpResponse CreateManaged(const HttpRequest& request, const ManagedKind& managed, const std::string& path);
  // Records a new token of `subject` and answers with it; `replace` also
  // makes it the identity's current token (a refresh, not a presentation).
  HttpResponse StoreReissued(const std::string& subject, const Issued& issued, bool replace, std::string_view not_found,
                             const std::string& path);
  // GET answers the identity, DELETE also removes it. An empty `kind`
  // accepts an identity of any kind.
  HttpResponse ReadOrRemove(const HttpRequest& request, const std::string& subject, std::string_view kind,
                            std::string_view not_found, const std::string& path);
  HttpResponse HandleTokenExchange(const HttpRequest& request);
  HttpResponse HandleOtp(const HttpRequest& request);
  HttpResponse HandleJobs(const HttpRequest& request, const std::vector<std::string>& seg);
  HttpResponse HandleTest(const HttpRequest& request, const std::vector<std::string>& seg,
                          const std::map<std::string, std::string>& query);
  HttpResponse TestMintToken(const HttpRequest& request, const OJson& body);
  HttpResponse TestCreateJob(const OJson& body);
  HttpResponse TestFaults(const HttpRequest& request);
  HttpResponse TestFraming(const HttpRequest& request);
  HttpResponse TestBroker(const HttpRequest& request, const std::string& action);

  // Jobs (api.cpp).
  Result<OJson> CreateJobLocked(const OJson& fields, std::optional<PayloadRecord> payload);
  bool PublishJob(const OJson& job);

  // Signals (central.cpp).
  void OnAgentJobSignal(const std::string& subject, const std::string& topic, std::string_view payload);
  void OnDeviceSignal(const std::string& subject, const std::string& topic, std::string_view payload);
  void OnControllerJobSignal(const std::string& app, const std::string& subject, const std::string& topic,
                             std::string_view payload);
  void OnAnnouncement(const std::string& topic, const std::string& subject, std::string_view payload);
  void Publish(std::string topic, std::string payload, uint8_t qos, bool retain);

  int64_t Now() const;

  CentralOptions options_;
  std::unique_ptr<TokenAuthority> tokens_;
  EventLog events_;
  FramingControl framing_;
  Publisher* publisher_ = nullptr;
  BrokerControl* broker_control_ = nullptr;
  bool broker_available_ = true;

  mutable std::mutex mutex_;
  std::map<std::string, IdentityRecord> identities_;
  std::map<std::string, TokenRecord> token_records_;
  std::set<std::string> revoked_;
  std::map<std::string, std::map<std::string, ControllerGrant>> controllers_;  // subject -> jti -> grant
  std::map<std::string, JobRecord> jobs_;
  std::vector<std::string> job_order_;
  std::map<std::string, std::map<std::string, OJson>> devices_;  // agent -> device -> state
  std::map<std::string, OtpState> otp_;
  std::chrono::milliseconds otp_challenge_ttl_;
  std::optional<JwksFault> jwks_fault_;
  std::optional<PayloadFault> payload_fault_;
  // Answers job posts (POST /api/jobs) with its status; no delay.
  std::optional<PayloadFault> jobs_fault_;
  std::optional<ConnectFault> connect_fault_;
  uint64_t next_connection_ = 0;
  std::map<uint64_t, Connection> connections_;
};

// The identifier rule for names that become one topic or path segment.
Result<> CheckIdentifier(std::string_view name);

// A problem-details response ("application/problem+json", type urn:korvel:<code>).
HttpResponse Problem(int status, std::string_view code, std::string_view detail, std::string_view instance);

}  // namespace korvel::central_sim
