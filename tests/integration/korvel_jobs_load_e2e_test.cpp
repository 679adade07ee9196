// End to end under load: `korvel run` with the demonstration handler (its
// pauses cut to milliseconds with KORVEL_DUMMY_PAUSE) against the Central
// double. Ten thousand jobs posted at once, and jobs posted without a break
// while the double's broker is killed and restarted again and again. What
// the double heard is read back from its event record as it grows.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "integration/korvel_run_fixture.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const Json kSmallPayload = {{"content", "aGk="}, {"content_type", "text/plain"}, {"file_name", "hi.txt"}};

bool IsFinal(const std::string& status) {
  return status == "completed" || status == "canceled" || status == "failed" || status == "deleted";
}

// What the double recorded about one agent, taken from its event record
// as it grows: the job signals of each job in arrival order (a refused one
// as "refused <status>: <reason>"), the agent's "connected" announcements
// and the broker's restarts. Used from one thread.
class AgentRecord {
 public:
  AgentRecord(const CentralSim& sim, std::string subject) : sim_(sim), subject_(std::move(subject)) {}

  // Takes the events recorded since the last read; when there are none,
  // waits up to wait for the next one.
  Result<> Read(std::chrono::milliseconds wait) {
    auto r = HttpCall("GET", sim_.TestUrl(fmt::format("/events?since={}&wait_ms={}", next_, wait.count())));
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return Failf("event record: status {}: {}", r->status, r->body);
    const Json page = Json::parse(r->body, nullptr, false);
    if (!page.is_object() || !page.contains("events")) return Failf("event record: not an event page: {}", r->body);
    for (const Json& event : page["events"]) Take(event);
    next_ = std::max(next_, page.value("next", next_));
    return Ok();
  }

  // Leaves out what was recorded before now (earlier tests' events).
  Result<> SkipToNow() {
    auto r = HttpCall("GET", sim_.TestUrl("/events?kind=none"));
    if (!r) return std::unexpected(r.error());
    const Json page = Json::parse(r->body, nullptr, false);
    if (r->status != 200 || !page.is_object()) return Failf("event record: status {}: {}", r->status, r->body);
    next_ = page.value("next", next_);
    return Ok();
  }

  // Reads until done() holds; false at the deadline or when the record
  // cannot be read.
  template <class Done>
  bool ReadUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      if (auto read = Read(std::min<std::chrono::milliseconds>(left, 5s)); !read) {
        ADD_FAILURE() << read.error().Text();
        return false;
      }
    }
    return true;
  }

  // The job's signals in arrival order; empty when the double heard none.
  std::vector<std::string> Signals(const std::string& id) const {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? std::vector<std::string>() : it->second;
  }
  bool Finished(const std::string& id) const { return finished_.contains(id); }
  // Jobs with a final status.
  std::size_t FinishedCount() const { return finished_.size(); }
  std::size_t Announcements() const { return connected_; }
  // The last status the agent reported for the device; empty before any.
  std::string Device(const std::string& name) const {
    auto it = devices_.find(name);
    return it == devices_.end() ? std::string() : it->second;
  }
  bool BrokerUpAfter(std::uint64_t seq) const { return broker_up_ > seq; }

 private:
  void Take(const Json& event) {
    const std::string kind = event.value("kind", "");
    if (kind == "broker") {
      if (event.value("state", "") == "up") broker_up_ = event.value("seq", std::uint64_t{0});
      return;
    }
    if (kind != "signal") return;
    const std::string topic = event.value("topic", "");
    const auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object()) return;
    const std::string status = payload->value("status", "");
    if (topic == "sig/kvl/dvc/" + subject_) {
      if (event.value("accepted", false)) devices_[payload->value("device", "")] = status;
      return;
    }
    if (topic == "sig/kvl/con/" + subject_) {
      if (status == "connected" && event.value("accepted", false)) ++connected_;
      return;
    }
    if (topic != "sig/kvl/job/" + subject_) return;
    const std::string id = payload->value("id", "");
    if (!event.value("accepted", false)) {
      jobs_[id].push_back("refused " + status + ": " + event.value("error", ""));
      return;
    }
    jobs_[id].push_back(status);
    if (IsFinal(status)) finished_.insert(id);
  }

  const CentralSim& sim_;
  const std::string subject_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::vector<std::string>> jobs_;
  std::set<std::string> finished_;
  std::map<std::string, std::string> devices_;
  std::size_t connected_ = 0;
  std::uint64_t broker_up_ = 0;
};

// Jobs posted to the double's test control for the agent.
struct Posted {
  std::vector<std::string> accepted;  // identifiers, in the order the double answered
  std::size_t refused = 0;            // answered with an error (a broker away: 503)
  std::string first_refusal;
};

// Posts one job; its identifier, or nothing with the refusal noted.
std::optional<std::string> PostJob(const CentralSim& sim, const std::string& subject, Posted& refusals) {
  auto r = HttpCall("POST", sim.TestUrl("/jobs"), Json{{"korvel", subject}, {"payload", kSmallPayload}}.dump());
  if (r && r->status == 201) {
    const Json job = r->Json();
    if (job.contains("id") && job["id"].is_string()) return job["id"].get<std::string>();
  }
  if (refusals.refused++ == 0)
    refusals.first_refusal = r ? fmt::format("{}: {}", r->status, r->body) : r.error().Text();
  return std::nullopt;
}

// count jobs posted from `threads` threads at once.
Posted Flood(const CentralSim& sim, const std::string& subject, std::size_t count, std::size_t threads) {
  Posted all;
  std::mutex mu;
  {
    std::vector<std::jthread> posters;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t share = count / threads + (t < count % threads ? 1 : 0);
      posters.emplace_back([&, share] {
        Posted mine;
        for (std::size_t i = 0; i < share; ++i) {
          if (auto id = PostJob(sim, subject, mine)) mine.accepted.push_back(std::move(*id));
        }
        std::lock_guard lock(mu);
        all.accepted.insert(all.accepted.end(), mine.accepted.begin(), mine.accepted.end());
        if (all.refused == 0) all.first_refusal = mine.first_refusal;
        all.refused += mine.refused;
      });
    }
  }
  return all;
}

// Posts jobs one after another, a few milliseconds apart, until Stop.
class SteadyPoster {
 public:
  SteadyPoster(const CentralSim& sim, std::string subject)
      : sim_(sim), subject_(std::move(subject)), thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~SteadyPoster() { (void)Stop(); }

  Posted Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return posted_;
  }

 private:
  void Loop(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any paced;
    while (!stop.stop_requested()) {
      if (auto id = PostJob(sim_, subject_, posted_)) posted_.accepted.push_back(std::move(*id));
      // Pacing, not synchronisation: a few hundred jobs a second.
      std::unique_lock lock(mu);
      paced.wait_for(lock, stop, 3ms, [] { return false; });
    }
  }

  const CentralSim& sim_;
  const std::string subject_;
  Posted posted_;  // the thread's own until it is joined
  std::jthread thread_;
};

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) {
      std::istringstream in(line.substr(field.size() + 1));
      long kb = -1;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return "[" + text + "]";
}

// The signals with repeats in a row folded into one: a signal whose
// acknowledgement was lost with a killed broker is sent again.
std::vector<std::string> Folded(const std::vector<std::string>& signals) {
  std::vector<std::string> folded;
  for (const auto& s : signals) {
    if (folded.empty() || folded.back() != s) folded.push_back(s);
  }
  return folded;
}

class KorvelJobsLoadE2ETest : public SharedCentralRunTest<KorvelJobsLoadE2ETest> {};

// Under the sanitizers a tenth of a second per job would make the flood the
// longest test of all; three thousand still fill every queue of the path
// (a thousand places each) several times over.
constexpr std::size_t kFloodJobs = kSanitized ? 3000 : 10000;
// Peak resident memory of the agent through the flood. It keeps every job
// for an hour (no count limit by default): some 30 MB for ten thousand.
constexpr long kFloodPeakKb = kSanitized ? 2L << 20 : 200L << 10;

// Every job of a flood reaches "completed" at the double, its "processing"
// first; the agent's memory stays bounded, it goes on serving, and `korvel
// stop` ends it cleanly. Signals queue (the worker's queues wait when full)
// rather than refuse, so nothing accepted may go missing.
TEST_F(KorvelJobsLoadE2ETest, AFloodOfJobsIsServedInFullInBoundedMemory) {
  auto run = StartRun(true, {"KORVEL_DUMMY_PAUSE=2ms"});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitForSignals({"device Dummy Print Device ready"}));
  AgentRecord record(*Central(), subject_);
  ASSERT_TRUE(record.SkipToNow());
  const long idle_kb = StatusKb(run->Pid(), "VmRSS");

  const auto start = Clock::now();
  const Posted posted = Flood(*Central(), subject_, kFloodJobs, 4);
  ASSERT_EQ(posted.accepted.size(), kFloodJobs) << posted.refused << " refused, first: " << posted.first_refusal;
  const bool all =
      record.ReadUntil([&] { return record.FinishedCount() >= kFloodJobs; }, start + (kSanitized ? 480s : 100s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(all) << record.FinishedCount() << " of " << kFloodJobs << " jobs finished in " << took.count() << " ms";

  std::size_t wrong = 0;
  std::string first_wrong;
  for (const auto& id : posted.accepted) {
    const auto signals = record.Signals(id);
    if (signals != std::vector<std::string>{"processing", "completed"} && wrong++ == 0) {
      first_wrong = id + ": " + Joined(signals);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first: " << first_wrong;
  // The double's job records agree.
  const Json jobs = TestCall("GET", "/jobs");
  const std::set<std::string> ids(posted.accepted.begin(), posted.accepted.end());
  std::size_t completed = 0;
  for (const auto& job : jobs) {
    if (ids.contains(job.value("id", "")) && job.value("status", "") == "completed") ++completed;
  }
  EXPECT_EQ(completed, kFloodJobs);
  // The device was busy while jobs ran and is ready again once all are done.
  EXPECT_TRUE(record.ReadUntil([&] { return record.Device("Dummy Print Device") == "ready"; }, Clock::now() + 10s))
      << record.Device("Dummy Print Device");

  const long peak_kb = StatusKb(run->Pid(), "VmHWM");
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kFloodPeakKb) << "idle: " << idle_kb << " kB";
  RecordProperty("flood_ms", std::to_string(took.count()));
  RecordProperty("idle_rss_kb", std::to_string(idle_kb));
  RecordProperty("peak_rss_kb", std::to_string(peak_kb));
  std::cout << "flood of " << kFloodJobs << " jobs: all completed after " << took.count() << " ms; agent RSS idle "
            << idle_kb << " kB, peak " << peak_kb << " kB\n";

  // Still serving.
  const Json after = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(after.contains("id")) << after.dump();
  const std::string last = after["id"].get<std::string>();
  ASSERT_TRUE(record.ReadUntil([&] { return record.Finished(last); }, Clock::now() + 30s))
      << Joined(record.Signals(last));
  EXPECT_EQ(record.Signals(last), (std::vector<std::string>{"processing", "completed"}));

  ProcessOutcome stop = Korvel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  // The stop marker is looked for every 2 s.
  const auto stopped = run->WaitExit(10s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);
  std::string missing;
  const std::string out = run->Output();
  EXPECT_TRUE(InOrder(out, kRunClosingLines, &missing))
      << missing << " missing from the end of\n"
      << out.substr(out.size() - std::min<std::size_t>(out.size(), 4000));
}

// The broker killed and started again several times while jobs are posted
// without a break: every signal the agent gives reaches the double, in order
// per job, and the agent is back after each outage. The broker keeps no
// session for an agent that is away, so a job the double publishes while
// the agent reconnects (or one that dies with a killed broker) never
// reaches it; such a job must have no signal at all, and the agent must
// never have seen it.
TEST_F(KorvelJobsLoadE2ETest, JobsPostedWhileTheBrokerIsRestartedLoseNoSignal) {
  // Long enough that jobs are still running when the broker goes.
  auto run = StartRun(true, {"KORVEL_DUMMY_PAUSE=20ms"});
  ASSERT_TRUE(run);
  AgentRecord record(*Central(), subject_);
  ASSERT_TRUE(record.SkipToNow());
  SteadyPoster poster(*Central(), subject_);

  const std::vector<int> pauses_ms = {200, 1500, 500, 3000};
  for (std::size_t round = 0; round < pauses_ms.size(); ++round) {
    SCOPED_TRACE(fmt::format("outage {} of {} ms", round + 1, pauses_ms[round]));
    // Jobs flow between outages.
    const std::size_t finished = record.FinishedCount();
    ASSERT_TRUE(record.ReadUntil([&] { return record.FinishedCount() >= finished + 20; }, Clock::now() + 60s))
        << run->Output();
    const std::size_t announced = record.Announcements();
    const Json restart = TestCall("POST", "/broker/restart", Json{{"pause_ms", pauses_ms[round]}});
    ASSERT_TRUE(restart.contains("since")) << restart.dump();
    const auto since = restart["since"].get<std::uint64_t>();
    ASSERT_TRUE(record.ReadUntil([&] { return record.BrokerUpAfter(since); }, Clock::now() + 30s));
    // Back once it announces itself again.
    ASSERT_TRUE(record.ReadUntil([&] { return record.Announcements() > announced; }, Clock::now() + 60s))
        << run->Output();
  }
  const Posted posted = poster.Stop();
  const std::string kHeld = "Job status signal held until connected";

  // Jobs reach the agent in the order the double published them: once a
  // last one has finished, every earlier one has reached the agent or never
  // will.
  const Json last = TestCall("POST", "/jobs", Json{{"korvel", subject_}, {"payload", kSmallPayload}});
  ASSERT_TRUE(last.contains("id")) << last.dump();
  const std::string last_id = last["id"].get<std::string>();
  ASSERT_TRUE(record.ReadUntil([&] { return record.Finished(last_id); }, Clock::now() + 60s)) << run->Output();
  // The agent's output is read by a thread of its own: once it shows the
  // last job, it shows every job received before it.
  ASSERT_TRUE(run->WaitForOutput(last_id, 30s)) << run->Output();
  const std::string out = run->Output();
  std::vector<std::string> received;
  std::vector<std::string> not_delivered;
  for (const auto& id : posted.accepted) {
    (out.find(id) != std::string::npos ? received : not_delivered).push_back(id);
  }
  ASSERT_TRUE(record.ReadUntil(
      [&] {
        return std::all_of(received.begin(), received.end(), [&](const auto& id) { return record.Finished(id); });
      },
      Clock::now() + 60s))
      << "some jobs the agent received never finished";

  std::size_t wrong = 0;
  std::string first_wrong;
  for (const auto& id : received) {
    const auto signals = record.Signals(id);
    if (Folded(signals) != std::vector<std::string>{"processing", "completed"} && wrong++ == 0) {
      first_wrong = id + ": " + Joined(signals);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first: " << first_wrong;
  for (const auto& id : not_delivered) {
    EXPECT_EQ(record.Signals(id), std::vector<std::string>()) << id;
  }
  // The double's job records agree: finished where the agent got the job,
  // still waiting where it did not.
  std::map<std::string, std::string> stored;
  for (const auto& job : TestCall("GET", "/jobs")) stored[job.value("id", "")] = job.value("status", "");
  const auto count = [&](const std::vector<std::string>& ids, const std::string& status) {
    return std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return stored[id] == status; });
  };
  EXPECT_EQ(count(received, "completed"), static_cast<std::ptrdiff_t>(received.size()));
  EXPECT_EQ(count(not_delivered, "pending"), static_cast<std::ptrdiff_t>(not_delivered.size()));
  EXPECT_GT(received.size(), 4 * 20u);
  std::size_t held = 0;
  for (std::size_t at = out.find(kHeld); at != std::string::npos; at = out.find(kHeld, at + 1)) ++held;
  std::cout << posted.accepted.size() << " jobs accepted (" << posted.refused << " refused while the broker was away), "
            << received.size() << " reached the agent and finished, " << not_delivered.size()
            << " were published while it was away; " << held << " signals held through outages\n";

  run->Signal(SIGTERM);
  const auto ended = run->WaitExit(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0);
}

}  // namespace
}  // namespace korvel::testing
