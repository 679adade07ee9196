/*
 * Drives the dummy print handler through single jobs and checks what it signals, logs and reports
 * as its state. A Fixture starts the handler with a recording signaler, canned payloads and a
 * capturing logger factory. HandleJob works on the calling thread, so the recorded sequence can be
 * compared whole as soon as it returns. The last test moves the job to a second thread, because
 * Stop has to break a pause of an hour.
 */
#include "jobs/dummy_print_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing.h"
#include "unit/jobs/jobs_test_util.h"

namespace korvel::jobs {
namespace {

using namespace std::chrono_literals;

// Records every signal, job and device alike, in one sequence.
class RecordingSignaler final : public domain::handler::StatusSignaler {
 public:
  Result<> SignalDeviceStatus(const domain::device::StatusSignal& signal) override {
    return Record("device " + signal.device + " " + signal.status);
  }
  Result<> SignalJobStatus(const domain::job::StatusSignal& signal) override {
    return Record("job " + signal.id + " " + signal.status +
                  (signal.status_text.empty() ? "" : " " + signal.status_text));
  }
  std::vector<std::string> Signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }

 private:
  // Both signal methods end here under one lock, so the order between job and device signals is
  // kept.
  Result<> Record(std::string text) {
    std::lock_guard lock(mu_);
    signals_.push_back(std::move(text));
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> signals_;
};

class FakePayloads final : public domain::handler::PayloadResolver {
 public:
  Result<std::shared_ptr<const domain::job::Payload>> PayloadForJob(std::string_view id) override {
    // The id picks the outcome: "broken" fails and "empty" succeeds with a null payload. The
    // handler is expected to turn both into the same "Missing payload" failure.
    if (id == "broken") return Fail(ErrorCondition::kUnavailable, "payload request failed with status 503");
    if (id == "empty") return std::shared_ptr<const domain::job::Payload>();
    return std::make_shared<const domain::job::Payload>(domain::job::Payload{"^XA^XZ", "text/plain", "a.zpl"});
  }
};

struct Fixture {
  // The factory and the signaler are declared before the handler, so they exist when the body
  // passes them to Start.
  explicit Fixture(std::chrono::milliseconds pause = 1ms) : handler(kDummyDeviceName, "ready", pause) {
    handler.Start("/etc/korvel", signaler, std::make_shared<FakePayloads>(), nullptr, factory);
  }
  std::shared_ptr<logging::testing::CapturingLoggerFactory> factory =
      std::make_shared<logging::testing::CapturingLoggerFactory>();
  std::shared_ptr<RecordingSignaler> signaler = std::make_shared<RecordingSignaler>();
  DummyPrintHandler handler;
};

TEST(DummyPrintHandlerTest, WalksAJobThroughItsStatuses) {
  struct Case {
    const char* name;
    std::string id;
    std::string status;
    std::vector<std::string> signals;
  };
  // A job without a payload never makes the device busy, and cancel and delete send no signal at
  // all.
  const std::vector<Case> cases = {
      {"printed",
       "ok",
       "pending",
       {"job ok processing", "device Dummy Print Device busy", "job ok completed", "device Dummy Print Device ready"}},
      {"payload cannot be fetched",
       "broken",
       "pending",
       {"job broken processing", "job broken failed Missing payload"}},
      {"no payload", "empty", "pending", {"job empty processing", "job empty failed Missing payload"}},
      {"cancel", "ok", "cancel", {}},
      {"delete", "ok", "delete", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.handler.HandleJob(testing::MakeJob(c.id, c.status));
    EXPECT_EQ(f.signaler->Signals(), c.signals);
    EXPECT_EQ(f.handler.DeviceStatus(),
              (std::vector<domain::device::StatusSignal>{{"Dummy Print Device", "ready", ""}}));
  }
  Fixture f;
  f.handler.HandleJob(testing::MakeJob("broken"));
  EXPECT_TRUE(f.factory->handler->Contains(logging::Level::kError, "Missing payload"));
  EXPECT_TRUE(f.factory->handler->Contains(logging::Level::kInfo, "DummyPrintHandler starting"));
  EXPECT_EQ(f.handler.JobType(), "marking-print");
}

TEST(DummyPrintHandlerTest, StopEndsThePauseAndLeavesTheJob) {
  Fixture f(1h);
  std::jthread job([&] { f.handler.HandleJob(testing::MakeJob("ok")); });
  // Stop may come before HandleJob has begun or during its pause; no signal is expected in either
  // order.
  f.handler.Stop();
  job.join();
  EXPECT_TRUE(f.signaler->Signals().empty());
  EXPECT_TRUE(f.factory->handler->Contains(logging::Level::kInfo, "DummyPrintHandler stopping"));
}

}  // namespace
}  // namespace korvel::jobs
