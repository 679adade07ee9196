/*
 * Checks the printer protocol from the bottom up: decoding status answers, validating request
 * parameters, logging once per failure, reading responses, and the communicator that combines
 * them. The lower layers are driven by tables and scripted reads without a device. For the
 * communicator, a fake connector hands out queued outcomes and records requests, while a signaler
 * records the statuses that come out. Both are shared with the communicator's polling thread and
 * guarded by mutexes. Communicator tests that queue failures first wait for the startup poll, so
 * that it can't use up an outcome meant for a later query.
 */
#include <gtest/gtest.h>

#include <deque>

#include "logging/testing.h"
#include "marking/zel_communicator.h"
#include "marking/zel_connector.h"
#include "marking/zel_state.h"

namespace korvel::marking {
namespace {

using namespace std::chrono_literals;
using logging::Level;

// An answer has nine characters: online flag, state, six digits of labels left, and an interpreter
// flag. Y-000012Y is thus online, without error, with 12 labels to go, and busy because of the
// final Y. Surrounding CR and LF are dropped before the length is checked, so the eight characters
// of Y-00000N are invalid. A count that isn't a number, as in 0a0000, reads as 0 and leaves the
// state alone.
TEST(ZelStateTest, AnswersAndDerivedStatus) {
  struct Case {
    const char* answer;
    const char* state;
    const char* status;
    const char* text;
    std::int64_t labels;
  } cases[] = {
      {"Y-000000N", "NoError", "ready", "", 0},
      {"N-000000N", "NoError", "busy", "CommNotOnline", 0},
      {"Y-000012Y", "NoError", "busy", "CommInterpreterIsActive", 12},
      {"YP000000N", "OutOfPaper", "error", "OutOfPaper", 0},
      {"YQ000000N", "CommUnknownStatusChar", "error", "CommUnknownStatusChar", 0},
      {"Y-00000N", "CommInvalid", "error", "CommInvalid", 0},
      {"\r\nY-000000N\r\n", "NoError", "ready", "", 0},
      {"Y-0a0000N", "NoError", "ready", "", 0},
  };
  for (const auto& c : cases) {
    const auto r = ZelStateQueryResult::FromAnswer(c.answer);
    EXPECT_EQ(r.state, c.state) << c.answer;
    EXPECT_EQ(GetDeviceStatus(r), c.status) << c.answer;
    EXPECT_EQ(GetDeviceStatusText(r), c.text) << c.answer;
    EXPECT_EQ(r.LabelsToPrintFromChars(), c.labels) << c.answer;
  }
  // Having no result yet is unknown, which differs from offline, where a connection was tried and
  // failed. Neither carries a text.
  EXPECT_EQ(GetDeviceStatus(std::nullopt), "unknown");
  EXPECT_EQ(GetDeviceStatusText(std::nullopt), "");
  const auto offline = ZelStateQueryResult::Comm(kCommNotConnected);
  EXPECT_EQ(GetDeviceStatus(offline), "offline");
  EXPECT_EQ(GetDeviceStatusText(offline), "");
  EXPECT_FALSE(offline.IsConnected());
  EXPECT_TRUE(ZelStateQueryResult::FromAnswer("Y-000000N").IsReady());
  EXPECT_TRUE(ZelStateQueryResult::FromAnswer("Y-000003Y").IsBusy());
  EXPECT_TRUE(ZelStateQueryResult::FromAnswer("YZ000000N").IsError());
  EXPECT_EQ(ZelStateCharCount(), 39u);
  EXPECT_EQ(ZelStateForChar('x'), "StackerFull");
  EXPECT_EQ(ZelStateForChar('R'), "RibbonDectectedInThermalDirectMode");
  // State characters are case-sensitive, and one without an entry gives an empty result, not a
  // default state.
  EXPECT_FALSE(ZelStateForChar('q'));
}

TEST(ZelStateTest, CommandBytes) {
  // The hex escape ends at the s, which isn't a hex digit, so the expected text is two bytes: ESC
  // and s.
  EXPECT_EQ(GetJScriptQueryBytes("ESCs"), "\x1bs");
  EXPECT_EQ(GetJScriptQueryBytes("ESCt"), "\x1bt");
  // Names of control characters are replaced wherever they stand and other letters are kept: a
  // stays, CRLF becomes two bytes and ESC one.
  EXPECT_EQ(GetJScriptQueryBytes("aCRLFESC"), "a\r\n\x1b");
}

TEST(SendDataParamsTest, CheckResponseReadMode) {
  struct Case {
    const char* mode;
    // The length matters in Exact mode alone, where it must lie between 1 and 1048576 inclusive.
    // UntilCr accepts even -1.
    std::int64_t len;
    const char* error;
  } cases[] = {
      {"None", 0, nullptr},
      {"UntilCr", -1, nullptr},
      {"UntilTimeout", 0, nullptr},
      {"Exact", 9, nullptr},
      {"Exact", 0, "invalid expected response length: 0"},
      {"Exact", 1048577, "expected response length too large: 1048577"},
      {"Exact", 1048576, nullptr},
      {"Sometimes", 1, "unsupported response read mode: Sometimes"},
  };
  for (const auto& c : cases) {
    const SendDataParams p{"x", "", c.mode, c.len};
    auto result = p.CheckResponseReadMode();
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.mode << " " << c.len;
    } else {
      ASSERT_FALSE(result) << c.mode;
      EXPECT_EQ(result.error().Text(), c.error);
    }
  }
}

TEST(LogOnceTest, OnceUntilReset) {
  auto handler = logging::testing::CapturingHandler::Create();
  const logging::Logger logger = handler->NewLogger();
  // State is kept per key: a failure is logged the first time, repeats are silent, and a success
  // is logged only if it ends a failure. That success also clears the key, so the second recovery
  // is silent too.
  LogOnce once;
  once.Log(logger, Level::kInfo, "k", true, "recovered");  // never failed: silent
  once.Log(logger, Level::kWarn, "k", false, "Failed to open LAN connection.");
  once.Log(logger, Level::kWarn, "k", false, "Failed to open LAN connection.");
  once.Log(logger, Level::kError, "other", false, "no dot");
  once.Log(logger, Level::kInfo, "k", true, "recovered");
  once.Log(logger, Level::kInfo, "k", true, "recovered");
  once.Log(logger, Level{2}, "odd", false, "never");
  const auto records = handler->Records();
  // Seven calls leave three records: the first failure of k, the failure of other, and one
  // recovery. The call with level 2 leaves none.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Failed to open LAN connection. This warning will only be logged once");
  // A full stop is added before the suffix only when the message lacks one, and the suffix says
  // warning even for an error.
  EXPECT_EQ(records[1].message, "no dot. This warning will only be logged once");
  EXPECT_EQ(records[2].message, "recovered");
}

// Serves reads from a script: each entry is one read's bytes, or a time-out
// (nullopt), or the end of the stream.
struct ScriptedReads {
  struct Step {
    std::optional<std::string> bytes;
    // Takes precedence over bytes, so a closing step is written with nullopt and true.
    bool closed = false;
  };
  std::deque<Step> steps;
  int calls = 0;

  // The returned function captures this, so the script object must stay in place for as long as
  // the function is used.
  ReadFn Fn() {
    return [this](std::span<char> buffer, std::chrono::steady_clock::time_point) -> Result<ReadChunk> {
      ++calls;
      // An exhausted script behaves like a silent line and reports a time-out on every further
      // call.
      if (steps.empty()) return ReadChunk{0, true, false};
      Step step = steps.front();
      steps.pop_front();
      if (step.closed) return ReadChunk{0, false, true};
      if (!step.bytes) return ReadChunk{0, true, false};
      // Bytes beyond the buffer's size are lost, as the step has already been removed. An empty
      // string gives a chunk of 0 bytes that is neither a time-out nor a close, and the reader
      // must go on after it.
      const std::size_t n = std::min(buffer.size(), step.bytes->size());
      std::copy_n(step.bytes->data(), n, buffer.data());
      return ReadChunk{n, false, false};
    };
  }
};

// The modes differ in what ends a response. Exact needs its full length, so a time-out or close is
// a failure; UntilCr needs the CR to be the last byte; UntilTimeout treats both time-out and close
// as a normal end and returns what it has, even nothing. Surplus bytes fail the whole response
// instead of being cut off: ten bytes for an expected nine yield no answer.
TEST(ReadResponseTest, Modes) {
  struct Case {
    const char* name;
    const char* mode;
    std::int64_t len;
    std::vector<ScriptedReads::Step> steps;
    std::optional<std::string> want;  // nullopt: failure
    const char* error;
  } cases[] = {
      {"exact in one", "Exact", 9, {{"Y-000000N"}}, "Y-000000N", nullptr},
      {"exact in fragments", "Exact", 9, {{"Y-0"}, {""}, {"0000"}, {"0N"}}, "Y-000000N", nullptr},
      {"exact too long",
       "Exact",
       9,
       {{"Y-000000NX"}},
       std::nullopt,
       "response is larger than expected: 10 > 9 => discard it"},
      {"exact stalls", "Exact", 9, {{"Y-00"}, {std::nullopt}}, std::nullopt, "timeout occurred while reading response"},
      {"exact ends early", "Exact", 9, {{"Y-00"}, {std::nullopt, true}}, std::nullopt, "connection closed"},
      {"cr ends", "UntilCr", 0, {{"ab"}, {"c\r"}}, "abc\r", nullptr},
      {"bytes after cr",
       "UntilCr",
       0,
       {{"ab\rxy"}},
       std::nullopt,
       "response is larger than expected: 2 bytes of data is following the CR => discard it"},
      {"until timeout", "UntilTimeout", 0, {{"ab"}, {"cd"}, {std::nullopt}}, "abcd", nullptr},
      {"until timeout nothing", "UntilTimeout", 0, {{std::nullopt}}, "", nullptr},
      {"until timeout closed", "UntilTimeout", 0, {{"ab"}, {std::nullopt, true}}, "ab", nullptr},
  };
  for (const auto& c : cases) {
    // The inner braces pick the deque's iterator-range constructor, so each case gets its own copy
    // of the steps and a call count of 0.
    ScriptedReads reads{{c.steps.begin(), c.steps.end()}};
    auto answer = ReadResponse(logging::Logger(), "LAN", reads.Fn(), c.mode, c.len, 5s);
    if (c.want) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
      EXPECT_EQ(*answer, *c.want) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      // Only a part of the message is compared, which leaves room for context around it.
      EXPECT_NE(answer.error().Text().find(c.error), std::string::npos) << c.name << ": " << answer.error().Text();
    }
  }
  ScriptedReads none{{{"never read"}}};
  auto empty = ReadResponse(logging::Logger(), "USB", none.Fn(), "None", 0, 5s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // Mode None must not touch the connection at all; a read here could swallow bytes or wait for
  // nothing.
  EXPECT_EQ(none.calls, 0);
  ScriptedReads expired{{{"late"}}};
  // With a time-out of zero the deadline has passed before the first read, so the call fails
  // without reading the waiting bytes.
  auto late = ReadResponse(logging::Logger(), "LAN", expired.Fn(), "Exact", 9, 0s);
  ASSERT_FALSE(late);
  EXPECT_EQ(expired.calls, 0);
}

// A connector that answers from a queue of outcomes and records requests.
class FakeConnector final : public ZelConnector {
 public:
  // Held through a shared_ptr because the communicator owns the connector, while the test still
  // has to queue outcomes and inspect requests.
  struct Shared {
    std::mutex mu;
    std::deque<SendDataResult> outcomes;
    std::vector<SendDataParams> requests;
  };
  explicit FakeConnector(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  SendDataResult SendData(const SendDataParams& params) override {
    std::lock_guard lock(shared_->mu);
    shared_->requests.push_back(params);
    // An empty queue means a ready printer, so polls and commands that a test doesn't care about
    // succeed. Every request takes an outcome, the total cancel command included.
    if (shared_->outcomes.empty()) return {"Y-000000N", kClassNone};
    SendDataResult r = shared_->outcomes.front();
    shared_->outcomes.pop_front();
    return r;
  }
  void Start(const logging::LoggerFactory&) override {}
  void Stop() override {}

 private:
  std::shared_ptr<Shared> shared_;
};

class RecordingSignaler final : public MarkingPrintStatusSignaler {
 public:
  bool SignalDeviceStatus(const domain::device::StatusSignal& signal) override {
    std::lock_guard lock(mu_);
    devices_.push_back(signal);
    return true;
  }
  bool SignalJobStatus(const domain::job::StatusSignal&) override { return true; }
  // Returns a copy made under the lock, since the polling thread may append while the test looks
  // at the list.
  std::vector<domain::device::StatusSignal> Devices() {
    std::lock_guard lock(mu_);
    return devices_;
  }

 private:
  std::mutex mu_;
  std::vector<domain::device::StatusSignal> devices_;
};

class CommunicatorTest : public ::testing::Test {
 protected:
  // The default of one hour leaves just the startup poll running by itself. Later queries then
  // come from the test's own calls, which keeps queued outcomes and calls in step.
  std::unique_ptr<ZelCommunicator> Make(std::optional<std::chrono::nanoseconds> device_interval = std::nullopt,
                                        std::chrono::nanoseconds common = 1h) {
    ZelCommunicatorOptions options;
    options.config =
        OutputDeviceConfig{.name = "ZEL K1 (Hall-2)", .device_type = "ZEL K1", .polling_interval = device_interval};
    options.common_polling_interval = common;
    // A plain pointer, so the communicator must not outlive the fixture; the tests hold it in a
    // local variable.
    options.signaler = &signaler_;
    options.timings.total_cancel_pause = 10ms;
    options.connector_factory = [shared = shared_] { return std::make_unique<FakeConnector>(shared); };
    return std::make_unique<ZelCommunicator>(std::move(options));
  }
  std::shared_ptr<FakeConnector::Shared> shared_ = std::make_shared<FakeConnector::Shared>();
  RecordingSignaler signaler_;
  logging::testing::CapturingLoggerFactory factory_;
};

TEST_F(CommunicatorTest, FailureTable) {
  auto comm = Make();
  // The first poll runs at start; make it see a ready printer.
  comm->Start(factory_);
  // The startup poll has to finish before anything is queued, or it would take the first outcome
  // and shift the whole table by one.
  ASSERT_TRUE(factory_.handler->WaitFor([&](const auto&) { return !signaler_.Devices().empty(); }, 5s));
  EXPECT_EQ(comm->DeviceStatus(), (std::vector<domain::device::StatusSignal>{{"ZEL K1 (Hall-2)", "ready", ""}}));
  struct Case {
    // A connector's error class decides the state before the answer is looked at, and an unknown
    // class counts as an I/O error. A malformed answer without an error class becomes
    // CommInvalidDataReceived here, whereas decoding it directly gives CommInvalid.
    SendDataResult outcome;
    const char* state;
    const char* status;
    const char* text;
  } cases[] = {
      {{"", kClassOpenFailed}, "CommNotConnected", "offline", ""},
      {{"", kClassWriteFailed}, "CommIoError", "error", "CommIoError"},
      {{"", kClassReadFailed}, "CommIoError", "error", "CommIoError"},
      {{"", kClassInvalidArgs}, "CommUnknownError", "error", "CommUnknownError"},
      {{"Y-0000\r\n", kClassNone}, "CommInvalidDataReceived", "error", "CommInvalidDataReceived"},
      {{"YQ000000N", kClassNone}, "CommUnknownStatusChar", "error", "CommUnknownStatusChar"},
      {{"", "Strange"}, "CommIoError", "error", "CommIoError"},
      {{"YP000000N", kClassNone}, "OutOfPaper", "error", "OutOfPaper"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope releases the lock before WaitForReady, whose query takes the same mutex in
      // SendData and would otherwise block forever.
      std::lock_guard lock(shared_->mu);
      shared_->outcomes.push_back(c.outcome);
    }
    // WaitForReady returns after one query on any error state.
    ASSERT_TRUE(comm->WaitForReady()) << c.state;
    const auto last = comm->LastDeviceStatus();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, c.state);
    EXPECT_EQ(comm->DeviceStatus().at(0).status, c.status) << c.state;
    EXPECT_EQ(comm->DeviceStatus().at(0).status_text, c.text) << c.state;
    EXPECT_EQ(signaler_.Devices().back().status, c.status) << c.state;
  }
  EXPECT_TRUE(factory_.handler->Contains(
      Level::kInfo, "Unknown error class encountered in SendData: Strange. This warning will only be logged once"));
  // Declared after comm, the lock is released before comm is destroyed.
  std::lock_guard lock(shared_->mu);
  EXPECT_EQ(shared_->requests.back().data, "\x1bs");
  EXPECT_EQ(shared_->requests.back().response_read_mode, "Exact");
  EXPECT_EQ(shared_->requests.back().exact_response_len, 9);
}

TEST_F(CommunicatorTest, TotalCancelAfterFiveFailedReadsOnly) {
  auto comm = Make();
  comm->Start(factory_);
  ASSERT_TRUE(factory_.handler->WaitFor([&](const auto&) { return !signaler_.Devices().empty(); }, 5s));
  const auto queue = [&](std::vector<const char*> classes) {
    std::lock_guard lock(shared_->mu);
    for (const char* cls : classes) shared_->outcomes.push_back({"", cls});
  };
  const auto cancels = [&] {
    std::lock_guard lock(shared_->mu);
    return std::count_if(shared_->requests.begin(), shared_->requests.end(),
                         [](const SendDataParams& p) { return p.data == "\x1bt"; });
  };
  // Open, write and invalid-argument failures never count.
  queue({kClassReadFailed, kClassReadFailed, kClassOpenFailed, kClassWriteFailed, kClassInvalidArgs, kClassReadFailed,
         kClassReadFailed});
  // Each call uses one outcome. Four of the seven are read failures, so the counter stands at 4
  // and no cancel has been sent.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(comm->WaitForReady());
  EXPECT_EQ(cancels(), 0);
  // The fifth read failure triggers the cancel within the same call. The queue is empty by then,
  // so the cancel itself gets the default successful answer.
  queue({kClassReadFailed});
  ASSERT_TRUE(comm->WaitForReady());
  EXPECT_EQ(cancels(), 1);
  EXPECT_TRUE(factory_.handler->Contains(Level::kWarn, "Error counter for 'total cancel' command increased: 5/5"));
  EXPECT_TRUE(factory_.handler->Contains(Level::kWarn, "sendTotalCancel END"));
  // A success resets the counter; the next failure counts as 1 again.
  queue({kClassReadFailed});
  ASSERT_TRUE(comm->WaitForReady());
  EXPECT_TRUE(factory_.handler->Contains(Level::kWarn, "Error counter for 'total cancel' command increased: 1/5"));
  std::lock_guard lock(shared_->mu);
  const auto it = std::find_if(shared_->requests.begin(), shared_->requests.end(),
                               [](const SendDataParams& p) { return p.data == "\x1bt"; });
  // The cancel is sent without waiting for a response.
  EXPECT_EQ(it->response_read_mode, "None");
  EXPECT_EQ(it->data_description, "totalCancel");
}

TEST_F(CommunicatorTest, PollingIntervalAndNames) {
  // The device's own interval wins over the common one, which applies only when the device has
  // none.
  EXPECT_EQ(Make(2s, 1s)->PollingInterval(), 2s);
  EXPECT_EQ(Make(std::nullopt, 1s)->PollingInterval(), 1s);
  // Letters become lower case, the space and the opening bracket each turn into an underscore, the
  // dot stays, and the separators at both ends are trimmed.
  EXPECT_EQ(ZelCommunicator::LoggerName("-ZEL K1 (Hall.2)-"), "zel_communicator_zel_k1__hall.2");
  auto comm = Make();
  EXPECT_TRUE(comm->DeviceStatus().empty()) << "empty before the first query";
}

TEST_F(CommunicatorTest, StopEndsReadinessWaitAndPolling) {
  {
    std::lock_guard lock(shared_->mu);
    // Not being online counts as busy, not as an error, so WaitForReady keeps asking. The queue
    // must be long enough to last until Stop, as an empty one reports a ready printer and would
    // let the wait succeed.
    for (int i = 0; i < 100000; ++i) shared_->outcomes.push_back({"N-000000N", kClassNone});
  }
  auto comm = Make(std::nullopt, 0s);  // polls without pause
  comm->Start(factory_);
  Result<> waited;
  std::jthread waiter([&] { waited = comm->WaitForReady(); });
  // More than three signals for one unchanging state show that queries are repeating before Stop
  // is called.
  ASSERT_TRUE(factory_.handler->WaitFor([&](const auto&) { return signaler_.Devices().size() > 3; }, 5s));
  comm->Stop();
  // The waiter thread writes waited, so it may be read only after the join.
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrorCondition::kCancelled));
  EXPECT_TRUE(factory_.handler->Contains(Level::kInfo, "ZelCommunicator: queryDeviceStateLoop exited"));
}

}  // namespace
}  // namespace korvel::marking
