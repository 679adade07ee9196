// Publish -> receive through the Central double on loopback with 1 KB
// payloads: an agent publishes device statuses (QoS 1), Central forwards
// each to a controller (QoS 1). Measures, for our MQTT client and for paho
// (through the same WebSocket front), and next to them mosquitto_pub ->
// mosquitto_sub straight on the double's broker (plain TCP, the double's
// opt-in bench account; lines through pipes, one message per line):
//  - throughput: N messages published as fast as the client allows, from
//    the first publication to the last reception;
//  - latency at a fixed rate (1,000 messages/s): p50, p99 and maximum.
// Usage: mqtt_client_bench [messages=10000] [rate_seconds=5]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Compares MQTT clients by sending numbered messages from a publisher to a subscriber. Each run
// prepares both ends, notes the send time of every number, and has a receiver note the arrival
// time under the same number. It then waits for all arrivals or a time limit and passes both lists
// to one routine that works out rate, percentiles and losses. All times are steady-clock ticks
// taken in this process, so they can be subtracted directly. The subscription is requested before
// the first timed message, and main runs the cases one after another against one simulator.
struct Identities {
  Json agent;
  Json controller;
};

// Each answer feeds the next call. The agent's own token fetches its presentation token, the admin
// token creates an app, and the app's token exchanges the presentation for a controller identity
// tied to that agent.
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
  // Cutting to 1,000 characters gives every message the same size however many digits its number
  // has: number 7 is followed by a colon and 998 filler characters.
  return Json{{"device", "bench"}, {"status", "ready"}, {"status_text", text.substr(0, 1000)}}.dump();
}
// stoi stops at the colon, so "42:xxx" gives 42. The number must survive forwarding inside
// status_text, because it is the only link between a send and its arrival.
int SeqOf(const std::string& payload) { return std::stoi(Json::parse(payload)["status_text"].get<std::string>()); }

struct Figures {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int lost = 0;
};

// Takes the values by copy, so sorting leaves the caller's list alone. The index is p times the
// size, rounded down: with four values, 0.50 picks index 2 and 0.99 picks index 3, the largest.
// The clamp keeps p = 1 inside the list.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Receive times of each sequence number, filled by the controller side.
struct Receiver {
  explicit Receiver(int n) : at(n) {}
  // One slot per expected message, where zero means not arrived. Atomics cannot be moved, so the
  // vector gets its full size at construction and does not grow.
  std::vector<std::atomic<int64_t>> at;
  std::atomic<int> count{0};
  void Got(int seq) {
    // Numbers outside the expected range are ignored, including the -1 that the pipe reader uses
    // for a line without a number.
    if (seq >= 0 && seq < static_cast<int>(at.size())) {
      // The time is stored before the count goes up, so a thread that sees the full count also
      // sees the times behind it.
      at[seq] = Clock::now().time_since_epoch().count();
      ++count;
    }
  }
  // Gives up at the limit and returns false. The runs go on regardless, and messages that never
  // came show up as lost.
  bool WaitFor(int n, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (count < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);  // a benchmark, not a test
    return count >= n;
  }
};

// The latencies, and the rate from start to the last arrival.
Figures Latency(const std::vector<int64_t>& sent, Receiver& r, Clock::time_point start) {
  Figures f;
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    int64_t got = r.at[i];
    if (got == 0) {
      ++f.lost;
      continue;
    }
    // The stored values are raw clock ticks, so they are wrapped in the clock's own duration
    // before the conversion to milliseconds.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(got - sent[i])).count());
  }
  f.p50_ms = Percentile(ms, 0.50);
  f.p99_ms = Percentile(ms, 0.99);
  f.max_ms = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  int64_t last = 0;
  for (auto& t : r.at) last = std::max<int64_t>(last, t);
  // The time span runs from the start to the latest arrival, not to the end of the wait: 10,000
  // messages whose last one arrives 2 s after the start give 5,000 per second.
  f.per_second = static_cast<double>(sent.size()) /
                 std::chrono::duration<double>(Clock::duration(last) - start.time_since_epoch()).count();
  return f;
}

// ---- our client ----

std::unique_ptr<mqtt::Client> OurClient(const CentralSim& sim, const std::string& id, const std::string& token,
                                        Receiver* receiver) {
  mqtt::ClientOptions o;
  o.url = sim.MessagesUrl();
  o.client_id = id;
  o.username = o.password = token;
  // The publishing side passes no receiver and gets no handler. The handler keeps a bare pointer,
  // so the receiver has to outlive the client, which is why the caller declares it first.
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
  // Subscribing comes before any publication, as messages sent earlier would not reach this
  // controller and would count as lost.
  if (!controller->Subscribe({{"dvc/kvl/" + ids.controller["subject"].get<std::string>(), 1}})) std::exit(1);
  std::string topic = "sig/kvl/dvc/" + ids.agent["subject"].get<std::string>();
  // All payloads are built before the clock starts, so JSON work does not slow the send loop.
  std::vector<std::string> payloads;
  for (int i = 0; i < n; ++i) payloads.push_back(Signal(i));
  std::vector<int64_t> sent(n);
  std::atomic<int> acked{0};
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Each send has a fixed due time counted from the start, so message 250 is due at 250 ms. A
    // late send does not push back the later ones; the loop catches up without sleeping.
    if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
    // The stamp is taken before the message is handed over, so time spent queued inside the client
    // counts as latency. In the unpaced run this can be a large part of it.
    sent[i] = Clock::now().time_since_epoch().count();
    agent->PublishAsync(topic, payloads[i], 1, false, [&acked](Result<uint8_t> r) { acked += r ? 1 : 0; });
  }
  receiver.WaitFor(n, 60s);
  Figures f = Latency(sent, receiver, start);
  (void)agent->Disconnect();
  (void)controller->Disconnect();
  return f;
}

// ---- paho (the test client over paho.mqtt.c): each publish waiting for its
// PUBACK, or all handed over at once with paho keeping its window in flight ----

Figures RunPaho(const CentralSim& sim, int n, bool paced, bool pipelined, const std::string& tag) {
  Identities ids = Register(sim, "paho-" + tag);
  auto controller = MqttTestClient::Create(sim.MessagesUrl(), "paho-c-" + tag);
  auto agent = MqttTestClient::Create(sim.MessagesUrl(), "paho-a-" + tag);
  // A failed call becomes -1 and a refusal is a non-zero code, so comparing with 0 covers both
  // cases.
  if (!controller || !agent || (*controller)->Connect(ids.controller["token_string"]).value_or(-1) != 0 ||
      (*agent)->Connect(ids.agent["token_string"]).value_or(-1) != 0) {
    std::fprintf(stderr, "paho could not connect\n");
    std::exit(1);
  }
  (void)(*controller)->Subscribe("dvc/kvl/" + ids.controller["subject"].get<std::string>());
  Receiver receiver(n);
  // This client is read by pulling, so a separate thread collects messages while the main one
  // publishes. The 200 ms limit on each wait lets it notice a stop request.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested() && receiver.count < n) {
      if (auto m = (*controller)->WaitMessage(200ms)) receiver.Got(SeqOf(m->payload));
    }
  });
  std::string topic = "sig/kvl/dvc/" + ids.agent["subject"].get<std::string>();
  std::vector<int64_t> sent(n);
  auto start = Clock::now();
  if (pipelined) {
    std::vector<std::string> payloads;
    for (int i = 0; i < n; ++i) payloads.push_back(Signal(i));
    // The callback stamps each message by its index, filling the same list that the other branch
    // fills by hand.
    auto all = (*agent)->PublishAll(topic, payloads,
                                    [&](std::size_t i) { sent[i] = Clock::now().time_since_epoch().count(); });
    if (!all) std::fprintf(stderr, "paho: %s\n", all.error().Text().c_str());
  } else {
    for (int i = 0; i < n; ++i) {
      if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
      // The payload is built before the stamp, so its cost stays out of the latency.
      std::string payload = Signal(i);
      sent[i] = Clock::now().time_since_epoch().count();
      (void)(*agent)->Publish(topic, payload, 1);
    }
  }
  receiver.WaitFor(n, 60s);
  reader.request_stop();
  // The reader is joined before the results are worked out, so no arrival is written while they
  // are read.
  reader.join();
  Figures f = Latency(sent, receiver, start);
  (void)(*agent)->Disconnect();
  (void)(*controller)->Disconnect();
  return f;
}

// ---- mosquitto_pub -> mosquitto_sub on the broker's TCP port ----

// A child with its standard input or output on a pipe (the other end is
// returned); the rest of its output goes to /dev/null.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child Spawn(const std::vector<std::string>& argv, const std::string& config_home, bool pipe_stdin) {
  int fds[2];
  // Close-on-exec keeps a later child from inheriting the pipe ends of an earlier one, which would
  // hold a pipe open after its owner closed it. The copies dup2 makes for the child's standard
  // streams do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(pipe_stdin ? fds[0] : null_fd, 0);
    ::dup2(pipe_stdin ? null_fd : fds[1], 1);
    ::dup2(null_fd, 2);
    std::vector<char*> args;
    // execvp wants pointers to mutable characters and a null at the end. The strings belong to
    // argv, which stays alive until the program is replaced.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_stdin ? fds[0] : fds[1]);
  // The parent keeps just the far end: the write end when it feeds the child's input, the read end
  // when it collects the output.
  return Child{pid, pipe_stdin ? fds[1] : fds[0]};
}

void EndChild(Child& c) {
  // Closing the pipe first gives a child that reads from it an end of input; the signal stops one
  // that would run on, and waitpid then collects it so that no zombie remains.
  if (c.fd >= 0) ::close(c.fd);
  ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

// Options files in the tools' own format, so that the password never
// shows on a command line.
std::string ToolConfig(const CentralSim& sim, const std::string& password) {
  std::string dir = (sim.StateDir() / "tools").string();
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // Each tool reads a file with its own name under XDG_CONFIG_HOME, which Spawn sets to this
  // directory, with one option per line.
  for (const char* tool : {"mosquitto_pub", "mosquitto_sub"}) {
    std::string path = dir + "/" + tool;
    std::ofstream(path) << "-u bench\n-P " << password << "\n";
    ::chmod(path.c_str(), 0600);
  }
  return dir;
}

Figures RunMosquittoTools(const CentralSim& sim, int n, bool paced, const std::string& tag) {
  auto state = HttpCall("GET", sim.TestUrl("/broker"));
  std::ifstream password_file(sim.StateDir() / "bench.password");
  std::string password;
  std::getline(password_file, password);
  if (!state || state->status != 200 || password.empty()) {
    std::fprintf(stderr, "the double has no bench account\n");
    std::exit(1);
  }
  std::string port = std::to_string(state->Json()["port"].get<int>());
  std::string config = ToolConfig(sim, password);
  std::string topic = "bench/" + tag;
  // The subscriber starts first, but a started process is not yet a subscribed one; the probes
  // further down settle that.
  Child sub = Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-V", "mqttv5", "-q", "1", "-t", topic, "-i",
                     "bench-sub-" + tag},
                    config, false);
  Child pub = Spawn({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-V", "mqttv5", "-q", "1", "-t", topic, "-l", "-i",
                     "bench-pub-" + tag},
                    config, true);
  Receiver receiver(n);
  std::atomic<bool> probed{false};
  std::jthread reader([&](std::stop_token stop) {
    std::string buffer;
    char chunk[65536];
    while (!stop.stop_requested()) {
      // Polling with a limit keeps the thread from blocking in read forever, so it sees a stop
      // request within about 200 ms.
      pollfd p{sub.fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t got = ::read(sub.fd, chunk, sizeof chunk);
      if (got <= 0) return;
      // A read can end in the middle of a line, so the unfinished tail stays in the buffer. After
      // "5:xx\n6:x" number 5 is recorded and "6:x" waits for the next read.
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t eol; (eol = buffer.find('\n', start)) != std::string::npos; start = eol + 1) {
        std::string_view line(buffer.data() + start, eol - start);
        if (line == "probe") {
          probed = true;
          continue;
        }
        int seq = -1;
        // Parsing stops at the colon, and a line without leading digits leaves -1, which the
        // receiver drops.
        std::from_chars(line.data(), line.data() + line.size(), seq);
        receiver.Got(seq);
      }
      buffer.erase(0, start);
    }
  });
  auto write_line = [&](const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      // A pipe may take only part of a line, so the rest is written in further rounds. When the
      // pipe is full the call blocks, which holds the sender to the tool's pace.
      ssize_t w = ::write(pub.fd, line.data() + done, line.size() - done);
      if (w <= 0) std::exit(1);
      done += static_cast<std::size_t>(w);
    }
  };
  // The subscription is in place once a probe comes through.
  for (int i = 0; i < 100 && !probed; ++i) {
    // A probe published before the subscription exists is lost, so it is repeated up to 100 times
    // with about 100 ms between tries, roughly 10 s in all. Probes that arrive later are skipped
    // by the reader and do not count.
    write_line("probe\n");
    for (int j = 0; j < 50 && !probed; ++j) std::this_thread::sleep_for(2ms);
  }
  if (!probed) {
    std::fprintf(stderr, "mosquitto_sub never received\n");
    std::exit(1);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i)
    lines.push_back((std::to_string(i) + ":" + std::string(1024, 'x')).substr(0, 1023) + "\n");
  std::vector<int64_t> sent(n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
    sent[i] = Clock::now().time_since_epoch().count();
    write_line(lines[i]);
  }
  receiver.WaitFor(n, 60s);
  reader.request_stop();
  // The reader must be finished before the subscriber's descriptor is closed below, or it could
  // poll a closed or reused number.
  reader.join();
  Figures f = Latency(sent, receiver, start);
  EndChild(pub);
  EndChild(sub);
  return f;
}

void Print(const char* name, const char* mode, const Figures& f) {
  std::printf("%-9s %-22s %10.0f msg/s   p50 %6.3f ms   p99 %6.3f ms   max %7.3f ms   lost %d\n", name, mode,
              f.per_second, f.p50_ms, f.p99_ms, f.max_ms, f.lost);
}

}  // namespace
}  // namespace korvel::testing

int main(int argc, char** argv) {
  using namespace korvel::testing;
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  // The extra argument turns on the account whose password file the mosquitto runs need; without
  // it they would exit.
  auto sim = CentralSim::Start({.extra_args = {"--bench-account"}});
  if (!sim) {
    std::fprintf(stderr, "cannot start korvel-central-sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  std::printf("1 KB device statuses, agent -> Central double -> controller, QoS 1, ws:// on loopback\n");
  // The tag goes into names, client ids and topics. It keeps runs on the shared simulator apart,
  // since a broker drops an older connection when its client id is used again.
  Print("ours", "as fast as possible", RunOurs(**sim, n, false, "fast"));
  Print("paho", "as fast as possible", RunPaho(**sim, n, false, true, "fast"));
  Print("paho", "one PUBACK at a time", RunPaho(**sim, n, false, false, "serial"));
  Print("mosquitto", "as fast as possible", RunMosquittoTools(**sim, n, false, "fast"));
  // One message per millisecond makes the count seconds times 1,000, so the default 5 s sends
  // 5,000 messages.
  Print("ours", "1,000 msg/s", RunOurs(**sim, seconds * 1000, true, "paced"));
  Print("paho", "1,000 msg/s", RunPaho(**sim, seconds * 1000, true, false, "paced"));
  Print("mosquitto", "1,000 msg/s", RunMosquittoTools(**sim, seconds * 1000, true, "paced"));
  std::printf("note: mosquitto_pub -l -> broker TCP port -> mosquitto_sub, timed at the pipes (no WebSocket front)\n");
  // The exit status also reflects whether the simulator stopped properly, even when all figures
  // were printed.
  return (*sim)->Stop() ? 0 : 1;
}
