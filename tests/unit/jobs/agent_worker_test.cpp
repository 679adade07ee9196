#include "jobs/agent_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "logging/testing.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "unit/jobs/jobs_test_util.h"

namespace korvel::jobs {
namespace {

using namespace std::chrono_literals;
using domain::job::Job;
using JobSignal = domain::job::StatusSignal;
using DeviceSignal = domain::device::StatusSignal;
using testing::FakeHandler;
using testing::FakeHttpClient;
using testing::FakeJobSubscriber;
using testing::FakePublisher;
using testing::MakeJob;

// The real repository with a hook that runs once, on the first read of
// one job, after the stored record was read and before it is returned: the
// place where another task may change the job behind the reader's back.
class HookedRepository final : public LocalJobRepository {
 public:
  explicit HookedRepository(std::shared_ptr<JobRepository> inner) : inner_(std::move(inner)) {}

  void OnFirstRead(std::string id, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_id_ = std::move(id);
    hook_ = std::move(hook);
  }

  Result<bool> Upsert(const Job& job) override { return inner_->Upsert(job); }
  Result<JobRecord> Read(std::string_view id) override {
    auto record = inner_->Read(id);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (id == hook_id_) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    return record;
  }
  Result<bool> Has(std::string_view id) override { return inner_->Has(id); }
  Result<JobRecord> Delete(std::string_view id) override { return inner_->Delete(id); }
  Result<StatusChange> SetStatus(const JobSignal& signal) override { return inner_->SetStatus(signal); }
  Result<std::shared_ptr<const domain::job::Payload>> Payload(std::string_view id, const Context& ctx) override {
    return inner_->Payload(id, ctx);
  }
  Result<std::unique_ptr<JobMap>> JobsFIFO() override { return inner_->JobsFIFO(); }
  Result<std::unique_ptr<JobMap>> JobsFIFOForType(std::string_view type) override {
    return inner_->JobsFIFOForType(type);
  }

 private:
  const std::shared_ptr<JobRepository> inner_;
  std::mutex mu_;
  std::string hook_id_;
  std::function<void()> hook_;
};

class AgentWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewRepo(); }

  std::shared_ptr<JobRepository> NewRepo() {
    config::JobRepoConfig config = config::DefaultRepoConfig();
    auto repo = JobRepository::New(
        &config, std::make_shared<testing::StaticURLResolver>(),
        [] {
          auto identity = std::make_shared<domain::Identity>();
          identity->token_string = "tok";
          return std::shared_ptr<const domain::Identity>(identity);
        },
        factory_, http_);
    EXPECT_TRUE(repo);
    return repo ? std::move(*repo) : nullptr;
  }

  std::unique_ptr<AgentWorker> NewWorker(WorkerOptions options = {}) {
    return std::make_unique<AgentWorker>("/etc/korvel", jobs_, job_pub_, dvc_pub_, repo_, factory_, options);
  }

  std::shared_ptr<HeldSignalStore> OpenStore(const korvel::testing::TempDir& dir) {
    auto store = HeldSignalStore::Open(dir.path(), factory_->NewNamedLogger("held_signals"));
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }

  // Jobs are taken one at a time in arrival order: once the handler has the
  // marker job, every job sent before it has been dealt with.
  void Send(Job job) { ASSERT_TRUE(jobs_->channel->Send(std::move(job))); }
  void Settle(FakeHandler& handler) {
    const std::string marker = "marker-" + std::to_string(markers_++);
    Send(MakeJob(marker));
    ASSERT_TRUE(handler.WaitForHandledId(marker));
  }

  std::shared_ptr<logging::testing::CapturingLoggerFactory> factory_ =
      std::make_shared<logging::testing::CapturingLoggerFactory>();
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<JobRepository> repo_;
  std::shared_ptr<FakeJobSubscriber> jobs_ = std::make_shared<FakeJobSubscriber>();
  std::shared_ptr<FakePublisher<JobSignal>> job_pub_ = std::make_shared<FakePublisher<JobSignal>>();
  std::shared_ptr<FakePublisher<DeviceSignal>> dvc_pub_ = std::make_shared<FakePublisher<DeviceSignal>>();
  int markers_ = 0;
};

TEST_F(AgentWorkerTest, RegistrationStartsTheHandlerOncePerType) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  EXPECT_EQ(handler->starts, 1);
  EXPECT_TRUE(handler->signaler && handler->payloads && handler->jobs);
  auto second = worker->RegisterJobHandler(std::make_shared<FakeHandler>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "job handler with job type marking-print already exists");
  EXPECT_TRUE(second.error().Is(ErrorCondition::kConflict));
}

TEST_F(AgentWorkerTest, IncomingJobsAgainstTheStoredOnes) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  worker->OnConnected();

  // A new pending job is stored and handed to the handler.
  Send(MakeJob("new"));
  ASSERT_TRUE(handler->WaitForHandled(1));
  EXPECT_EQ(handler->Handled()[0].id, "new");
  EXPECT_EQ(repo_->Read("new").value()->status, "pending");

  // The same job again: rejected, the stored state reported back, handled once.
  ASSERT_TRUE(repo_->SetStatus({"new", "processing", "printing"}).value().changed);
  Send(MakeJob("new", "processing"));
  Settle(*handler);
  // Pending cannot follow processing either.
  Send(MakeJob("new"));
  Settle(*handler);
  EXPECT_EQ(job_pub_->Published(),
            (std::vector<JobSignal>{{"new", "processing", "printing"}, {"new", "processing", "printing"}}));

  // A completed job and an incoming cancel: rejected, "completed" reported.
  ASSERT_TRUE(repo_->Upsert(MakeJob("done", "completed")));
  Send(MakeJob("done", "cancel"));
  Settle(*handler);
  EXPECT_EQ(job_pub_->Published().back(), (JobSignal{"done", "completed", ""}));

  // A processing job and an incoming cancel: stored and dispatched.
  ASSERT_TRUE(repo_->Upsert(MakeJob("busy", "processing")));
  Send(MakeJob("busy", "cancel"));
  Settle(*handler);
  EXPECT_EQ(repo_->Read("busy").value()->status, "cancel");
  // An unknown job already processing: stored, not dispatched.
  Send(MakeJob("elsewhere", "processing"));
  Settle(*handler);
  EXPECT_EQ(repo_->Read("elsewhere").value()->status, "processing");

  std::vector<std::string> handled;
  for (const Job& job : handler->Handled()) {
    if (!job.id.starts_with("marker-")) handled.push_back(job.id + ":" + job.status);
  }
  EXPECT_EQ(handled, (std::vector<std::string>{"new:pending", "busy:cancel"}));
}

// The handler finishes a job while Central sends that job again: the job
// task has read the stored job, and the status task stores and publishes
// "completed" before the job task goes on. Central's last word must be
// "completed", and the job must stay finished.
TEST_F(AgentWorkerTest, AStatusStoredWhileAnIncomingJobIsCheckedWins) {
  struct Case {
    const char* name;
    const char* incoming;
  };
  const Case cases[] = {
      {"a duplicate is reported back with the newer status", "processing"},
      {"a cancel that passed the check is refused when stored", "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job_pub = std::make_shared<FakePublisher<JobSignal>>();
    auto jobs = std::make_shared<FakeJobSubscriber>();
    auto repo = std::make_shared<HookedRepository>(repo_);
    auto worker = std::make_unique<AgentWorker>("/etc/korvel", jobs, job_pub, dvc_pub_, repo, factory_);
    auto handler = std::make_shared<FakeHandler>();
    ASSERT_TRUE(worker->RegisterJobHandler(handler));
    ASSERT_TRUE(worker->Start());
    worker->OnConnected();
    const std::string id = std::string("race-") + c.incoming;
    ASSERT_TRUE(repo_->Upsert(MakeJob(id, "processing")));

    repo->OnFirstRead(id, [&] {
      ASSERT_TRUE(handler->signaler->SignalJobStatus({id, "completed", ""}));
      ASSERT_TRUE(job_pub->WaitForPublished(1));
    });
    ASSERT_TRUE(jobs->channel->Send(MakeJob(id, c.incoming)));
    ASSERT_TRUE(jobs->channel->Send(MakeJob("marker")));
    ASSERT_TRUE(handler->WaitForHandledId("marker"));

    EXPECT_EQ(repo_->Read(id).value()->status, "completed");
    EXPECT_EQ(job_pub->Published(), (std::vector<JobSignal>{{id, "completed", ""}, {id, "completed", ""}}));
    for (const Job& handled : handler->Handled()) EXPECT_NE(handled.id, id) << "handed " << handled.status;
    worker->Stop();
    // The next worker would pick them up again at its start.
    for (const std::string& done : {id, std::string("marker")}) ASSERT_TRUE(repo_->Delete(done));
  }
}

TEST(TaskRunnerTest, AFloodOfBlockingTasksNeverExceedsTheThreadCap) {
  constexpr std::size_t kTasks = 3 * kMaxHandlerThreads;
  std::mutex mu;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t most = 0;
  std::size_t done = 0;
  bool release = false;
  TaskRunner runner;
  for (std::size_t i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runner.Submit([&] {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --running;
      ++done;
      changed.notify_all();
    }));
  }
  EXPECT_LE(runner.ThreadCount(), kMaxHandlerThreads);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == kMaxHandlerThreads; }));
  }
  EXPECT_LE(runner.ThreadCount(), kMaxHandlerThreads);
  {
    std::unique_lock lock(mu);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == kTasks; })) << done << " tasks ran";
    EXPECT_EQ(most, kMaxHandlerThreads);
  }
  runner.Join();
}

TEST_F(AgentWorkerTest, AJobWithoutHandlerIsStoredAndLogged) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  Send(MakeJob("rail", "pending", domain::job::kTypeRailAssembler));
  Settle(*handler);
  EXPECT_TRUE(repo_->Has("rail").value());
  EXPECT_TRUE(
      factory_->handler->Contains(logging::Level::kError, "No handler for job rail-assembler with status pending"));
}

TEST_F(AgentWorkerTest, SignalsWhileDisconnectedAreHeldAndSentInOrderOnConnect) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  handler->devices = {{"printer", "ready", ""}};
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  Send(MakeJob("j1"));
  ASSERT_TRUE(handler->WaitForHandled(1));
  ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "processing", ""}));
  ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "completed", ""}));
  ASSERT_TRUE(handler->signaler->SignalDeviceStatus({"printer", "busy", ""}));
  // Nothing is published and the repository keeps the old status until the
  // signals are reported.
  ASSERT_TRUE(worker->WaitForHeldSignals(2, 10s));
  EXPECT_TRUE(job_pub_->Published().empty());
  EXPECT_EQ(repo_->Read("j1").value()->status, "pending");

  worker->OnConnected();
  ASSERT_TRUE(job_pub_->WaitForPublished(2));
  EXPECT_EQ(job_pub_->Published(), (std::vector<JobSignal>{{"j1", "processing", ""}, {"j1", "completed", ""}}));
  EXPECT_EQ(repo_->Read("j1").value()->status, "completed");
  // Every device is reported on connect. The busy change given while
  // disconnected may still be queued when the connection comes; it then
  // goes out as well, before or after that report.
  const DeviceSignal reported{"printer", "ready", ""};
  ASSERT_TRUE(dvc_pub_->WaitForPublished(1));
  if (dvc_pub_->Published()[0] != reported) {
    ASSERT_TRUE(dvc_pub_->WaitForPublished(2));
  }
  EXPECT_THAT(dvc_pub_->Published(), ::testing::Contains(reported)) << "devices are reported on connect";
}

// The held signals also go to the store; the next worker (a restarted
// agent, whose repository is empty) sends them on its first connection,
// before a newer signal of the same job, and the file goes once they are out.
TEST_F(AgentWorkerTest, HeldSignalsOutliveTheWorkerThroughTheStore) {
  korvel::testing::TempDir dir("korvel-worker-held");
  const auto file = dir / std::string(HeldSignalStore::kFileName);
  {
    auto worker = NewWorker({.held_signals = OpenStore(dir)});
    auto handler = std::make_shared<FakeHandler>();
    ASSERT_TRUE(worker->RegisterJobHandler(handler));
    ASSERT_TRUE(worker->Start());
    Send(MakeJob("j1"));
    ASSERT_TRUE(handler->WaitForHandled(1));
    ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "processing", ""}));
    ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "completed", ""}));
    ASSERT_TRUE(worker->WaitForHeldSignals(2, 10s));
    worker->Stop();
  }
  EXPECT_EQ(DecodeHeldSignals(korvel::testing::ReadFile(file)).signals,
            (std::vector<JobSignal>{{"j1", "processing", ""}, {"j1", "completed", ""}}));

  repo_ = NewRepo();
  jobs_ = std::make_shared<FakeJobSubscriber>();
  auto worker = NewWorker({.held_signals = OpenStore(dir)});
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  // Central delivers the job again before the agent could tell it more.
  Send(MakeJob("j1"));
  ASSERT_TRUE(handler->WaitForHandled(1));
  ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "processing", "again"}));
  ASSERT_TRUE(worker->WaitForHeldSignals(3, 10s));
  EXPECT_TRUE(job_pub_->Published().empty());

  worker->OnConnected();
  ASSERT_TRUE(job_pub_->WaitForPublished(3));
  EXPECT_EQ(job_pub_->Published(),
            (std::vector<JobSignal>{{"j1", "processing", ""}, {"j1", "completed", ""}, {"j1", "processing", "again"}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(repo_->Read("j1").value()->status, "processing");
}

TEST_F(AgentWorkerTest, AFailedPublishIsSentAgainAndKeepsTheJobsOrder) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  worker->OnConnected();
  Send(MakeJob("j1"));
  ASSERT_TRUE(handler->WaitForHandled(1));

  // The repository takes "processing", the publication fails: held.
  job_pub_->SetFailing(true);
  ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "processing", ""}));
  ASSERT_TRUE(job_pub_->WaitForFailures(1));
  EXPECT_EQ(repo_->Read("j1").value()->status, "processing");

  // A later signal of the same job waits behind it and goes out after it.
  job_pub_->SetFailing(false);
  ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "completed", ""}));
  ASSERT_TRUE(job_pub_->WaitForPublished(2));
  EXPECT_EQ(job_pub_->Published(), (std::vector<JobSignal>{{"j1", "processing", ""}, {"j1", "completed", ""}}));

  // Held across a reconnect as well: published although the repository
  // sees no change any more.
  Send(MakeJob("j2"));
  ASSERT_TRUE(handler->WaitForHandled(2));
  job_pub_->SetFailing(true);
  ASSERT_TRUE(handler->signaler->SignalJobStatus({"j2", "failed", "no ink"}));
  ASSERT_TRUE(job_pub_->WaitForFailures(2));
  worker->OnDisconnecting();
  job_pub_->SetFailing(false);
  worker->OnConnected();
  ASSERT_TRUE(job_pub_->WaitForPublished(3));
  EXPECT_EQ(job_pub_->Published()[2], (JobSignal{"j2", "failed", "no ink"}));
}

// A held signal that the broker refuses for good is dropped, from memory
// and from the file, so that the job's later signals flow; one that a new
// connection may get through stays held, and later signals wait behind it.
TEST_F(AgentWorkerTest, OnlyTransientPublishFailuresKeepASignalHeld) {
  struct Case {
    const char* name;
    ErrorCondition condition;
    bool held;
  };
  const Case cases[] = {
      {"broker away", ErrorCondition::kUnavailable, true},
      {"no answer in time", ErrorCondition::kDeadlineExceeded, true},
      {"connection taken down", ErrorCondition::kCancelled, true},
      {"refused as malformed or too large", ErrorCondition::kInvalidInput, false},
      {"not authorised", ErrorCondition::kForbidden, false},
      {"client closed meanwhile", ErrorCondition::kConflict, true},
      {"no condition", ErrorCondition::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::testing::TempDir dir("korvel-worker-refused");
    const auto file = dir / std::string(HeldSignalStore::kFileName);
    repo_ = NewRepo();
    jobs_ = std::make_shared<FakeJobSubscriber>();
    job_pub_ = std::make_shared<FakePublisher<JobSignal>>();
    factory_->handler->Clear();
    auto worker = NewWorker({.held_signals = OpenStore(dir)});
    auto handler = std::make_shared<FakeHandler>();
    ASSERT_TRUE(worker->RegisterJobHandler(handler));
    ASSERT_TRUE(worker->Start());
    Send(MakeJob("j1"));
    ASSERT_TRUE(handler->WaitForHandled(1));
    ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "processing", ""}));
    ASSERT_TRUE(worker->WaitForHeldSignals(1, 10s));
    ASSERT_EQ(DecodeHeldSignals(korvel::testing::ReadFile(file)).signals.size(), 1u);

    // The held signal is sent on connect and refused.
    job_pub_->SetFailing(true, c.condition);
    worker->OnConnected();
    ASSERT_TRUE(job_pub_->WaitForFailures(1));
    EXPECT_EQ(factory_->handler->Contains(logging::Level::kError, "Failed to publish status signal, dropping it"),
              !c.held);
    EXPECT_EQ(std::filesystem::exists(file), c.held);

    job_pub_->SetFailing(false);
    ASSERT_TRUE(handler->signaler->SignalJobStatus({"j1", "completed", ""}));
    const std::vector<JobSignal> expected =
        c.held ? std::vector<JobSignal>{{"j1", "processing", ""}, {"j1", "completed", ""}}
               : std::vector<JobSignal>{{"j1", "completed", ""}};
    ASSERT_TRUE(job_pub_->WaitForPublished(expected.size()));
    EXPECT_EQ(job_pub_->Published(), expected);
    worker->Stop();
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is left held";
  }
}

TEST_F(AgentWorkerTest, DeviceSignalsAreDeduplicatedAndReportedOfflineOnDisconnect) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  handler->devices = {{"printer", "busy", ""}, {"labeller", "ready", ""}};
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  worker->OnConnected();
  ASSERT_TRUE(dvc_pub_->WaitForPublished(2));
  for (const char* status : {"busy", "busy", "ready", "busy"}) {
    ASSERT_TRUE(handler->signaler->SignalDeviceStatus({"printer", status, "text " + std::string(status)}));
  }
  ASSERT_TRUE(dvc_pub_->WaitForPublished(5));
  auto published = dvc_pub_->Published();
  EXPECT_EQ(published.size(), 5u);
  EXPECT_EQ(published[2].status, "busy");
  EXPECT_EQ(published[3].status, "ready");
  EXPECT_EQ(published[4].status, "busy");
  auto invalid = handler->signaler->SignalDeviceStatus({" ", "busy", ""});
  EXPECT_FALSE(invalid);

  worker->OnDisconnecting();
  EXPECT_FALSE(worker->Connected());
  published = dvc_pub_->Published();
  ASSERT_EQ(published.size(), 7u);
  EXPECT_EQ(published[5], (DeviceSignal{"printer", "offline", ""}));
  EXPECT_EQ(published[6], (DeviceSignal{"labeller", "offline", ""}));
}

// A device change whose publication is under way when the connection goes
// down: the disconnect waits for it, so "offline" is what Central keeps.
TEST_F(AgentWorkerTest, NoDeviceStatusFollowsTheOfflineReport) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  handler->devices = {{"printer", "ready", ""}};
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  worker->OnConnected();
  ASSERT_TRUE(dvc_pub_->WaitForPublished(1));

  // While "busy" is being published, the disconnect hook runs on another
  // thread (as the messaging client's callback does). Were it not held up,
  // it would be done well within the wait.
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool disconnected_meanwhile = false;
  std::jthread disconnect;
  dvc_pub_->BeforePublish([&](const DeviceSignal& signal) {
    if (signal.status != "busy") return;
    disconnect = std::jthread([&, w = worker.get()] {
      w->OnDisconnecting();
      std::lock_guard lock(mu);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock lock(mu);
    disconnected_meanwhile = done_cv.wait_for(lock, 200ms, [&] { return done; });
  });
  ASSERT_TRUE(handler->signaler->SignalDeviceStatus({"printer", "busy", ""}));
  ASSERT_TRUE(dvc_pub_->WaitForPublished(3));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(done_cv.wait_for(lock, 10s, [&] { return done; }));
  }
  disconnect.join();
  EXPECT_FALSE(disconnected_meanwhile);
  EXPECT_EQ(dvc_pub_->Published(),
            (std::vector<DeviceSignal>{{"printer", "ready", ""}, {"printer", "busy", ""}, {"printer", "offline", ""}}));
  EXPECT_FALSE(worker->Connected());
}

TEST_F(AgentWorkerTest, HeartbeatReportsEveryDeviceWhileConnected) {
  auto worker = NewWorker({.device_heartbeat = 5ms});
  auto handler = std::make_shared<FakeHandler>();
  handler->devices = {{"printer", "ready", ""}};
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  worker->OnConnected();
  EXPECT_TRUE(dvc_pub_->WaitForPublished(4)) << "the connect report and heartbeats";
}

TEST_F(AgentWorkerTest, StopEndsEverythingOnceAndSignalsAfterwardsFail) {
  auto handler = std::make_shared<FakeHandler>();
  {
    auto idle = NewWorker();
    idle->Stop();  // before Start: nothing
  }
  auto worker = NewWorker();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  worker->Stop();
  EXPECT_EQ(handler->stops, 0) << "no Stop before a successful Start";
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(worker->Start()) << "a second Start does nothing";

  // A handler call fetching a payload that never comes ends with the worker.
  http_->Hang(true);
  Result<std::shared_ptr<const domain::job::Payload>> fetched = nullptr;
  handler->on_job = [&](const Job& job) { fetched = handler->payloads->PayloadForJob(job.id); };
  Send(MakeJob("slow"));
  ASSERT_TRUE(http_->WaitForRequests(1, 10s));
  worker->Stop();
  worker->Stop();
  EXPECT_EQ(handler->stops, 1);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().Is(ErrorCondition::kCancelled));
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kInfo, "Worker stopping"));

  auto job = handler->signaler->SignalJobStatus({"slow", "failed", ""});
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Is(ErrorCondition::kCancelled));
  EXPECT_FALSE(handler->signaler->SignalDeviceStatus({"printer", "ready", ""}));
}

TEST_F(AgentWorkerTest, AClosedJobQueueStopsTheWorker) {
  auto worker = NewWorker();
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(worker->RegisterJobHandler(handler));
  ASSERT_TRUE(worker->Start());
  jobs_->channel->Close();
  ASSERT_TRUE(factory_->handler->WaitForMessage("Worker stopping", 10s));
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kInfo, "Job channel closed"));
}

TEST_F(AgentWorkerTest, AFailedSubscriptionFailsStart) {
  jobs_->fail = true;
  auto worker = NewWorker();
  auto started = worker->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "failed to subscribe to job bus: bus is down");
  EXPECT_TRUE(factory_->handler->Contains(logging::Level::kError, "Worker start failed"));
}

}  // namespace
}  // namespace korvel::jobs
