// `korvel control`: the agent's credentials exchanged for a controller
// identity, a broker connection as that controller, one job posted through
// Central's REST API, and its progress watched until the job has ended and
// a device is ready, or until Ctrl+C or SIGTERM.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/boot.h"
#include "cli/help.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "core/channel.h"
#include "core/colour.h"
#include "core/file_reader.h"
#include "core/mutex.h"
#include "domain/job_json.h"
#include "domain/text.h"
#include "identity/central_request.h"
#include "messaging/announcements.h"
#include "messaging/messaging_client.h"
#include "messaging/subscribers.h"
#include "support/shutdown.h"
#include "util/cli_text.h"

namespace korvel::cli {
namespace {

using agent::Agent;
using domain::Identity;

// The largest payload file sent; Central's document limit applies to its
// base64 form.
constexpr std::size_t kMaxPayloadFileBytes = std::size_t{128} << 20;

// The controller identity Central issues for the agent's own credentials.
Result<Identity> RequestAccessTokenWithContext(const Agent& agent, const Context& ctx) {
  const auto own = agent.KorvelIdentity();
  if (!own) return Fail(ErrorCondition::kUnauthenticated, "korvel identity is not loaded");
  // The exchange takes two steps: the presentation identity is fetched first, because its token
  // has to accompany the agent's own token in the access request below.
  auto presentation = agent.korvel_identity_service->Presentation(ctx, own->subject);
  if (!presentation) return FailWrap(presentation.error(), "failed to obtain korvel presentation identity");
  // The call can succeed and still deliver nothing, so the inner value is tested separately and
  // reported as not found.
  if (!*presentation) {
    return Fail(Error("failed to obtain korvel presentation identity: Central returned no identity",
                      ErrorCondition::kNotFound));
  }
  auto access =
      agent.app_identity_provider->AccessToken(ctx, own->token_string, own->subject, {(*presentation)->token_string});
  if (!access) return Fail(access.error());
  if (!*access) return Fail(Error("Central returned no controller identity", ErrorCondition::kNotFound));
  return **access;
}

// Refreshes the controller token on the messaging client's demand; always
// asks with the agent's own request context, which carries the identity
// the exchange is authorised with.
class ControllerCredentialsProvider final : public messaging::CredentialsProvider {
 public:
  // The agent is borrowed and must outlive this provider. The identity passed in serves the first
  // Credentials calls, so no request is made until Invalidate has dropped it.
  ControllerCredentialsProvider(const Agent* agent, Identity identity)
      : agent_(agent), identity_(std::move(identity)) {}

  bool CanRefresh() const override { return true; }

  Result<std::optional<messaging::ConnectionCredentials>> Credentials(const Context&) override {
    // The lock is held across the request to Central, so callers arriving meanwhile wait and then
    // share the one new token instead of each fetching their own.
    MutexLock lock(mutex_);
    if (!identity_) {
      auto fresh = RequestAccessTokenWithContext(*agent_, agent_->ctx);
      // On failure identity_ stays empty, and the next call tries again.
      if (!fresh) return FailWrap(fresh.error(), "fetch controller access token");
      identity_ = std::move(*fresh);
    }
    return messaging::ConnectionCredentials{identity_->token_id, identity_->token_string};
  }

  // Only forgets the token; the replacement is fetched by the next Credentials call.
  void Invalidate() override {
    MutexLock lock(mutex_);
    identity_.reset();
  }

 private:
  Mutex mutex_;
  const Agent* agent_;
  // Empty means that the token was invalidated and no new one has been obtained yet.
  std::optional<Identity> identity_ KORVEL_GUARDED_BY(mutex_);
};

// Filled from top to bottom during setup, so after a failure the later members are still null.
// Only a successful setup guarantees both channels.
struct ControllerSession {
  std::shared_ptr<messaging::MessagingClient> message_client;
  std::shared_ptr<messaging::JobSubscriber> job_subscriber;
  std::shared_ptr<messaging::DvcSubscriber> device_subscriber;
  std::shared_ptr<Channel<domain::job::Job>> job_channel;
  std::shared_ptr<Channel<messaging::KorvelDevice>> device_channel;
};

// Builds the session; what was built is handed out through session even
// when a later step fails, so that the caller can take it down.
Result<> SetupControllerSession(const Agent& agent, const Identity& controller, ControllerSession& session) {
  // Requires a loaded agent section; the pointer is dereferenced without a test.
  const config::KorvelAgentConfig& section = *agent.AgentSection();
  auto provider = std::make_shared<ControllerCredentialsProvider>(&agent, controller);
  auto client = messaging::NewMessagingClient(provider, section.CentralMessageOrigin() + "/messages",
                                              section.max_reconnect_delay, agent.logger_factory);
  if (!client) return FailWrap(client.error(), "message client could not be initialized");
  // Stored at once rather than at the end, because the caller's cleanup finds the client only
  // through the session.
  session.message_client = std::move(*client);
  // Both subscribers are created on this one bus and therefore share the client's connection.
  auto bus = session.message_client->NewBus();
  auto jobs = messaging::JobSubscriber::New(bus, agent.logger_factory.get());
  if (!jobs) return FailWrap(jobs.error(), "job bus could not be initialized");
  session.job_subscriber = std::move(*jobs);
  auto job_channel = session.job_subscriber->Subscribe();
  if (!job_channel) return FailWrap(job_channel.error(), "job bus could not be subscribed to");
  session.job_channel = std::move(*job_channel);
  auto devices = messaging::DvcSubscriber::New(bus, agent.logger_factory.get());
  if (!devices) return FailWrap(devices.error(), "device status bus could not be initialized");
  session.device_subscriber = std::move(*devices);
  auto device_channel = session.device_subscriber->Subscribe();
  if (!device_channel) return FailWrap(device_channel.error(), "device status bus could not be subscribed to");
  session.device_channel = std::move(*device_channel);
  auto connected = messaging::NewOnConnectedHandler(std::chrono::milliseconds(0), agent.logger_factory.get());
  if (!connected) return Fail(connected.error());
  auto disconnecting = messaging::NewOnDisconnectingHandler(agent.logger_factory.get());
  if (!disconnecting) return Fail(disconnecting.error());
  session.message_client->RegisterOnConnected(std::move(*connected));
  session.message_client->RegisterOnDisconnecting(std::move(*disconnecting));
  // Connecting comes last, when both subscriptions and both handlers are in place. The caller
  // posts the job only after this returns, so its progress messages find a receiver.
  if (auto up = session.message_client->Connect(); !up) return FailWrap(up.error(), "message client could not connect");
  return Ok();
}

Result<std::string> PostJobAssignment(const Agent& agent, const Identity& controller, const ControlOptions& options) {
  const std::filesystem::path path(options.payload);
  std::error_code ec;
  // The overload with an error code reports failures through ec instead of throwing.
  const auto status = std::filesystem::status(path, ec);
  if (ec) return FailWrap(Error(OsErrorText(ec.value()), ec), "payload file");
  // A missing path can be reported by its type alone with ec left clear, so it is tested
  // separately and given the ENOENT text and code.
  if (status.type() == std::filesystem::file_type::not_found) {
    return Fail(
        Error("payload file: " + OsErrorText(ENOENT), std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (std::filesystem::is_directory(status)) {
    return Failf(ErrorCondition::kInvalidInput, "payload must not be a directory: {}", options.payload);
  }
  // The limit is 134217728 bytes. A file of exactly that size grows by a third to 178956972
  // characters in base64.
  auto content = ReadRegularFile(path, kMaxPayloadFileBytes);
  if (!content) return FailWrap(content.error(), "read payload file");
  // The type is checked before anything is sent, so an unknown type ends here as invalid input and
  // no job is created.
  auto type = domain::job::ParseJobType(options.type);
  if (!type) return Fail(type.error().WithCondition(ErrorCondition::kInvalidInput));

  domain::job::Assignment assignment;
  assignment.name = options.name;
  assignment.type = *type;
  // An omitted --content-type arrives as an empty string and becomes the generic binary type. Only
  // the last part of the path is passed on: /tmp/label.json is sent as label.json.
  assignment.payload = domain::job::Payload{
      std::move(*content), options.content_type.empty() ? "application/octet-stream" : options.content_type,
      path.filename().string()};

  net::HttpRequest request;
  request.method = "POST";
  request.url = agent.AgentSection()->CentralOrigin() + "/api/jobs";
  request.body = domain::job::MarshalAssignment(assignment);
  // The job is posted under the controller's token, not the agent's own.
  if (auto auth = identity::SetBearerAuthorization(&request, controller.token_string); !auth) {
    return FailWrap(auth.error(), "set authorization header");
  }
  request.headers.Set("Content-Type", "application/json");
  auto response = agent.http_client->Do(Context(), request);
  if (!response) return FailWrap(response.error(), "post job failed");
  // A response of any status counts as success for Do, so refusals by Central are sorted out here.
  // The body goes into the message because it may hold the reason.
  if (!response->IsSuccess()) {
    return Failf(net::ConditionForStatus(response->status_code), "job post failed: {}: {}", response->Status(),
                 response->body);
  }
  // The body is a member of response and not a local variable, so without the move it would be
  // copied.
  return std::move(response->body);
}

// Watches until a job has reached a final status and a device reported
// "ready" (in either order), or until ctx stops or the job queue closes.
// Any job and any device of the controller count.
void ObserveControllerStatus(const Context& ctx, std::shared_ptr<Channel<domain::job::Job>> jobs,
                             std::shared_ptr<Channel<messaging::KorvelDevice>> devices) {
  // These empty types mark the end of a queue, so that closing travels through the same channel as
  // the jobs and devices and the loop below has a single place to wait.
  struct JobsClosed {};
  struct DevicesClosed {};
  using Event = std::variant<domain::job::Job, messaging::KorvelDevice, JobsClosed, DevicesClosed>;
  // Declared before the two threads, which hold a reference to it: locals are destroyed in reverse
  // order, so both threads are joined before the channel goes away.
  Channel<Event> events;
  std::jthread job_reader([&events, jobs](std::stop_token stop) {
    while (auto job = jobs->Receive(stop)) (void)events.Send(std::move(*job), stop);
    // Receive comes back empty both on a stop request and on a closed queue. The stop flag tells
    // them apart, and the mark is sent only for a queue that closed by itself.
    if (!stop.stop_requested()) (void)events.Send(JobsClosed{});
  });
  std::jthread device_reader([&events, devices](std::stop_token stop) {
    while (auto device = devices->Receive(stop)) (void)events.Send(std::move(*device), stop);
    if (!stop.stop_requested()) (void)events.Send(DevicesClosed{});
  });
  // Each flag remembers one half of the goal. If a final job comes first, final_job_seen is set
  // and the next ready device ends the loop; the other order works the same way. Repeated events
  // of one kind merely set their flag again.
  bool final_job_seen = false;
  bool device_ready_seen = false;
  while (auto event = events.Receive(ctx.StopToken())) {
    // Only the end of the job queue stops the watch. A DevicesClosed event matches neither branch
    // below and the loop goes on.
    if (std::holds_alternative<JobsClosed>(*event)) break;
    if (const auto* job = std::get_if<domain::job::Job>(&*event)) {
      if (!domain::job::IsFinal(job->status)) continue;
      if (device_ready_seen) break;
      final_job_seen = true;
    } else if (const auto* device = std::get_if<messaging::KorvelDevice>(&*event)) {
      if (device->status != domain::device::kReady) continue;
      if (final_job_seen) break;
      device_ready_seen = true;
    }
  }
  events.Close();
  // Both readers are asked to stop before either is joined. The jthread destructors would ask and
  // join them one after the other.
  job_reader.request_stop();
  device_reader.request_stop();
}

Result<> Control(Command& command) {
  const ControlOptions& options = command.Options<ControlOptions>();
  auto booted = agent::BootAgentWithIdentity(options.config_file);
  if (!booted) return Fail(booted.error());
  // The agent stays owned by booted, which is declared first and so outlives the session and the
  // credentials provider that point to it.
  Agent& agent = **booted;
  const auto own = agent.KorvelIdentity();
  if (auto divider =
          util::WriteDivider(&command.Out(), fmt::format("Controller {}, stop with Ctrl+C", Cyan(own->subject)));
      !divider) {
    return divider;
  }
  if (auto shown = agent::IndicateMetaData(*agent.config_store, *agent.logger_factory, command.OutWriter()); !shown) {
    return shown;
  }
  auto controller = RequestAccessTokenWithContext(agent, agent.ctx);
  if (!controller) return Fail(controller.error());
  // Checked before any broker connection is made, so an identity without the controller role ends
  // here with nothing to take down.
  if (!controller->IsController()) {
    std::string roles;
    // Roles may be absent altogether, in which case the message shows empty brackets; the roles a
    // and b appear as [a b].
    if (controller->roles) roles = fmt::format("{}", fmt::join(*controller->roles, " "));
    return Failf(ErrorCondition::kForbidden, "expected controller identity, got roles: [{}]", roles);
  }

  ControllerSession session;
  // Disconnects on every way out from here on, including a setup that failed halfway. Declared
  // after session, it runs while the session's members still exist; the null test covers a client
  // that was never created.
  struct Disconnect {
    ControllerSession& session;
    ~Disconnect() {
      if (session.message_client) session.message_client->Disconnect();
    }
  } disconnect{session};
  if (auto setup = SetupControllerSession(agent, *controller, session); !setup) return setup;
  // Only failure matters here; the response body is dropped. The watch below does not look for
  // this particular job.
  if (auto posted = PostJobAssignment(agent, *controller, options); !posted) return Fail(posted.error());

  shutdown::Observer interrupt("korvel-control");
  if (auto observing = interrupt.Observe(); !observing) return FailWrap(observing.error(), "watch signals");
  // The signal cancels a context derived from the agent's, so it ends the watch without cancelling
  // agent.ctx, which the provider uses for token requests.
  auto stopping = agent.ctx.WithCancel();
  {
    // Waits on a second thread because this one is busy watching. When the watch ends by itself,
    // the stop request releases the wait.
    std::jthread watcher([&interrupt, cancel = stopping.cancel](std::stop_token stop) {
      if (interrupt.Wait(stop)) cancel.Cancel();
    });
    ObserveControllerStatus(stopping.context, session.job_channel, session.device_channel);
    watcher.request_stop();
  }
  // The block above has joined the watcher by now, so nothing is using the observer when it is
  // closed.
  interrupt.Close();
  // Reached after Ctrl+C and after any final job status alike; neither turns the result into an
  // error.
  return Ok();
}

}  // namespace

Result<> RunControl(Command& command, const std::vector<std::string>&) {
  // Control is a function of its own so that its cleanup, including the disconnect, is finished
  // before GoodBye runs, and so that GoodBye runs on each of its return paths. A failure of
  // GoodBye is dropped and does not replace this result.
  Result<> result = Control(command);
  (void)GoodBye(command, result);
  return result;
}

}  // namespace korvel::cli
