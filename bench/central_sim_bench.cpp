// Throughput of the Central test double on loopback, so that it is never
// the bottleneck of the agent's own benchmarks:
//  - identity requests (GET of an agent identity with bearer verification,
//    key-set fetches, token refreshes) over keep-alive connections;
//  - MQTT messages relayed end to end: an agent publishes device statuses
//    over WebSocket, Central forwards each to a controller over WebSocket.
#include <MQTTAsync.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;

// The running simulator and the two logins that the benchmarks in this process share. The agent
// and controller fields keep the JSON replies as received; the benchmarks read "subject" and
// "token_string" from them.
struct Shared {
  std::unique_ptr<CentralSim> sim;
  Json agent;
  Json controller;
};

// The static local is initialized once: the first caller runs the setup, and benchmark threads
// that arrive meanwhile wait for it to finish. Callers take the reference before their timed loop,
// so the setup is not measured. The object is never deleted, which keeps the reference valid until
// the process ends.
Shared& Sim() {
  static Shared* shared = [] {
    auto* s = new Shared();
    auto sim = CentralSim::Start();
    // There is no benchmark state to report to here, and no benchmark can run without the
    // simulator, so a failed start ends the process.
    if (!sim) {
      std::fprintf(stderr, "cannot start korvel-central-sim: %s\n", sim.error().Text().c_str());
      std::abort();
    }
    s->sim = std::move(*sim);
    // The order matters, as each call needs a token from an earlier one. The agent's own token
    // fetches its presentation, the admin token registers the app, and the app's token then trades
    // the presentation for the controller's token.
    auto admin = *s->sim->AdminToken();
    s->agent = HttpCall("POST", s->sim->ApiUrl("/auth/korvels"), R"({"name":"bench"})")->Json();
    auto presentation =
        HttpCall("GET", s->sim->ApiUrl("/auth/korvels/" + s->agent["subject"].get<std::string>() + "/presentation"), "",
                 {.bearer = s->agent["token_string"]})
            ->Json();
    auto app = HttpCall("POST", s->sim->ApiUrl("/auth/apps"), R"({"name":"bench"})", {.bearer = admin})->Json();
    Json body{{"korvel_presentation_tokens", {presentation["token_string"]}}, {"controller", "bench-controller"}};
    s->controller =
        HttpCall("POST", s->sim->ApiUrl("/auth/apps/token"), body.dump(), {.bearer = app["token_string"]})->Json();
    return s;
  }();
  return *shared;
}

// Returning the full size tells libcurl that the data was consumed; a smaller number would abort
// the transfer. Without a write callback libcurl would print the bodies to stdout.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One keep-alive connection per thread, as the agent's shared client has.
void RunRequests(benchmark::State& state, const std::string& method, const std::string& url,
                 const std::string& bearer) {
  CURL* curl = curl_easy_init();
  std::string auth = "Authorization: Bearer " + bearer;
  // An empty bearer leaves the list null, so no Authorization header is sent. The list must
  // outlive the requests, as libcurl does not copy it, and is therefore freed only after the loop.
  curl_slist* headers = bearer.empty() ? nullptr : curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the verb. Setting an empty body makes libcurl send a real
  // POST with a length of zero.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // Several benchmark threads run this at once, and signal-based timeouts are not usable in a
  // multithreaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error such as 401 still counts as CURLE_OK, so the status needs its own check;
    // otherwise fast error replies would pass for throughput.
    if (status != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_GetAgentIdentity(benchmark::State& state) {
  Shared& s = Sim();
  RunRequests(state, "GET", s.sim->ApiUrl("/auth/korvels/" + s.agent["subject"].get<std::string>()),
              s.agent["token_string"]);
}
// Wall time is the measure because a thread spends much of a request waiting for the reply, which
// CPU time would leave out.
BENCHMARK(BM_GetAgentIdentity)->Threads(1)->Threads(4)->UseRealTime();

void BM_GetKeySet(benchmark::State& state) { RunRequests(state, "GET", Sim().sim->ApiUrl("/auth/jwks"), ""); }
BENCHMARK(BM_GetKeySet)->Threads(1)->Threads(4)->UseRealTime();

// Signs a new token per request (RSA-2048).
void BM_RefreshAgentIdentity(benchmark::State& state) {
  Shared& s = Sim();
  // The new token in the reply is discarded and each request presents the original one again, so
  // the run relies on the simulator still accepting it.
  RunRequests(state, "POST", s.sim->ApiUrl("/auth/korvels/" + s.agent["subject"].get<std::string>() + "/refresh"),
              s.agent["token_string"]);
}
BENCHMARK(BM_RefreshAgentIdentity)->Threads(1)->Threads(4)->UseRealTime();

// Links the MQTT library's callbacks to the benchmark thread. The mutex guards received, which
// goes from 0 to -1 when the connection is up, back to 0 in Connect, and from then on counts
// messages.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  long received = 0;
};

// The callback owns both the message and the topic and has to free them. Returning 1 tells the
// library that the message was handled; 0 would make it deliver the message again.
int CountMessage(void* context, char* topic, int, MQTTAsync_message* message) {
  auto* c = static_cast<Counter*>(context);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  std::lock_guard lock(c->mutex);
  ++c->received;
  c->cv.notify_all();
  return 1;
}

void OnConnected(void* context, MQTTAsync_successData5*) {
  auto* c = static_cast<Counter*>(context);
  std::lock_guard lock(c->mutex);
  // No message count can be -1, so Connect can tell this mark from the initial 0.
  c->received = -1;
  c->cv.notify_all();
}

// Turns the asynchronous connect into a blocking one by waiting for OnConnected. The counter is
// the context of both callbacks and must outlive the client, which the caller has to destroy.
MQTTAsync Connect(const std::string& url, const std::string& id, const std::string& token, Counter* counter) {
  MQTTAsync client = nullptr;
  // The MQTT 5 initializers go together: cleanstart and onSuccess5 below belong to that protocol
  // version.
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  create.sendWhileDisconnected = 0;
  create.maxBufferedMessages = 100000;
  MQTTAsync_createWithOptions(&client, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
  MQTTAsync_setCallbacks(client, counter, nullptr, CountMessage, nullptr);
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer5_ws;
  opts.cleanstart = 1;
  opts.username = token.c_str();
  opts.binarypwd.data = token.data();
  opts.binarypwd.len = static_cast<int>(token.size());
  // Up to 1000 messages may await acknowledgement at once, so a batch of 5000 at QoS 1 is not
  // slowed to a few messages per round trip.
  opts.maxInflight = 1000;
  opts.onSuccess5 = OnConnected;
  opts.context = counter;
  MQTTAsync_connect(client, &opts);
  std::unique_lock lock(counter->mutex);
  // The predicate is tested before the first wait, so a connection that came up before the lock
  // was taken is not missed.
  counter->cv.wait_for(lock, std::chrono::seconds(10), [&] { return counter->received == -1; });
  counter->received = 0;
  return client;
}

// Messages per second that travel agent -> front -> broker -> Central ->
// broker -> front -> controller.
void BM_RelayedDeviceStatuses(benchmark::State& state) {
  Shared& s = Sim();
  const long batch = state.range(0);
  const int qos = static_cast<int>(state.range(1));
  Counter agent_counter;
  Counter controller_counter;
  MQTTAsync agent = Connect(s.sim->MessagesUrl(), "bench-agent", s.agent["token_string"], &agent_counter);
  MQTTAsync controller =
      Connect(s.sim->MessagesUrl(), "bench-controller", s.controller["token_string"], &controller_counter);
  std::string dvc = "dvc/kvl/" + s.controller["subject"].get<std::string>();
  // The call returns before the broker has confirmed the subscription, which is why the probe loop
  // below is needed.
  MQTTAsync_subscribe(controller, dvc.c_str(), 1, nullptr);
  std::string topic = "sig/kvl/dvc/" + s.agent["subject"].get<std::string>();
  std::string payload = R"({"device":"zel-1","status":"busy"})";
  // Make sure the subscription is in place before timing.
  {
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = 1;
    std::unique_lock lock(controller_counter.mutex);
    // Sends a probe, waits up to 200 ms for one to arrive and repeats, at most 50 times or about
    // 10 seconds. The lock is released around the send so that CountMessage can take the mutex.
    for (int tries = 0; tries < 50 && controller_counter.received == 0; ++tries) {
      lock.unlock();
      MQTTAsync_sendMessage(agent, topic.c_str(), &m, nullptr);
      lock.lock();
      controller_counter.cv.wait_for(lock, std::chrono::milliseconds(200),
                                     [&] { return controller_counter.received > 0; });
    }
  }
  long total = 0;
  for (auto _ : state) {
    long start;
    {
      std::lock_guard lock(controller_counter.mutex);
      // The count is never reset, so each batch is measured from its own baseline: with one probe
      // received, the first batch of 5000 ends at 5001 and the next at 10001.
      start = controller_counter.received;
    }
    for (long i = 0; i < batch; ++i) {
      MQTTAsync_message m = MQTTAsync_message_initializer;
      m.payload = payload.data();
      m.payloadlen = static_cast<int>(payload.size());
      m.qos = qos;
      // Retries while the client's buffer is full, so a full buffer slows the sender instead of
      // losing messages. Any other error ends the retry, and the missing message then shows up in
      // the wait below.
      while (MQTTAsync_sendMessage(agent, topic.c_str(), &m, nullptr) == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
      }
    }
    std::unique_lock lock(controller_counter.mutex);
    if (!controller_counter.cv.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return controller_counter.received >= start + batch; })) {
      state.SkipWithError("not every message arrived");
      break;
    }
    // Only batches that arrived completely are added, so the reported rate counts messages rather
    // than iterations.
    total += batch;
  }
  state.SetItemsProcessed(total);
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
  MQTTAsync_disconnect(agent, &d);
  MQTTAsync_disconnect(controller, &d);
  // Destroying the clients here, before the counters go out of scope, keeps callbacks from
  // reaching a dead Counter.
  MQTTAsync_destroy(&agent);
  MQTTAsync_destroy(&controller);
}
BENCHMARK(BM_RelayedDeviceStatuses)->Args({5000, 1})->Args({5000, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::testing

BENCHMARK_MAIN();
