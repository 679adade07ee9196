#include "messaging/messaging_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/mutex.h"
#include "domain/text.h"
#include "identity/jwt.h"
#include "identity/jwt_identity_parser.h"
#include "identity/url.h"
#include "messaging/client_bus.h"
#include "messaging/mqtt/client.h"
#include "messaging/topics.h"

namespace korvel::messaging {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kRefreshLead = 60s;
constexpr auto kRebuildTimeout = 5s;
constexpr std::string_view kDuplicateClientId = "duplicate client id";
constexpr std::string_view kConnectionDown = "connection with the MQTT server is currently down";

// One output of the MQTT layer at one level: each line becomes a record
// with the line as message and no attributes.
class MessagingLogger {
 public:
  MessagingLogger(logging::Logger logger, logging::Level level) : logger_(std::move(logger)), level_(level) {}
  void Println(std::string_view line) const { logger_.LogAttrs(level_, logging::Message(line), {}); }

 private:
  logging::Logger logger_;
  logging::Level level_;
};

// Our mqtt::Client's debug and error output.
class ProtocolLog final : public mqtt::Logger {
 public:
  ProtocolLog(MessagingLogger debug, MessagingLogger error) : debug_(std::move(debug)), error_(std::move(error)) {}
  void Debug(std::string_view line) override { debug_.Println(line); }
  void Error(std::string_view line) override { error_.Println(line); }

 private:
  MessagingLogger debug_;
  MessagingLogger error_;
};

RandomSource SystemRandom() {
  auto state = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
  state->second.seed(std::random_device{}());
  return [state](std::uint64_t n) -> std::uint64_t {
    std::lock_guard lock(state->first);
    return std::uniform_int_distribution<std::uint64_t>(0, n)(state->second);
  };
}

std::string CodeText(std::uint8_t code) { return fmt::format("0x{:02X}", code); }

Result<> CheckBrokerURL(std::string_view url) {
  auto parsed = identity::ParseURL(url);
  if (!parsed) return FailWrap(parsed.error().WithCondition(ErrorCondition::kInvalidInput), "broker URL is not valid");
  if ((parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->host.empty()) {
    return Failf(ErrorCondition::kInvalidInput, "broker URL is not valid: {} is not a ws:// or wss:// URL", url);
  }
  return Ok();
}

// Waits until stop is requested or the time has passed; true when it passed.
bool SleepFor(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::chrono::nanoseconds ReconnectBackoff(int attempt, std::chrono::nanoseconds max_delay, const RandomSource& random) {
  const std::chrono::nanoseconds cap = max_delay > 0ns ? max_delay : std::chrono::nanoseconds(1s);
  const int n = std::min(attempt <= 0 ? 0 : attempt - 1, 10);
  std::chrono::nanoseconds base = std::chrono::nanoseconds(1s) * (std::int64_t{1} << n);
  base = std::min(base, cap);
  const std::chrono::nanoseconds jitter = base / 5;
  if (jitter <= 0ns) return base;
  const std::chrono::nanoseconds low = base - jitter;
  const std::chrono::nanoseconds high = std::min(cap, base + jitter);
  if (high - low <= 0ns) return low;
  const auto span = static_cast<std::uint64_t>((high - low).count());
  const std::uint64_t pick = random ? std::min(random(span), span) : span / 2;
  return low + std::chrono::nanoseconds(static_cast<std::int64_t>(pick));
}

StaticCredentialsProvider::StaticCredentialsProvider(std::string client_id, std::string jwt)
    : client_id_(std::move(client_id)), jwt_(std::move(jwt)) {}

Result<std::optional<ConnectionCredentials>> StaticCredentialsProvider::Credentials(const Context& /*ctx*/) {
  if (domain::IsBlank(client_id_)) return Fail(ErrorCondition::kInvalidInput, "clientID must not be blank");
  if (domain::IsBlank(jwt_)) return Fail(ErrorCondition::kInvalidInput, "jwt must not be blank");
  return ConnectionCredentials{client_id_, jwt_};
}

namespace {

// One connection manager: a thread that makes a new mqtt::Client for every
// attempt, waits the back-off between attempts and notices a lost
// connection at once. Stop() sends DISCONNECT and joins the thread; once
// stopped (or retired) it reports nothing more.
class ConnectionManager {
 public:
  struct Callbacks {
    // On the manager thread, once the CONNACK accepted the connection.
    std::function<void(ConnectionManager&, mqtt::Client&, const Context& stop)> on_up;
    // On the manager thread, after an established connection was lost.
    std::function<void(ConnectionManager&, const Error&, bool server_disconnect)> on_down;
    // On the manager thread, after a failed attempt.
    std::function<void(ConnectionManager&, const Error&, const std::optional<mqtt::ConnectRefusal>&)> on_connect_error;
    // On the I/O thread.
    std::function<void(ConnectionManager&, const mqtt::ServerDisconnect&)> on_server_disconnect;
    std::function<void(const mqtt::Message&)> on_message;
    // On the manager thread before every attempt but the first; may wait.
    std::function<void(ConnectionManager&, const std::stop_token&)> before_retry;
    // On the manager thread, when the DISCONNECT of a stopped manager did
    // not end in order (no close from the server within the limit).
    std::function<void(const Error&)> on_disconnect_failure;
  };

  ConnectionManager(std::uint64_t seq, mqtt::ClientOptions options,
                    std::function<std::chrono::nanoseconds(int)> backoff, Callbacks callbacks, MessagingLogger debug,
                    MessagingLogger error)
      : seq_(seq),
        options_(std::move(options)),
        backoff_(std::move(backoff)),
        callbacks_(std::move(callbacks)),
        debug_(std::move(debug)),
        error_(std::move(error)) {}

  ~ConnectionManager() { Stop(); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }

  const std::string& ClientId() const { return options_.client_id; }
  // Managers are numbered in the order they were made.
  std::uint64_t Seq() const { return seq_; }
  bool Retired() const { return retired_.load(); }

  // The connected client, or nullptr while no connection is up.
  std::shared_ptr<mqtt::Client> Current() const {
    MutexLock lock(mutex_);
    return up_ ? current_ : nullptr;
  }
  bool IsUp() const {
    MutexLock lock(mutex_);
    return up_;
  }

  // Until a connection is up and on_up has returned for it (so the client
  // has made its subscriptions there), ctx stops (kCancelled), the deadline
  // passes (kDeadlineExceeded) or the manager is stopped (kCancelled). An
  // overlap swap closes the previous connection only then: up alone would
  // leave a gap in which neither connection is subscribed.
  Result<> WaitUntilReady(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock lock(mutex_);
    auto ready = [&] {
      mutex_.AssertHeld();  // the wait calls its predicate with the lock held
      return ready_ || retired_.load();
    };
    std::stop_token stop = ctx.StopToken();
    if (deadline) {
      cv_.wait_until(lock, stop, *deadline, ready);
    } else {
      cv_.wait(lock, stop, ready);
    }
    if (ready_) return Ok();
    if (retired_.load() || ctx.Stopped())
      return Fail(ErrorCondition::kCancelled, "waiting for the connection cancelled");
    return Fail(ErrorCondition::kDeadlineExceeded, "no connection within the time limit");
  }

  // Ends the manager: a connection that is up gets DISCONNECT (at most the
  // close time-out), an attempt or a back-off ends at once. Idempotent; not
  // from the manager's own thread.
  void Stop() {
    {
      MutexLock lock(mutex_);
      retired_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void Run(std::stop_token stop) {
    int attempt = 0;  // attempts since the last connection came up
    bool wait = false;
    while (!stop.stop_requested()) {
      if (wait) {
        ++attempt;
        auto delay = backoff_(attempt);
        debug_.Println(fmt::format("Connection manager: next attempt ({}) to {} in {} ms", attempt, options_.url,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
        if (!SleepFor(stop, delay)) break;
        callbacks_.before_retry(*this, stop);
        if (stop.stop_requested()) break;
      }
      wait = true;
      RunConnection(stop, attempt);
    }
    MutexLock lock(mutex_);
    up_ = false;
    ready_ = false;
    current_.reset();
    retired_ = true;
    cv_.notify_all();
  }

  // One attempt, and the connection's life if it comes up.
  void RunConnection(const std::stop_token& stop, int& attempt) {
    auto lost = std::make_shared<LossState>();
    mqtt::ClientOptions options = options_;
    options.handlers.on_message = callbacks_.on_message;
    options.handlers.on_server_disconnect = [this, lost](const mqtt::ServerDisconnect& disconnect) {
      {
        MutexLock lock(mutex_);
        lost->server_disconnect = true;
      }
      if (!retired_.load()) callbacks_.on_server_disconnect(*this, disconnect);
    };
    options.handlers.on_connection_lost = [this, lost](const Error& error) {
      {
        MutexLock lock(mutex_);
        lost->error = error;
      }
      cv_.notify_all();
    };
    auto made = mqtt::Client::New(std::move(options));
    if (!made) {
      error_.Println(fmt::format("Connection manager: {}", made.error().Text()));
      callbacks_.on_connect_error(*this, made.error(), std::nullopt);
      return;
    }
    std::shared_ptr<mqtt::Client> client(std::move(*made));
    debug_.Println(fmt::format("Connection manager: connecting to {}", options_.url));
    auto connected = client->Connect(Context(stop));
    if (!connected) {
      if (stop.stop_requested()) return;
      error_.Println(
          fmt::format("Connection manager: attempt to {} failed: {}", options_.url, connected.error().Text()));
      callbacks_.on_connect_error(*this, connected.error(), client->Refusal());
      return;
    }
    {
      MutexLock lock(mutex_);
      current_ = client;
      up_ = true;
    }
    cv_.notify_all();
    attempt = 0;
    if (!retired_.load()) callbacks_.on_up(*this, *client, Context(stop));
    {
      MutexLock lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    std::optional<Error> loss;
    bool server_disconnect = false;
    {
      MutexLock lock(mutex_);
      cv_.wait(lock, stop, [&] { return lost->error.has_value(); });
      up_ = false;
      ready_ = false;
      current_.reset();
      loss = lost->error;
      server_disconnect = lost->server_disconnect;
    }
    if (!loss) {
      debug_.Println(fmt::format("Connection manager: disconnecting from {}", options_.url));
      if (auto closed = client->Disconnect(); !closed) callbacks_.on_disconnect_failure(closed.error());
      return;
    }
    // The connection is gone already: nothing is left to close in order.
    (void)client->Disconnect();
    if (!retired_.load()) callbacks_.on_down(*this, *loss, server_disconnect);
  }

  struct LossState {
    std::optional<Error> error;
    bool server_disconnect = false;
  };

  const std::uint64_t seq_;
  const mqtt::ClientOptions options_;
  const std::function<std::chrono::nanoseconds(int)> backoff_;
  const Callbacks callbacks_;
  const MessagingLogger debug_;
  const MessagingLogger error_;

  mutable Mutex mutex_;
  std::condition_variable_any cv_;
  std::shared_ptr<mqtt::Client> current_ KORVEL_GUARDED_BY(mutex_);
  bool up_ KORVEL_GUARDED_BY(mutex_) = false;
  // up_, and on_up has returned for this connection.
  bool ready_ KORVEL_GUARDED_BY(mutex_) = false;
  std::atomic<bool> retired_{false};
  std::jthread thread_;
};

}  // namespace

class MessagingClient::Impl {
 public:
  Impl(std::shared_ptr<CredentialsProvider> provider, std::string broker_url,
       std::chrono::nanoseconds reconnect_interval, std::shared_ptr<const logging::LoggerFactory> logging,
       MessagingClientOptions options)
      : provider_(std::move(provider)),
        broker_url_(std::move(broker_url)),
        reconnect_interval_(reconnect_interval),
        logging_(std::move(logging)),
        options_(std::move(options)),
        logger_(logging_->NewNamedLogger("message_client")),
        mqtt_logger_(logging_->NewNamedLogger("mqtt")),
        manager_debug_(mqtt_logger_, logging::Level::kDebug),
        manager_error_(mqtt_logger_, logging::Level::kError),
        protocol_log_(std::make_shared<ProtocolLog>(MessagingLogger(mqtt_logger_, logging::Level::kDebug),
                                                    MessagingLogger(mqtt_logger_, logging::Level::kError))),
        life_ctx_(life_.get_token()),
        parser_(identity::NewIdentityParser()) {
    if (!options_.random) options_.random = SystemRandom();
  }

  ~Impl() { Shutdown(); }

  MessagingClient* self = nullptr;

  Result<> LoadInitialCredentials() {
    auto credentials = provider_->Credentials(life_ctx_);
    if (!credentials) return FailWrap(credentials.error(), "could not obtain initial credentials");
    if (!*credentials) return Ok();
    auto parsed = parser_->Parse((*credentials)->jwt);
    if (!parsed) return FailWrap(parsed.error(), "could not parse identity from jwt");
    WriterMutexLock lock(mutex_);
    client_id_ = (*credentials)->client_id;
    jwt_ = (*credentials)->jwt;
    identity_ = std::move(*parsed);
    return Ok();
  }

  std::chrono::nanoseconds Backoff(int attempt) const {
    return ReconnectBackoff(attempt, reconnect_interval_, options_.random);
  }

  // --- Port operations -----------------------------------------------------

  Result<> Connect(const Context& caller) {
    {
      ReaderMutexLock lock(mutex_);
      if (closed_) return Fail(ErrorCondition::kConflict, "message client is disconnected");
      if (manager_) return Fail(ErrorCondition::kConflict, "message client is connected already");
    }
    if (auto refreshed = RefreshCredentials(life_ctx_); !refreshed) {
      return FailWrap(refreshed.error(), "could not load MQTT credentials");
    }
    // Ends with the life context or the caller's, whichever stops first.
    auto scoped = caller.WithCancel();
    std::stop_callback on_life(life_.get_token(), [cancel = scoped.cancel] { cancel.Cancel(); });
    if (auto built = RebuildConnection(scoped.context, std::nullopt, true); !built) {
      // A caller that gave up must not leave a manager retrying behind it.
      if (caller.Stopped()) Disconnect();
      return FailWrap(built.error(), fmt::format("could not connect to {}", broker_url_));
    }
    return Ok();
  }

  void Disconnect() {
    if (disconnect_called_.exchange(true)) return;
    if (!connected_.load()) {
      logger_.Info("Connection closed", logging::String("broker_url", broker_url_));
    } else {
      NotifyDisconnecting();
    }
    Shutdown();
  }

  std::optional<domain::Identity> Identity() const {
    ReaderMutexLock lock(mutex_);
    return identity_;
  }

  bool IsConnected() const { return connected_.load(); }

  std::shared_ptr<MessageBus> NewBus() {
    auto bus = ClientBus::New(self, logging_->NewNamedLogger("bus"));
    if (!bus) return nullptr;  // cannot happen: self is set
    std::weak_ptr<ClientBus> weak = *bus;
    MutexLock lock(buses_mutex_);
    // When the life context ends every bus lets go of its subscriptions;
    // the client then no longer contacts the broker, so every queue closes.
    bus_closers_.push_back(
        std::make_unique<std::stop_callback<std::function<void()>>>(life_.get_token(), std::function<void()>([weak] {
                                                                      if (auto live = weak.lock())
                                                                        live->UnsubscribeAll();
                                                                    })));
    return *bus;
  }

  Result<> Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) {
    std::shared_ptr<ConnectionManager> manager;
    {
      ReaderMutexLock lock(mutex_);
      manager = manager_;
    }
    if (!manager) return Fail(ErrorCondition::kUnavailable, "message client is not connected");
    auto client = manager->Current();
    if (!client) return Fail(ErrorCondition::kUnavailable, std::string(kConnectionDown));
    auto published = client->Publish(std::string(topic), std::move(payload), qos, retain, life_ctx_);
    if (!published) return std::unexpected(published.error());
    return Ok();
  }

  void RegisterOnConnected(ClientHook hook) {
    if (!hook) return;
    WriterMutexLock lock(mutex_);
    on_connected_.push_back(std::move(hook));
  }

  void RegisterOnDisconnecting(ClientHook hook) {
    if (!hook) return;
    WriterMutexLock lock(mutex_);
    on_disconnecting_.push_back(std::move(hook));
  }

  Result<> Subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
    if (!IsValidTopicFilter(filter)) {
      return Failf(ErrorCondition::kInvalidInput, "topic filter {} is not valid", filter);
    }
    if (qos > 2) return Failf(ErrorCondition::kInvalidInput, "QoS {} is not valid", qos);
    if (!handler) return Fail(ErrorCondition::kInvalidInput, "handler must not be nil");
    auto route = std::make_shared<const MessageHandler>(std::move(handler));
    std::shared_ptr<ConnectionManager> manager;
    {
      WriterMutexLock lock(mutex_);
      if (subscriptions_.contains(filter)) {
        return Failf(ErrorCondition::kConflict, "subscription {} already exists", filter);
      }
      subscriptions_.emplace(std::string(filter), Registration{qos, route});
      manager = manager_;
    }
    if (!manager) return Ok();
    auto subscribed = SubscribeOn(manager->Current(), filter, qos);
    if (!subscribed) {
      WriterMutexLock lock(mutex_);
      if (auto it = subscriptions_.find(filter); it != subscriptions_.end() && it->second.route == route) {
        subscriptions_.erase(it);
      }
      return subscribed;
    }
    return Ok();
  }

  Result<> Unsubscribe(std::string_view filter) {
    std::shared_ptr<ConnectionManager> manager;
    {
      WriterMutexLock lock(mutex_);
      auto it = subscriptions_.find(filter);
      if (it == subscriptions_.end()) {
        return Failf(ErrorCondition::kNotFound, "subscription {} does not exist", filter);
      }
      subscriptions_.erase(it);
      manager = manager_;
    }
    if (life_ctx_.Stopped() || !manager) return Ok();
    auto client = manager->Current();
    if (!client) return Fail(ErrorCondition::kUnavailable, std::string(kConnectionDown));
    auto unsubscribed = client->Unsubscribe({std::string(filter)}, life_ctx_);
    if (!unsubscribed) return std::unexpected(unsubscribed.error());
    return Ok();
  }

  Result<> WaitUntilConnected(const Context& ctx) { return WaitConnected(ctx); }

  Result<> WaitConnected(const Context& ctx) {
    MutexLock lock(connected_mutex_);
    std::stop_token stop = ctx.StopToken();
    if (connected_cv_.wait(lock, stop, [&] { return connected_.load(); })) return Ok();
    return Fail(ErrorCondition::kCancelled, "waiting for the connection cancelled");
  }

  void SetRefreshReconnectOverlap(bool enabled) {
    WriterMutexLock lock(mutex_);
    reconnect_with_overlap_ = enabled;
  }

  // Stops everything: no hook runs from here.
  void Shutdown() {
    std::shared_ptr<ConnectionManager> manager;
    {
      WriterMutexLock lock(mutex_);
      if (closed_) return;
      closed_ = true;
      manager = std::move(manager_);
    }
    // Connected hooks see their token stopped, publications under the life
    // context end, and every bus closes its queues.
    life_.request_stop();
    std::jthread refresher;
    {
      MutexLock lock(refresher_mutex_);
      refresher_closed_ = true;
      refresher = std::move(refresher_);
    }
    if (refresher.joinable()) {
      refresher.request_stop();
      refresher.join();
    }
    if (manager) manager->Stop();
    SetConnected(false);
    std::list<Task> tasks;
    {
      MutexLock lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
      if (task.thread.joinable()) task.thread.join();
    }
  }

 private:
  struct Registration {
    std::uint8_t qos = 1;
    std::shared_ptr<const MessageHandler> route;
  };
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void SetConnected(bool connected) {
    {
      MutexLock lock(connected_mutex_);
      connected_ = connected;
    }
    connected_cv_.notify_all();
  }

  // A SUBSCRIBE on the connection that is up; a refusal in the SUBACK is an
  // error.
  Result<> SubscribeOn(const std::shared_ptr<mqtt::Client>& client, std::string_view filter, std::uint8_t qos) {
    if (!client) return Fail(ErrorCondition::kUnavailable, std::string(kConnectionDown));
    return SubscribeOn(*client, filter, qos, life_ctx_);
  }

  Result<> SubscribeOn(mqtt::Client& client, std::string_view filter, std::uint8_t qos, const Context& ctx) {
    auto acked = client.Subscribe({mqtt::SubscribeRequest{std::string(filter), qos}}, ctx);
    if (!acked) return std::unexpected(acked.error());
    if (acked->empty() || acked->front() >= mqtt::reason::kUnspecifiedError) {
      std::uint8_t code = acked->empty() ? mqtt::reason::kUnspecifiedError : acked->front();
      return Failf(code == mqtt::reason::kNotAuthorized ? ErrorCondition::kForbidden : ErrorCondition::kUnavailable,
                   "subscription to {} refused with reason code {}", filter, CodeText(code));
    }
    return Ok();
  }

  // --- Credentials ---------------------------------------------------------

  Result<> RefreshCredentials(const Context& ctx) {
    auto credentials = provider_->Credentials(ctx);
    if (!credentials) return std::unexpected(credentials.error());
    if (!*credentials) return Fail(ErrorCondition::kUnauthenticated, "credentials provider returned nil credentials");
    const ConnectionCredentials& c = **credentials;
    if (domain::IsBlank(c.client_id)) {
      return Fail(ErrorCondition::kUnauthenticated, "credentials provider returned blank clientID");
    }
    if (domain::IsBlank(c.jwt))
      return Fail(ErrorCondition::kUnauthenticated, "credentials provider returned blank JWT");
    auto decoded = identity::DecodeJWT(c.jwt);
    if (!decoded) return FailWrap(decoded.error(), "parse jwt expiry");
    auto parsed = parser_->Parse(c.jwt);
    if (!parsed) return FailWrap(parsed.error(), "parse identity from jwt");
    WriterMutexLock lock(mutex_);
    client_id_ = c.client_id;
    jwt_ = c.jwt;
    identity_ = std::move(*parsed);
    token_expires_at_ = decoded->claims.expires_at.value_or(Clock::time_point{});
    return Ok();
  }

  Result<mqtt::ClientOptions> PrepareClientConfig() const {
    std::string client_id;
    std::string jwt;
    {
      ReaderMutexLock lock(mutex_);
      client_id = client_id_;
      jwt = jwt_;
    }
    if (domain::IsBlank(client_id)) return Fail(ErrorCondition::kUnauthenticated, "clientID must not be blank");
    if (domain::IsBlank(jwt)) return Fail(ErrorCondition::kUnauthenticated, "jwt must not be blank");
    if (auto valid = CheckBrokerURL(broker_url_); !valid) return std::unexpected(valid.error());
    mqtt::ClientOptions options;
    options.url = broker_url_;
    options.client_id = std::move(client_id);
    options.username = jwt;
    options.password = std::move(jwt);
    options.keep_alive = options_.keep_alive;
    options.connect_timeout = options_.connect_timeout;
    options.close_timeout = options_.close_timeout;
    options.ca_file = options_.ca_file;
    options.logger = protocol_log_;
    return options;
  }

  std::shared_ptr<ConnectionManager> NewManager(mqtt::ClientOptions options) {
    ConnectionManager::Callbacks callbacks;
    callbacks.on_up = [this](ConnectionManager& m, mqtt::Client& c, const Context& stop) {
      OnConnectionUp(m, c, stop);
    };
    callbacks.on_down = [this](ConnectionManager& m, const Error& e, bool server) { OnConnectionDown(m, e, server); };
    callbacks.on_connect_error = [this](ConnectionManager& m, const Error& e,
                                        const std::optional<mqtt::ConnectRefusal>& r) { OnConnectError(m, e, r); };
    callbacks.on_server_disconnect = [this](ConnectionManager& m, const mqtt::ServerDisconnect& d) {
      OnServerDisconnect(m, d);
    };
    callbacks.on_message = [this](const mqtt::Message& message) { Route(message); };
    callbacks.before_retry = [this](ConnectionManager& m, const std::stop_token& stop) { WaitOutRefresh(m, stop); };
    callbacks.on_disconnect_failure = [this](const Error& error) {
      logger_.Error("Failure disconnecting from broker", logging::Err(error));
    };
    std::uint64_t seq = 0;
    {
      WriterMutexLock lock(mutex_);
      seq = next_manager_seq_++;
    }
    return std::make_shared<ConnectionManager>(
        seq, std::move(options), [this](int attempt) { return Backoff(attempt); }, std::move(callbacks), manager_debug_,
        manager_error_);
  }

  // Makes a new connection manager from the current credentials and puts
  // it in place of the running one (if any).
  Result<> RebuildConnection(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline,
                             bool wait) {
    auto options = PrepareClientConfig();
    if (!options) return std::unexpected(options.error());
    auto fresh = NewManager(std::move(*options));
    fresh->Start();
    std::shared_ptr<ConnectionManager> previous;
    std::string active_client_id;
    bool overlap = false;
    {
      ReaderMutexLock lock(mutex_);
      previous = manager_;
      active_client_id = active_client_id_;
      overlap = reconnect_with_overlap_;
    }
    if (overlap && previous && !wait) {
      if (fresh->ClientId() != active_client_id) {
        logger_.Info("Performing overlap reconnect swap", logging::String("broker_url", broker_url_),
                     logging::String("old_client_id", active_client_id),
                     logging::String("new_client_id", fresh->ClientId()));
        if (auto up = fresh->WaitUntilReady(ctx, deadline); !up) {
          fresh->Stop();
          return up;
        }
        DrainPrevious(*previous, ctx);
        if (auto installed = Install(fresh); !installed) return installed;
        return Ok();
      }
      logger_.Warn("Overlap reconnect swap not possible with identical client IDs",
                   logging::String("broker_url", broker_url_), logging::String("client_id", fresh->ClientId()));
    }
    if (auto installed = Install(fresh); !installed) return installed;
    // The first connection may come from a later manager (a refresh after a
    // rejection replaces this one), so the wait is for the client.
    if (wait) return WaitConnected(ctx);
    return Ok();
  }

  // Messages the broker routed to the previous connection before the new
  // one had made its subscriptions may still be on their way through it.
  // The previous connection gives its subscriptions up first: the broker
  // sends the UNSUBACK behind whatever it had already sent there, so once
  // the answer is in, closing the connection loses none of them. Without an
  // answer within the close time-out, or when ctx stops, the connection is
  // closed all the same.
  void DrainPrevious(ConnectionManager& previous, const Context& ctx) {
    constexpr auto kDrainLimit = std::chrono::seconds(5);
    auto client = previous.Current();
    std::vector<std::string> filters;
    {
      ReaderMutexLock lock(mutex_);
      for (const auto& [filter, registration] : subscriptions_) filters.push_back(filter);
    }
    if (!client || filters.empty()) return;
    struct Answer {
      Mutex mutex;
      std::condition_variable_any cv;
      bool done KORVEL_GUARDED_BY(mutex) = false;
    };
    auto answer = std::make_shared<Answer>();
    client->UnsubscribeAsync(std::move(filters), [answer](const Result<std::vector<uint8_t>>&) {
      {
        MutexLock lock(answer->mutex);
        answer->done = true;
      }
      answer->cv.notify_all();
    });
    MutexLock lock(answer->mutex);
    answer->cv.wait_for(lock, ctx.StopToken(), kDrainLimit, [&] {
      answer->mutex.AssertHeld();  // the wait calls its predicate with the lock held
      return answer->done;
    });
  }

  // Puts fresh in place and ends the manager it replaces. After Disconnect
  // nothing is installed any more: fresh is stopped instead.
  Result<> Install(const std::shared_ptr<ConnectionManager>& fresh) {
    std::shared_ptr<ConnectionManager> previous;
    {
      WriterMutexLock lock(mutex_);
      if (closed_) {
        lock.Unlock();
        fresh->Stop();
        return Fail(ErrorCondition::kCancelled, "message client is disconnected");
      }
      previous = std::exchange(manager_, fresh);
    }
    if (previous) previous->Stop();
    {
      // Read and written in one hold of the lock: fresh's own callbacks,
      // which take the same lock, may not slip between the two.
      MutexLock lock(connected_mutex_);
      connected_ = fresh->IsUp();
    }
    connected_cv_.notify_all();
    return Ok();
  }

  // --- Reactions to the connection managers ---------------------------------

  void OnConnectionUp(ConnectionManager& manager, mqtt::Client& client, const Context& stop) {
    {
      WriterMutexLock lock(mutex_);
      pending_auth_refresh_ = false;
      active_client_id_ = manager.ClientId();
    }
    bool overlap = false;
    {
      ReaderMutexLock lock(mutex_);
      overlap = reconnect_with_overlap_;
    }
    logger_.Info("Connection established", logging::String("broker_url", broker_url_),
                 logging::String("client_id", manager.ClientId()), logging::Bool("reconnect_with_overlap", overlap));
    ActivateSubscriptions(client, stop);
    ScheduleTokenRefresh();
    NotifyConnected();
  }

  void ActivateSubscriptions(mqtt::Client& client, const Context& stop) {
    std::vector<std::pair<std::string, std::uint8_t>> registered;
    {
      ReaderMutexLock lock(mutex_);
      for (const auto& [filter, registration] : subscriptions_) registered.emplace_back(filter, registration.qos);
    }
    for (const auto& [filter, qos] : registered) {
      if (auto subscribed = SubscribeOn(client, filter, qos, stop); !subscribed) {
        logger_.Error(fmt::format("Could not restore subscription {}", filter), logging::Err(subscribed.error()));
      }
    }
  }

  void NotifyConnected() {
    SetConnected(true);
    std::vector<ClientHook> hooks;
    {
      ReaderMutexLock lock(mutex_);
      hooks = on_connected_;
    }
    MutexLock lock(tasks_mutex_);
    tasks_.remove_if([](const Task& task) { return task.done->load(); });
    if (life_ctx_.Stopped()) return;
    for (auto& hook : hooks) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::jthread([this, hook = std::move(hook), done] {
                              hook(*self, life_.get_token());
                              done->store(true);
                            }),
                            done});
    }
  }

  void NotifyDisconnecting() {
    std::vector<ClientHook> hooks;
    {
      ReaderMutexLock lock(mutex_);
      hooks = on_disconnecting_;
    }
    for (auto& hook : hooks) hook(*self, std::stop_token{});
  }

  void OnConnectionDown(ConnectionManager& manager, const Error& error, bool server_disconnect) {
    bool installed = false;
    {
      ReaderMutexLock lock(mutex_);
      installed = manager_.get() == &manager;
    }
    if (installed) SetConnected(false);
    if (!server_disconnect) logger_.Error("Client error", logging::Err(error));
    logger_.Info("Connection closed", logging::String("broker_url", broker_url_));
  }

  void OnConnectError(ConnectionManager& manager, const Error& error,
                      const std::optional<mqtt::ConnectRefusal>& refusal) {
    if (refusal && refusal->reason_string == kDuplicateClientId) {
      logger_.Error("Connection rejected: duplicate MQTT client ID", logging::String("broker_url", broker_url_),
                    logging::String("client_id", manager.ClientId()),
                    logging::String("reason", refusal->reason_string));
    }
    if (refusal && (refusal->reason_code == mqtt::reason::kBadUserNameOrPassword ||
                    refusal->reason_code == mqtt::reason::kNotAuthorized)) {
      if (refusal->reason_string != kDuplicateClientId) HandleAuthFailure(manager);
      return;
    }
    logger_.Error("Error while attempting to connect", logging::String("broker_url", broker_url_), logging::Err(error));
  }

  void OnServerDisconnect(ConnectionManager& manager, const mqtt::ServerDisconnect& disconnect) {
    if (disconnect.reason_code == mqtt::reason::kNotAuthorized) {
      if (disconnect.reason_string == kDuplicateClientId) {
        logger_.Error("Connection rejected: duplicate MQTT client ID", logging::String("broker_url", broker_url_),
                      logging::String("client_id", manager.ClientId()),
                      logging::String("reason", disconnect.reason_string));
      } else {
        HandleAuthFailure(manager);
      }
      return;
    }
    if (disconnect.has_properties) {
      logger_.Info("Server requested disconnect", logging::String("reason", disconnect.reason_string));
    } else {
      logger_.Info("Server requested disconnect", logging::Uint("reason_code", disconnect.reason_code));
    }
  }

  void Route(const mqtt::Message& message) {
    std::vector<std::shared_ptr<const MessageHandler>> matched;
    std::string client_id;
    {
      ReaderMutexLock lock(mutex_);
      for (const auto& [filter, registration] : subscriptions_) {
        if (TopicMatchesFilter(filter, message.topic)) matched.push_back(registration.route);
      }
      client_id = client_id_;
    }
    for (const auto& handler : matched) (*handler)(message.topic, client_id, message.payload);
  }

  // --- Token refresh -------------------------------------------------------

  bool BeginCredentialRefresh() {
    WriterMutexLock lock(mutex_);
    if (credential_refresh_in_progress_) return false;
    credential_refresh_in_progress_ = true;
    refresh_floor_seq_ = next_manager_seq_;
    return true;
  }

  void EndCredentialRefresh() {
    {
      WriterMutexLock lock(mutex_);
      credential_refresh_in_progress_ = false;
    }
    refresh_cv_.notify_all();
  }

  // A manager made before the running refresh does not try its old token
  // again while the new one is fetched: the refresh either replaces the
  // manager or fails, and then the manager goes on as before.
  void WaitOutRefresh(ConnectionManager& manager, const std::stop_token& stop) {
    WriterMutexLock lock(mutex_);
    refresh_cv_.wait(lock, stop, [&] {
      mutex_.AssertHeld();  // the wait calls its predicate with the lock held
      return !credential_refresh_in_progress_ || manager.Seq() >= refresh_floor_seq_;
    });
  }

  void HandleAuthFailure(ConnectionManager& manager) {
    if (!provider_->CanRefresh()) {
      logger_.Error("Authorization rejected by broker; credentials cannot be refreshed",
                    logging::String("broker_url", broker_url_), logging::String("client_id", manager.ClientId()));
      return;
    }
    if (!BeginCredentialRefresh()) return;
    {
      WriterMutexLock lock(mutex_);
      if (pending_auth_refresh_) {
        // The refreshed token was refused too before any connection came
        // up: one refresh per rejection streak, so this one is left alone
        // (the flag stays set until a connection comes up).
        credential_refresh_in_progress_ = false;
        lock.Unlock();
        refresh_cv_.notify_all();
        logger_.Error("Authorization failed after token refresh", logging::String("broker_url", broker_url_));
        return;
      }
      pending_auth_refresh_ = true;
    }
    provider_->Invalidate();
    StopRefreshTimer();
    logger_.Info("Credentials rejected by broker", logging::String("broker_url", broker_url_));
    MutexLock lock(refresher_mutex_);
    auth_refresh_requested_ = true;
    EnsureRefresherLocked();
    refresher_cv_.notify_all();
  }

  void ScheduleTokenRefresh() {
    Clock::time_point expires_at;
    {
      ReaderMutexLock lock(mutex_);
      expires_at = token_expires_at_;
    }
    if (expires_at == Clock::time_point{} || !provider_->CanRefresh()) return;
    if (life_ctx_.Stopped()) return;
    MutexLock lock(refresher_mutex_);
    refresh_at_ = expires_at - kRefreshLead;
    ++timer_generation_;
    EnsureRefresherLocked();
    refresher_cv_.notify_all();
  }

  void StopRefreshTimer() {
    {
      MutexLock lock(refresher_mutex_);
      refresh_at_.reset();
      ++timer_generation_;
    }
    refresher_cv_.notify_all();
  }

  void EnsureRefresherLocked() KORVEL_REQUIRES(refresher_mutex_) {
    if (refresher_.joinable() || refresher_closed_) return;
    refresher_ = std::jthread([this](std::stop_token stop) { RunRefresher(std::move(stop)); });
  }

  // The refresh timer and the refresh after a rejection share this thread,
  // so at most one refresh runs at a time by construction too.
  void RunRefresher(std::stop_token stop) {
    MutexLock lock(refresher_mutex_);
    while (!stop.stop_requested()) {
      if (auth_refresh_requested_) {
        auth_refresh_requested_ = false;
        lock.Unlock();
        if (!RefreshAndReconnect("credentials rejected by broker", stop)) {
          // No refreshed token was ever tried (Central unreachable, say):
          // the next refusal of the old one must refresh again rather than
          // count as a refusal of the new one. Cleared before the refresh
          // ends, as that lets the old manager retry.
          WriterMutexLock state(mutex_);
          pending_auth_refresh_ = false;
        }
        EndCredentialRefresh();
        lock.Lock();
        continue;
      }
      std::uint64_t generation = timer_generation_;
      auto changed = [&] {
        refresher_mutex_.AssertHeld();  // the wait calls its predicate with the lock held
        return auth_refresh_requested_ || timer_generation_ != generation;
      };
      if (!refresh_at_) {
        refresher_cv_.wait(lock, stop, changed);
        continue;
      }
      // The wait reads its deadline again after it released the lock: it
      // gets a copy, since the member may be rescheduled meanwhile.
      const auto deadline = *refresh_at_;
      if (refresher_cv_.wait_until(lock, stop, deadline, changed)) continue;
      if (stop.stop_requested()) break;
      refresh_at_.reset();
      lock.Unlock();
      RefreshBeforeExpiry(stop);
      lock.Lock();
    }
  }

  void RefreshBeforeExpiry(const std::stop_token& stop) {
    if (!provider_->CanRefresh() || !BeginCredentialRefresh()) return;
    StopRefreshTimer();
    provider_->Invalidate();
    (void)RefreshAndReconnect("token expiring", stop);
    EndCredentialRefresh();
  }

  // True once a manager with the refreshed token is installed; false when
  // the refresh failed or ended before that.
  bool RefreshAndReconnect(std::string_view reason, const std::stop_token& stop) {
    logger_.Info("Refreshing token", logging::String("reason", std::string(reason)));
    if (auto refreshed = RefreshCredentials(life_ctx_); !refreshed) {
      logger_.Error("Could not refresh credentials", logging::Err(refreshed.error()));
      return false;
    }
    for (int attempt = 1; !stop.stop_requested() && !life_ctx_.Stopped(); ++attempt) {
      auto rebuilt = RebuildConnection(life_ctx_, std::chrono::steady_clock::now() + kRebuildTimeout, false);
      if (rebuilt) return true;
      if (rebuilt.error().Is(ErrorCondition::kCancelled) && life_ctx_.Stopped()) return false;
      auto backoff = Backoff(attempt);
      logger_.Warn("Could not reconnect after token refresh, retrying", logging::Err(rebuilt.error()),
                   logging::Int("attempt", attempt), logging::Duration("backoff", backoff));
      if (!SleepFor(life_.get_token(), backoff) || stop.stop_requested()) return false;
    }
    return false;
  }

  const std::shared_ptr<CredentialsProvider> provider_;
  const std::string broker_url_;
  const std::chrono::nanoseconds reconnect_interval_;
  const std::shared_ptr<const logging::LoggerFactory> logging_;
  MessagingClientOptions options_;
  const logging::Logger logger_;
  const logging::Logger mqtt_logger_;
  const MessagingLogger manager_debug_;
  const MessagingLogger manager_error_;
  const std::shared_ptr<ProtocolLog> protocol_log_;

  std::stop_source life_;
  const Context life_ctx_;
  const std::unique_ptr<identity::IdentityParser> parser_;
  std::atomic<bool> disconnect_called_{false};

  // Guards everything below up to the connected flag.
  mutable SharedMutex mutex_;
  std::string client_id_ KORVEL_GUARDED_BY(mutex_);
  std::string jwt_ KORVEL_GUARDED_BY(mutex_);
  std::optional<domain::Identity> identity_ KORVEL_GUARDED_BY(mutex_);
  std::shared_ptr<ConnectionManager> manager_ KORVEL_GUARDED_BY(mutex_);
  std::map<std::string, Registration, std::less<>> subscriptions_ KORVEL_GUARDED_BY(mutex_);
  std::vector<ClientHook> on_connected_ KORVEL_GUARDED_BY(mutex_);
  std::vector<ClientHook> on_disconnecting_ KORVEL_GUARDED_BY(mutex_);
  bool reconnect_with_overlap_ KORVEL_GUARDED_BY(mutex_) = false;
  std::string active_client_id_ KORVEL_GUARDED_BY(mutex_);
  bool pending_auth_refresh_ KORVEL_GUARDED_BY(mutex_) = false;
  bool credential_refresh_in_progress_ KORVEL_GUARDED_BY(mutex_) = false;
  std::uint64_t next_manager_seq_ KORVEL_GUARDED_BY(mutex_) = 0;
  // Managers below it wait out a refresh.
  std::uint64_t refresh_floor_seq_ KORVEL_GUARDED_BY(mutex_) = 0;
  std::condition_variable_any refresh_cv_;
  Clock::time_point token_expires_at_ KORVEL_GUARDED_BY(mutex_){};
  bool closed_ KORVEL_GUARDED_BY(mutex_) = false;

  Mutex connected_mutex_;
  std::condition_variable_any connected_cv_;
  std::atomic<bool> connected_{false};

  Mutex refresher_mutex_;
  std::condition_variable_any refresher_cv_;
  std::optional<Clock::time_point> refresh_at_ KORVEL_GUARDED_BY(refresher_mutex_);
  std::uint64_t timer_generation_ KORVEL_GUARDED_BY(refresher_mutex_) = 0;
  bool auth_refresh_requested_ KORVEL_GUARDED_BY(refresher_mutex_) = false;
  bool refresher_closed_ KORVEL_GUARDED_BY(refresher_mutex_) = false;
  std::jthread refresher_;

  Mutex tasks_mutex_;
  std::list<Task> tasks_ KORVEL_GUARDED_BY(tasks_mutex_);

  Mutex buses_mutex_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> bus_closers_ KORVEL_GUARDED_BY(buses_mutex_);
};

Result<std::unique_ptr<MessagingClient>> MessagingClient::New(std::shared_ptr<CredentialsProvider> provider,
                                                              std::string_view broker_url,
                                                              std::chrono::nanoseconds reconnect_interval,
                                                              std::shared_ptr<const logging::LoggerFactory> logging,
                                                              MessagingClientOptions options) {
  if (!provider) return Fail(ErrorCondition::kInvalidInput, "credentials provider is nil");
  if (domain::IsBlank(broker_url)) return Fail(ErrorCondition::kInvalidInput, "brokerURL must not be blank");
  if (auto valid = CheckBrokerURL(broker_url); !valid) return std::unexpected(valid.error());
  if (!logging) return Fail(ErrorCondition::kInvalidInput, "logger factory is nil");
  auto impl = std::make_unique<Impl>(std::move(provider), std::string(broker_url), reconnect_interval,
                                     std::move(logging), std::move(options));
  if (auto loaded = impl->LoadInitialCredentials(); !loaded) return std::unexpected(loaded.error());
  std::unique_ptr<MessagingClient> client(new MessagingClient(std::move(impl)));
  client->impl_->self = client.get();
  return client;
}

Result<std::unique_ptr<MessagingClient>> NewMessagingClient(std::shared_ptr<CredentialsProvider> provider,
                                                            std::string_view broker_url,
                                                            std::chrono::nanoseconds reconnect_interval,
                                                            std::shared_ptr<const logging::LoggerFactory> logging,
                                                            MessagingClientOptions options) {
  return MessagingClient::New(std::move(provider), broker_url, reconnect_interval, std::move(logging),
                              std::move(options));
}

MessagingClient::MessagingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessagingClient::~MessagingClient() { impl_->Shutdown(); }

Result<> MessagingClient::Connect() { return impl_->Connect(Context()); }
Result<> MessagingClient::Connect(const Context& ctx) { return impl_->Connect(ctx); }
void MessagingClient::Disconnect() { impl_->Disconnect(); }
std::optional<domain::Identity> MessagingClient::Identity() const { return impl_->Identity(); }
bool MessagingClient::IsConnected() const { return impl_->IsConnected(); }
std::shared_ptr<MessageBus> MessagingClient::NewBus() { return impl_->NewBus(); }
Result<> MessagingClient::Publish(std::string_view topic, std::string payload, bool retain, std::uint8_t qos) {
  return impl_->Publish(topic, std::move(payload), retain, qos);
}
void MessagingClient::RegisterOnConnected(ClientHook hook) { impl_->RegisterOnConnected(std::move(hook)); }
void MessagingClient::RegisterOnDisconnecting(ClientHook hook) { impl_->RegisterOnDisconnecting(std::move(hook)); }
Result<> MessagingClient::Subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
  return impl_->Subscribe(filter, qos, std::move(handler));
}
Result<> MessagingClient::Unsubscribe(std::string_view filter) { return impl_->Unsubscribe(filter); }
Result<> MessagingClient::WaitUntilConnected(const Context& ctx) { return impl_->WaitUntilConnected(ctx); }
void MessagingClient::SetRefreshReconnectOverlap(bool enabled) { impl_->SetRefreshReconnectOverlap(enabled); }
std::chrono::nanoseconds MessagingClient::ReconnectBackoffFor(int attempt) const { return impl_->Backoff(attempt); }

}  // namespace korvel::messaging
