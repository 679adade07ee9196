/*
 * Turns paho's callback API into calls that block. An operation registers a Pending, passes it to
 * paho as the callback context and sleeps in Await until OnSuccess or OnFailure marks it done.
 * Messages and the end of the connection arrive through callbacks whose context is the client
 * itself, and are stored for WaitMessage and WaitDisconnected. One mutex guards all of this state,
 * and one condition variable wakes the waiters, which each recheck their own condition. Create
 * must come first, then Connect, before anything can be subscribed or published.
 */
#include "integration/mqtt_test_client.h"

#include <MQTTAsync.h>

#include <cstring>

namespace korvel::testing {

// State of one operation, shared between the waiting caller and paho's callback. Its fields are
// written and read under the owner's mutex_, which the callback reaches through `owner`. The
// client keeps it until its own destruction, so an answer that arrives after Await has timed out
// still writes to live memory.
struct MqttTestClient::Pending {
  MqttTestClient* owner = nullptr;
  bool done = false;
  bool ok = false;
  int code = 0;
  std::string message;
};

struct Callbacks {
  static void OnSuccess(void* context, MQTTAsync_successData5* response) {
    auto* p = static_cast<MqttTestClient::Pending*>(context);
    std::lock_guard lock(p->owner->mutex_);
    p->done = true;
    p->ok = true;
    // Without response data the operation counts as reason code 0, plain success.
    p->code = response != nullptr ? static_cast<int>(response->reasonCode) : 0;
    p->owner->cv_.notify_all();
  }
  static void OnFailure(void* context, MQTTAsync_failureData5* response) {
    auto* p = static_cast<MqttTestClient::Pending*>(context);
    std::lock_guard lock(p->owner->mutex_);
    p->done = true;
    p->ok = false;
    if (response != nullptr) {
      // A refused CONNACK arrives in `code`, a refused SUBACK/PUBACK in `reasonCode`.
      p->code = response->reasonCode != 0 ? static_cast<int>(response->reasonCode) : response->code;
      if (response->message != nullptr) p->message = response->message;
    }
    p->owner->cv_.notify_all();
  }
  static int OnMessage(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    auto* self = static_cast<MqttTestClient*>(context);
    MqttMessage m;
    // paho passes length 0 for an ordinary NUL-terminated topic, and a real length when the topic
    // contains NUL characters.
    m.topic = topic_len > 0 ? std::string(topic, static_cast<std::size_t>(topic_len)) : std::string(topic);
    m.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    m.qos = message->qos;
    m.retained = message->retained != 0;
    // Returning 1 tells paho the message was taken, which makes this callback responsible for
    // freeing both message and topic. Everything needed has to be copied out before this point.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(m));
    self->cv_.notify_all();
    return 1;
  }
  static void OnConnectionLost(void* context, char*) {
    auto* self = static_cast<MqttTestClient*>(context);
    std::lock_guard lock(self->mutex_);
    // Keeps a reason that OnDisconnected has already recorded; -1 only fills the gap when the
    // server sent none. OnDisconnected overwrites unconditionally, so the server's reason wins in
    // either order.
    if (!self->disconnected_) self->disconnected_ = MqttDisconnect{-1, ""};
    self->cv_.notify_all();
  }
  static void OnDisconnected(void* context, MQTTProperties* properties, enum MQTTReasonCodes code) {
    auto* self = static_cast<MqttTestClient*>(context);
    MqttDisconnect d{static_cast<int>(code), ""};
    if (properties != nullptr) {
      MQTTProperty* reason = MQTTProperties_getProperty(properties, MQTTPROPERTY_CODE_REASON_STRING);
      if (reason != nullptr)
        d.reason_string.assign(reason->value.data.data, static_cast<std::size_t>(reason->value.data.len));
    }
    std::lock_guard lock(self->mutex_);
    self->disconnected_ = d;
    self->cv_.notify_all();
  }
};

Result<std::unique_ptr<MqttTestClient>> MqttTestClient::Create(const std::string& url, const std::string& client_id,
                                                               std::optional<MqttTls> tls) {
  std::unique_ptr<MqttTestClient> c(new MqttTestClient());
  c->tls_ = std::move(tls);
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  MQTTAsync handle = nullptr;
  int rc = MQTTAsync_createWithOptions(&handle, url.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                       &create);
  if (rc != MQTTASYNC_SUCCESS) return Failf("MQTTAsync_createWithOptions: {}", MQTTAsync_strerror(rc));
  c->client_ = handle;
  // Callbacks have to be set before connecting. They hold the raw object pointer, which stays
  // valid when the unique_ptr is moved to the caller.
  MQTTAsync_setCallbacks(handle, c.get(), Callbacks::OnConnectionLost, Callbacks::OnMessage, nullptr);
  MQTTAsync_setDisconnected(handle, c.get(), Callbacks::OnDisconnected);
  return c;
}

// Destroys the paho handle while the mutex, queue and Pendings still exist, since callbacks use
// them. A connected client first tries to disconnect, which can block for about four seconds; a
// failure there is ignored. When Create failed there is no handle and nothing to do.
MqttTestClient::~MqttTestClient() {
  if (client_ == nullptr) return;
  MQTTAsync handle = client_;
  if (MQTTAsync_isConnected(handle)) (void)Disconnect(Ms(3000));
  MQTTAsync_destroy(&handle);
  client_ = nullptr;
}

MqttTestClient::Pending* MqttTestClient::NewPending() {
  // The mutex is not recursive, so callers must not hold it here.
  std::lock_guard lock(mutex_);
  pendings_.push_back(std::make_unique<Pending>());
  pendings_.back()->owner = this;
  return pendings_.back().get();
}

// Separates a broker's refusal from a failure to get an answer. A positive code is returned as a
// value even when OnFailure delivered it: a refusal with 0x87 yields 135, and the caller has to
// check it. A failure with code 0 or a negative client code becomes an error, as does a timeout.
Result<int> MqttTestClient::Await(Pending* p, Ms timeout, const char* what) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return p->done; }))
    return Failf("{}: no answer within {} ms", what, timeout.count());
  if (!p->ok && p->code == 0) return Failf("{} failed: {}", what, p->message);
  if (!p->ok && p->code < 0) return Failf("{} failed (client code {}): {}", what, p->code, p->message);
  return p->code;
}

Result<int> MqttTestClient::Connect(const std::string& token, Ms timeout) { return Connect(token, token, timeout); }

Result<int> MqttTestClient::Connect(const std::string& username, const std::string& password, Ms timeout) {
  {
    std::lock_guard lock(mutex_);
    // Forgets how an earlier connection ended, so that WaitDisconnected reports only on the new
    // one.
    disconnected_.reset();
  }
  Pending* p = NewPending();
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer5_ws;
  opts.keepAliveInterval = 20;
  opts.cleanstart = 1;
  // A lost connection stays lost, so tests can observe it.
  opts.automaticReconnect = 0;
  // paho counts in whole seconds: 10000 ms gives 10, 1500 ms gives 1, and 500 ms is raised to 1.
  opts.connectTimeout = static_cast<int>(std::max<long>(1, timeout.count() / 1000));
  opts.username = username.empty() ? nullptr : username.c_str();
  if (!password.empty()) {
    opts.binarypwd.data = password.data();
    opts.binarypwd.len = static_cast<int>(password.size());
  }
  opts.onSuccess5 = Callbacks::OnSuccess;
  opts.onFailure5 = Callbacks::OnFailure;
  opts.context = p;
  // Declared outside the `if` because opts.ssl points to it until MQTTAsync_connect is called.
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (tls_) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.trustStore = tls_->ca_file.empty() ? nullptr : tls_->ca_file.c_str();
    opts.ssl = &ssl;
  }
  int rc = MQTTAsync_connect(client_, &opts);
  if (rc != MQTTASYNC_SUCCESS) return Failf("MQTTAsync_connect: {}", MQTTAsync_strerror(rc));
  // The extra second lets paho's own timeout report its cause before this wait gives up.
  return Await(p, timeout + Ms(1000), "connect");
}

Result<int> MqttTestClient::Subscribe(const std::string& filter, int qos, Ms timeout) {
  Pending* p = NewPending();
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess5 = Callbacks::OnSuccess;
  ro.onFailure5 = Callbacks::OnFailure;
  ro.context = p;
  int rc = MQTTAsync_subscribe(client_, filter.c_str(), qos, &ro);
  if (rc != MQTTASYNC_SUCCESS) return Failf("MQTTAsync_subscribe: {}", MQTTAsync_strerror(rc));
  return Await(p, timeout, "subscribe");
}

Result<int> MqttTestClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                                    Ms timeout) {
  Pending* p = NewPending();
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess5 = Callbacks::OnSuccess;
  ro.onFailure5 = Callbacks::OnFailure;
  ro.context = p;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retain ? 1 : 0;
  int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &msg, &ro);
  if (rc != MQTTASYNC_SUCCESS) return Failf("MQTTAsync_sendMessage: {}", MQTTAsync_strerror(rc));
  return Await(p, timeout, "publish");
}

Result<> MqttTestClient::PublishAll(const std::string& topic, const std::vector<std::string>& payloads,
                                    const std::function<void(std::size_t)>& on_send, Ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // All waits share one deadline. Once it has passed the wait is zero, which still accepts a
    // publish that is already acknowledged.
    return std::max(Ms(0), std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()));
  };
  std::vector<Pending*> pending(payloads.size(), nullptr);
  // Publishes below this index are acknowledged; they are awaited strictly in sending order.
  std::size_t awaited = 0;
  auto await_next = [&]() -> Result<> {
    auto r = Await(pending[awaited], left(), "publish");
    if (!r) return Failf("publish {}: {}", awaited, r.error().Text());
    // Codes below 0x80 are successes, including 0x10, no matching subscribers.
    if (*r >= 0x80) return Failf("publish {}: reason code {}", awaited, *r);
    ++awaited;
    return Ok();
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    pending[i] = NewPending();
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess5 = Callbacks::OnSuccess;
    ro.onFailure5 = Callbacks::OnFailure;
    ro.context = pending[i];
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payloads[i].data());
    msg.payloadlen = static_cast<int>(payloads[i].size());
    msg.qos = 1;
    if (on_send) on_send(i);
    int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &msg, &ro);
    // paho's window or its queue is full: the oldest PUBACK makes room.
    while ((rc == MQTTASYNC_MAX_MESSAGES_INFLIGHT || rc == MQTTASYNC_MAX_BUFFERED_MESSAGES) && awaited < i) {
      if (auto r = await_next(); !r) return r;
      rc = MQTTAsync_sendMessage(client_, topic.c_str(), &msg, &ro);
    }
    if (rc != MQTTASYNC_SUCCESS) return Failf("publish {}: MQTTAsync_sendMessage: {}", i, MQTTAsync_strerror(rc));
  }
  while (awaited < payloads.size()) {
    if (auto r = await_next(); !r) return r;
  }
  return Ok();
}

Result<> MqttTestClient::Disconnect(Ms timeout) {
  Pending* p = NewPending();
  MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer5;
  opts.timeout = static_cast<int>(timeout.count());
  opts.onSuccess5 = Callbacks::OnSuccess;
  opts.onFailure5 = Callbacks::OnFailure;
  opts.context = p;
  int rc = MQTTAsync_disconnect(client_, &opts);
  if (rc != MQTTASYNC_SUCCESS) return Failf("MQTTAsync_disconnect: {}", MQTTAsync_strerror(rc));
  auto r = Await(p, timeout + Ms(1000), "disconnect");
  // Only the error is passed on; a reason code is dropped.
  if (!r) return std::unexpected(r.error());
  return Ok();
}

std::optional<MqttMessage> MqttTestClient::WaitMessage(Ms timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  // Messages leave in arrival order, each handed out once.
  MqttMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::optional<MqttDisconnect> MqttTestClient::WaitDisconnected(Ms timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return disconnected_.has_value(); })) return std::nullopt;
  // The record is copied, not consumed: later calls return it at once until Connect clears it.
  return disconnected_;
}

bool MqttTestClient::IsConnected() { return MQTTAsync_isConnected(client_) != 0; }

}  // namespace korvel::testing
