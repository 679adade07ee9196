/*
 * Takes the agent from boot to an orderly stop in one straight run of stages, and the first fatal
 * error ends it. Boot and the instance lock come first, then the shutdown observer, the
 * repository, the messaging client with its bus, the worker and last the connection. Parts that
 * need closing register an action with one scope guard, so an early return undoes just what was
 * set up, newest first. Once connected and renewed, the main thread only waits for the observer,
 * which also cancels the context given to a pending connection or renewal.
 */
#include "cli/run_command.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/boot.h"
#include "cli/agent_credentials.h"
#include "cli/help.h"
#include "cli/options.h"
#include "core/colour.h"
#include "core/sd_notify.h"
#include "identity/request_context.h"
#include "jobs/agent_worker.h"
#include "jobs/held_signal_store.h"
#include "jobs/job_repository.h"
#include "jobs/resolvers.h"
#include "logging/logger.h"
#include "messaging/announcements.h"
#include "messaging/messaging_client.h"
#include "messaging/publishers.h"
#include "messaging/subscribers.h"
#include "support/shutdown.h"
#include "util/cli_text.h"
#include "util/instance_lock.h"

namespace korvel::cli {
namespace {

// Actions run in the reverse order of their registration when the scope
// ends, whatever the outcome.
class OnExit {
 public:
  OnExit() = default;
  // A copy would run the same actions a second time, so copying is ruled out.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  // An action must not throw: destructors are noexcept by default, so an exception leaving here
  // would end the process. Objects captured by the actions live at least until the loop is done.
  ~OnExit() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

// A context that stops when the observer reports a stop; the watching
// thread is owned here and joined on destruction.
class StopContext {
 public:
  // The thread takes its own copy of the cancel handle but only a reference to the observer, which
  // must therefore outlive this object.
  explicit StopContext(shutdown::Observer& observer, const Context& parent)
      : cancellable_(parent.WithCancel()), watcher_([&observer, cancel = cancellable_.cancel](std::stop_token stop) {
          // The stop token lets destruction end the wait before the join. Only a reported stop
          // cancels the context.
          if (observer.Wait(stop)) cancel.Cancel();
        }) {}
  const Context& Get() const { return cancellable_.context; }

 private:
  // Must stay declared before the watcher: it is then ready when the thread copies from it, and
  // destroyed only after the join.
  CancellableContext cancellable_;
  std::jthread watcher_;
};

// The agent's broker credentials: its current token, renewed at Central
// when the messaging client asks. A renewal may run on the client's
// threads, so it takes the identity from the thread-safe runtime and leaves
// the main thread's request context alone.
std::shared_ptr<AgentCredentialsProvider> NewAgentCredentials(agent::Agent& agent) {
  // The agent is captured by reference here and in the token source below, so it must outlive the
  // provider and whatever holds it.
  auto renew = [&agent](const Context& ctx) -> Result<> {
    if (!agent.korvel_identity_service) return Fail("korvel identity service is not initialized");
    // The local keeps the identity alive while Refresh works with the bare pointer.
    const auto current = agent.KorvelIdentity();
    auto renewed = agent.korvel_identity_service->Refresh(identity::WithIdentity(ctx, current), current.get());
    if (!renewed) return Fail(renewed.error());
    (void)agent.korvel_runtime.Set(Context(), *renewed);
    agent.logger.Info("Refreshed identity with Korvel Central");
    return Ok();
  };
  // The token source asks the agent for its identity at each call instead of keeping the one from
  // boot, so a renewal needs no new provider.
  return std::make_shared<AgentCredentialsProvider>([&agent] { return agent.KorvelIdentity(); }, std::move(renew));
}

// A failed notification is only logged, since the agent can serve without the service manager
// knowing its state.
void NotifyServiceManager(std::string_view state) {
  if (auto sent = systemd::Notify(state); !sent) {
    logging::Default().Warn("Could not notify the service manager", logging::Err(sent.error()));
  }
}

Result<> RunAgent(Command& command) {
  jobs::TuneAllocatorForService();
  auto booted = agent::BootAgentWithIdentity(ConfigFileOf(command.options));
  if (!booted) return Fail(booted.error());
  agent::Agent& agent = **booted;
  // One agent per configuration: a second one would answer the same jobs.
  auto instance = util::InstanceLock::Acquire(agent.config_store->ConfigDir());
  // The lock is declared before the exit guard and so released after all exit actions: another
  // agent on this directory cannot start while this one is still closing.
  if (!instance) return FailWrap(instance.error(), "cannot start");
  const auto identity = agent.KorvelIdentity();
  if (auto divider =
          util::WriteDivider(&command.Out(), fmt::format("Korvel {}, stop with Ctrl+C", Cyan(identity->subject)));
      !divider) {
    return divider;
  }
  if (auto shown = agent::IndicateMetaData(*agent.config_store, *agent.logger_factory, command.OutWriter()); !shown) {
    return shown;
  }

  // Watching starts now rather than once connected: a service manager that
  // stops the agent while Central is unreachable must not have to kill it.
  auto observer = std::make_unique<shutdown::Observer>(shutdown::kAgentApp);
  OnExit on_exit;
  // Capturing by reference works because the observer is declared before the guard and outlives
  // it. Registered first, this action runs last.
  on_exit.Add([&observer] { observer->Close(); });
  if (auto observing = observer->Observe(); !observing) return FailWrap(observing.error(), "shutdown observer");
  // Declared after the guard, so on return its thread is joined before the guard closes the
  // observer.
  StopContext stopping(*observer, Context());

  const config::KorvelAgentConfig& section = *agent.AgentSection();
  auto repo = jobs::JobRepository::New(
      &agent.app_config->repo, std::make_shared<jobs::URLResolver>(agent.central_api_url_resolver),
      [&agent] { return agent.KorvelIdentity(); }, agent.logger_factory, agent.http_client);
  if (!repo) return FailWrap(repo.error(), "repository could not be initialized");
  std::shared_ptr<jobs::JobRepository> repository = std::move(*repo);
  // The action holds its own shared pointer, because this local is declared after the guard and is
  // gone by the time the action runs. The later actions do the same.
  on_exit.Add([repository] { repository->Close(); });

  auto credentials = NewAgentCredentials(agent);
  auto client = messaging::NewMessagingClient(credentials, section.CentralMessageOrigin() + "/messages",
                                              section.max_reconnect_delay, agent.logger_factory);
  if (!client) return FailWrap(client.error(), "message client could not be initialized");
  std::shared_ptr<messaging::MessagingClient> messages = std::move(*client);
  // The subscriber and both publishers share this one bus.
  auto bus = messages->NewBus();

  auto subscriber = messaging::JobSubscriber::New(bus, agent.logger_factory.get());
  if (!subscriber) return FailWrap(subscriber.error(), "job bus could not be initialized");
  std::shared_ptr<messaging::JobSubscriber> job_subscriber = std::move(*subscriber);
  on_exit.Add([job_subscriber] { job_subscriber->Close(); });
  auto job_publisher = messaging::SigJobPublisher::New(bus, agent.logger_factory.get());
  if (!job_publisher) return FailWrap(job_publisher.error(), "signal job bus could not be initialized");
  std::shared_ptr<messaging::SigJobPublisher> job_status = std::move(*job_publisher);
  on_exit.Add([job_status] { job_status->Close(); });
  auto device_publisher = messaging::SigDvcPublisher::New(bus, agent.logger_factory.get());
  if (!device_publisher) return FailWrap(device_publisher.error(), "device status bus could not be initialized");
  std::shared_ptr<messaging::SigDvcPublisher> device_status = std::move(*device_publisher);
  on_exit.Add([device_status] { device_status->Close(); });

  jobs::WorkerOptions worker_options;
  auto held = jobs::HeldSignalStore::Open(agent.config_store->ConfigDir(),
                                          agent.logger_factory->NewNamedLogger("held_signals"));
  if (held) {
    worker_options.held_signals = std::move(*held);
  } else {
    // The agent still serves; held signals then live only as long as it.
    logging::Default().Error("Held job signals are kept in memory only", logging::Err(held.error()));
  }
  auto worker =
      std::make_shared<jobs::AgentWorker>(agent.config_store->ConfigDir(), job_subscriber, job_status, device_status,
                                          repository, agent.logger_factory, std::move(worker_options));
  // A handler that cannot be registered is logged and skipped, and the agent goes on with the
  // others.
  for (const auto& handler : agent.handlers) {
    if (auto registered = worker->RegisterJobHandler(handler); !registered) {
      logging::Default().Error("Failed to register job handler", logging::Err(registered.error()));
    }
  }
  // The worker starts before the connection is made, so it is already running when the first
  // connect hook reaches it.
  if (auto started = worker->Start(); !started) return FailWrap(started.error(), "worker could not start");
  // Registered only after a successful start, so Stop is not called for a worker that failed to
  // start. It runs before the publishers, subscriber and repository are closed.
  on_exit.Add([worker] { worker->Stop(); });

  auto connected = messaging::NewOnConnectedHandler(std::chrono::milliseconds(0), agent.logger_factory.get());
  if (!connected) return Fail(connected.error());
  auto disconnecting = messaging::NewOnDisconnectingHandler(agent.logger_factory.get());
  if (!disconnecting) return Fail(disconnecting.error());
  // Both hooks are set before Connect so that the first connection is not missed. Each tells the
  // worker first and then runs the messaging module's own handler.
  messages->RegisterOnConnected(
      [worker, hook = std::move(*connected)](messaging::MessageClient& c, std::stop_token stop) {
        worker->OnConnected();
        hook(c, stop);
      });
  messages->RegisterOnDisconnecting(
      [worker, hook = std::move(*disconnecting)](messaging::MessageClient& c, std::stop_token stop) {
        worker->OnDisconnecting();
        hook(c, stop);
      });
  // Registered last, so the client disconnects while the worker and publishers still exist. It
  // stands before Connect so that a failed attempt is cleaned up too.
  on_exit.Add([messages] { messages->Disconnect(); });
  if (auto up = messages->Connect(stopping.Get()); !up) {
    // Told to stop before the first connection: an orderly end.
    if (observer->Done() && up.error().Is(ErrorCondition::kCancelled)) return Ok();
    return up;
  }
  // A renewal must succeed before the agent reports itself ready; a failure here ends the run even
  // though the connection is up.
  if (auto renewed = credentials->Renew(stopping.Get()); !renewed) {
    // Both tests are needed: a cancellation without a requested stop is still an error, and so is
    // another failure that happens during a stop.
    if (observer->Done() && renewed.error().Is(ErrorCondition::kCancelled)) return Ok();
    return renewed;
  }
  // Renewing does not touch this context, so the main thread picks up the runtime's current one
  // here.
  agent.ctx = agent.korvel_runtime.Context();
  // Under a service manager (Type=notify): ready once connected, and the
  // watchdog fed while the worker runs. Outside one these do nothing.
  NotifyServiceManager("READY=1");
  // Stays empty when no watchdog interval is set. Declared last, it is destroyed first on return,
  // before the exit actions run.
  std::optional<systemd::WatchdogPinger> watchdog;
  if (auto interval = systemd::WatchdogInterval()) watchdog.emplace(*interval);
  (void)observer->Wait();
  // Sent before returning, because the actual closing happens in the guard's destructor
  // afterwards.
  NotifyServiceManager("STOPPING=1");
  return Ok();
}

}  // namespace

// The farewell comes after RunAgent has returned, so cleanup is already done, and it follows
// success and failure alike. Its own result is dropped; the caller gets the agent's.
Result<> RunRun(Command& command, const std::vector<std::string>&) {
  Result<> result = RunAgent(command);
  (void)GoodBye(command, result);
  return result;
}

}  // namespace korvel::cli
