// Publish -> receive through the Central double on loopback with 1 KB
// payloads: an agent publishes device statuses (QoS 1), Central forwards
// each to a controller (QoS 1). Measures, for our MQTT client and for paho
// (through the same WebSocket front):
//  - throughput: N messages published as fast as the client allows, from
//    the first publication to the last reception;
//  - latency at a fixed rate (1,000 messages/s): p50, p99 and maximum.
// Usage: mqtt_client_bench [messages=10000] [rate_seconds=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "integration/mqtt_test_client.h"
#include "messaging/mqtt/client.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Identities {
  Json agent;
  Json controller;
};

Identities Register(const CentralSim& sim, const std::string& name) {
  Identities ids;
  auto admin = *sim.AdminToken();
  ids.agent = HttpCall("POST", sim.ApiUrl("/auth/korvels"), Json{{"name", name}}.dump())->Json();
  auto presentation =
      HttpCall("GET", sim.ApiUrl("/auth/korvels/" + ids.agent["subject"].get<std::string>() + "/presentation"), "",
               {.bearer = ids.agent["token_string"]})
          ->Json();
  auto app = HttpCall("POST", sim.ApiUrl("/auth/apps"), Json{{"name", name}}.dump(), {.bearer = admin})->Json();
  Json body{{"korvel_presentation_tokens", {presentation["token_string"]}}, {"controller", name + "-controller"}};
  ids.controller =
      HttpCall("POST", sim.ApiUrl("/auth/apps/token"), body.dump(), {.bearer = app["token_string"]})->Json();
  return ids;
}

// A 1 KB device status whose status text starts with the sequence number.
std::string Signal(int seq) {
  std::string text = std::to_string(seq) + ":" + std::string(1024, 'x');
  return Json{{"device", "bench"}, {"status", "ready"}, {"status_text", text.substr(0, 1000)}}.dump();
}
int SeqOf(const std::string& payload) { return std::stoi(Json::parse(payload)["status_text"].get<std::string>()); }

struct Figures {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int lost = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Receive times of each sequence number, filled by the controller side.
struct Receiver {
  explicit Receiver(int n) : at(n) {}
  std::vector<std::atomic<int64_t>> at;
  std::atomic<int> count{0};
  void Got(int seq) {
    if (seq >= 0 && seq < static_cast<int>(at.size())) {
      at[seq] = Clock::now().time_since_epoch().count();
      ++count;
    }
  }
  bool WaitFor(int n, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (count < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);  // a benchmark, not a test
    return count >= n;
  }
};

Figures Latency(const std::vector<int64_t>& sent, Receiver& r) {
  Figures f;
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    int64_t got = r.at[i];
    if (got == 0) {
      ++f.lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(got - sent[i])).count());
  }
  f.p50_ms = Percentile(ms, 0.50);
  f.p99_ms = Percentile(ms, 0.99);
  f.max_ms = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return f;
}

// ---- our client ----

std::unique_ptr<mqtt::Client> OurClient(const CentralSim& sim, const std::string& id, const std::string& token,
                                        Receiver* receiver) {
  mqtt::ClientOptions o;
  o.url = sim.MessagesUrl();
  o.client_id = id;
  o.username = o.password = token;
  if (receiver) o.handlers.on_message = [receiver](const mqtt::Message& m) { receiver->Got(SeqOf(m.payload)); };
  auto client = mqtt::Client::New(o);
  if (!client || !(*client)->Connect()) {
    std::fprintf(stderr, "our client could not connect\n");
    std::exit(1);
  }
  return std::move(*client);
}

Figures RunOurs(const CentralSim& sim, int n, bool paced, const std::string& tag) {
  Identities ids = Register(sim, "ours-" + tag);
  Receiver receiver(n);
  auto controller = OurClient(sim, "ours-c-" + tag, ids.controller["token_string"], &receiver);
  auto agent = OurClient(sim, "ours-a-" + tag, ids.agent["token_string"], nullptr);
  if (!controller->Subscribe({{"dvc/kvl/" + ids.controller["subject"].get<std::string>(), 1}})) std::exit(1);
  std::string topic = "sig/kvl/dvc/" + ids.agent["subject"].get<std::string>();
  std::vector<std::string> payloads;
  for (int i = 0; i < n; ++i) payloads.push_back(Signal(i));
  std::vector<int64_t> sent(n);
  std::atomic<int> acked{0};
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
    sent[i] = Clock::now().time_since_epoch().count();
    agent->PublishAsync(topic, payloads[i], 1, false, [&acked](Result<uint8_t> r) { acked += r ? 1 : 0; });
  }
  receiver.WaitFor(n, 60s);
  Figures f = Latency(sent, receiver);
  int64_t last = 0;
  for (auto& t : receiver.at) last = std::max<int64_t>(last, t);
  f.per_second = n / std::chrono::duration<double>(Clock::duration(last) - start.time_since_epoch()).count();
  agent->Disconnect();
  controller->Disconnect();
  return f;
}

// ---- paho (the test client over paho.mqtt.c; its publish waits for the PUBACK) ----

Figures RunPaho(const CentralSim& sim, int n, bool paced, const std::string& tag) {
  Identities ids = Register(sim, "paho-" + tag);
  auto controller = MqttTestClient::Create(sim.MessagesUrl(), "paho-c-" + tag);
  auto agent = MqttTestClient::Create(sim.MessagesUrl(), "paho-a-" + tag);
  if (!controller || !agent || (*controller)->Connect(ids.controller["token_string"]).value_or(-1) != 0 ||
      (*agent)->Connect(ids.agent["token_string"]).value_or(-1) != 0) {
    std::fprintf(stderr, "paho could not connect\n");
    std::exit(1);
  }
  (void)(*controller)->Subscribe("dvc/kvl/" + ids.controller["subject"].get<std::string>());
  Receiver receiver(n);
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested() && receiver.count < n) {
      if (auto m = (*controller)->WaitMessage(200ms)) receiver.Got(SeqOf(m->payload));
    }
  });
  std::string topic = "sig/kvl/dvc/" + ids.agent["subject"].get<std::string>();
  std::vector<int64_t> sent(n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
    std::string payload = Signal(i);
    sent[i] = Clock::now().time_since_epoch().count();
    (void)(*agent)->Publish(topic, payload, 1);
  }
  receiver.WaitFor(n, 60s);
  reader.request_stop();
  reader.join();
  Figures f = Latency(sent, receiver);
  int64_t last = 0;
  for (auto& t : receiver.at) last = std::max<int64_t>(last, t);
  f.per_second = n / std::chrono::duration<double>(Clock::duration(last) - start.time_since_epoch()).count();
  (void)(*agent)->Disconnect();
  (void)(*controller)->Disconnect();
  return f;
}

void Print(const char* name, const char* mode, const Figures& f) {
  std::printf("%-6s %-22s %10.0f msg/s   p50 %6.3f ms   p99 %6.3f ms   max %7.3f ms   lost %d\n", name, mode,
              f.per_second, f.p50_ms, f.p99_ms, f.max_ms, f.lost);
}

}  // namespace
}  // namespace korvel::testing

int main(int argc, char** argv) {
  using namespace korvel::testing;
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto sim = CentralSim::Start();
  if (!sim) {
    std::fprintf(stderr, "cannot start korvel-central-sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  std::printf("1 KB device statuses, agent -> Central double -> controller, QoS 1, ws:// on loopback\n");
  Print("ours", "as fast as possible", RunOurs(**sim, n, false, "fast"));
  Print("paho", "one PUBACK at a time", RunPaho(**sim, n, false, "fast"));
  Print("ours", "1,000 msg/s", RunOurs(**sim, seconds * 1000, true, "paced"));
  Print("paho", "1,000 msg/s", RunPaho(**sim, seconds * 1000, true, "paced"));
  return (*sim)->Stop() ? 0 : 1;
}
