/*
 * Drives one printer through its connector from two sides: a polling thread that queries the state
 * in rounds, and a job thread that waits for readiness and sends print data. Both meet at the
 * device lock, which is held over each exchange together with the status update that follows. A
 * single stop source, fired by Stop or by the owner's context, ends the loop and cuts every pause
 * short. Start must come before the job calls, which otherwise fail for want of a connector, and
 * Stop is final.
 */
#include "marking/zel_communicator.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "marking/zel_connector_lan.h"
#include "marking/zel_connector_usb.h"

namespace korvel::marking {

// Shared by the lock wait and the readiness wait, so that callers can recognise a cancellation by
// its condition.
Error CancelledError() { return Error("context canceled", ErrorCondition::kCancelled); }

ZelCommunicator::ZelCommunicator(ZelCommunicatorOptions options) : options_(std::move(options)) {
  // Forwards the context's cancellation to stop_, so waits need to watch only one token. If the
  // context is already cancelled, the callback runs right here, which works because stop_ is
  // declared, and so constructed, before ctx_link_.
  ctx_link_.emplace(options_.ctx.StopToken(), std::function<void()>([this] { stop_.request_stop(); }));
}

ZelCommunicator::~ZelCommunicator() { Stop(); }

// Each space, parenthesis and hyphen becomes an underscore, then underscores at both ends are cut
// and the rest is lowered. "Zel X-200 (Lab)" turns into "Zel_X_200__Lab_" and ends as
// "zel_communicator_zel_x_200__lab"; doubled underscores inside stay.
std::string ZelCommunicator::LoggerName(std::string_view device_name) {
  std::string cleaned(device_name);
  for (char& c : cleaned) {
    if (c == ' ' || c == '(' || c == ')' || c == '-') c = '_';
  }
  const auto first = cleaned.find_first_not_of('_');
  cleaned =
      first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
  std::transform(cleaned.begin(), cleaned.end(), cleaned.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "zel_communicator_" + cleaned;
}

std::unique_ptr<ZelConnector> ZelCommunicator::MakeConnector() {
  // A supplied factory wins over the configured device type.
  if (options_.connector_factory) return options_.connector_factory();
  const OutputDeviceConfig& c = options_.config;
  if (c.IsLanDevice()) {
    return std::make_unique<ZelConnectorLan>(c.host_name, options_.timings.connect_timeout,
                                             options_.timings.io_timeout);
  }
  if (c.IsUsbDevice()) {
    const std::vector<std::string> pids = UsbProductIds(c.device_type);
    // A type without USB identifiers is never found, so it stays offline.
    return ZelConnectorUsb::New(pids.empty() ? "" : kZelUsbVendorId, pids, c.serial_number, c.name,
                                options_.timings.io_timeout, false);
  }
  logger_.Error("unknown connection type for zel device", logging::String("deviceName", c.name),
                logging::String("prnType", c.device_type));
  // An unknown type still gets a connector object, because Start uses the result without a null
  // check.
  return std::make_unique<ZelConnectorDummy>(options_.timings.dummy_delay);
}

void ZelCommunicator::Start(const logging::LoggerFactory& factory) {
  MutexLock lock(lifecycle_mu_);
  // After Stop a Start has no effect, so a communicator cannot be restarted; a new one is needed.
  if (started_ || stopped_) return;
  started_ = true;
  logger_ = factory.NewNamedLogger(LoggerName(options_.config.name));
  connector_ = MakeConnector();
  connector_->Start(factory);
  // The thread comes last because it uses logger_ and connector_ without a lock; both must be set
  // before it runs.
  poller_ = std::jthread([this](std::stop_token stop) { QueryLoop(stop); });
}

// Joins the polling thread, so it must not be called on that thread, for example from within the
// signaler.
void ZelCommunicator::Stop() {
  MutexLock lock(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Pause watches stop_, not the thread's own token. Without this request the join below would
  // last until the current polling pause ran out.
  stop_.request_stop();
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
  // Comes after the join, so that the polling thread is no longer using the connector.
  if (connector_) connector_->Stop();
}

void ZelCommunicator::SetJobProcessing(bool processing) {
  MutexLock lock(job_processing_mu_);
  is_job_processing_ = processing;
}

bool ZelCommunicator::IsJobProcessing() const {
  MutexLock lock(job_processing_mu_);
  return is_job_processing_;
}

std::chrono::nanoseconds ZelCommunicator::PollingInterval() const {
  return options_.config.polling_interval.value_or(options_.common_polling_interval);
}

// Nothing notifies the local condition variable: the wait ends by timeout or by the stop token,
// and the predicate that is always false keeps spurious wakeups from ending it early. A zero or
// negative d does not wait and only reports whether a stop was requested.
bool ZelCommunicator::Pause(std::chrono::nanoseconds d) {
  const std::stop_token token = stop_.get_token();
  if (d.count() <= 0) return !token.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

void ZelCommunicator::QueryLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !Stopped()) {
    bool queried = false;
    // While a job is marked as processing the lock is not even tried, so polling also stays out of
    // the gaps between the job's own exchanges.
    if (!IsJobProcessing() && device_try_mu_.TryLock()) {
      QueryAndSignalDeviceStatusForLockedAccess();
      device_try_mu_.Unlock();
      queried = true;
    }
    // Without an interval a skipped round would spin while a print holds
    // the device; it waits as long as a lock waiter does instead.
    auto pause = PollingInterval();
    if (!queried && pause.count() <= 0) pause = options_.timings.lock_retry;
    if (!Pause(pause)) break;
  }
  logger_.Info("ZelCommunicator: queryDeviceStateLoop exited", logging::String("device", options_.config.name));
}

// Needs the device lock, which also guards the error counter. Every outcome of the exchange is
// mapped to a state result, so callers get a value, not an error.
ZelStateQueryResult ZelCommunicator::QueryCurrentDeviceStatus() {
  const SendDataParams params{"STATUS", GetJScriptQueryBytes("ESCs"), kReadExact, 9};
  const SendDataResult result = connector_->SendData(params);
  const ZelErrorClass& cls = result.error_class;
  if (cls == kClassNone) {
    // A completed exchange resets the counter, even if the answer then turns out to have the wrong
    // length.
    err_counter_total_cancel_ = 0;
    std::string cleaned;
    for (char c : result.answer) {
      if (c != '\r' && c != '\n') cleaned.push_back(c);
    }
    logger_.Debug(fmt::format("Received raw status data: {}", cleaned));
    if (cleaned.size() == kZelStateLength) return ZelStateQueryResult::FromAnswer(cleaned);
    return ZelStateQueryResult::Comm(kCommInvalidDataReceived);
  }
  if (cls == kClassOpenFailed) return ZelStateQueryResult::Comm(kCommNotConnected);
  if (cls == kClassReadFailed) {
    // Only read failures count, and an open or write failure in between does not reset the count.
    // With the default limit of 5, the fifth read failure sends the total cancel.
    ++err_counter_total_cancel_;
    logger_.Warn(fmt::format("Error counter for 'total cancel' command increased: {}/{}", err_counter_total_cancel_,
                             options_.max_errors_for_total_cancel));
    if (err_counter_total_cancel_ >= options_.max_errors_for_total_cancel) SendTotalCancel();
    return ZelStateQueryResult::Comm(kCommIoError);
  }
  if (cls == kClassInvalidArgs) return ZelStateQueryResult::Comm(kCommUnknownError);
  if (cls == kClassWriteFailed) return ZelStateQueryResult::Comm(kCommIoError);
  log_once_.Log(logger_, logging::Level::kInfo, "unknownErrorClass", false,
                fmt::format("Unknown error class encountered in SendData: {}", cls));
  return ZelStateQueryResult::Comm(kCommIoError);
}

void ZelCommunicator::SendTotalCancel() {
  logger_.Warn("sendTotalCancel START");
  // Reset before sending and whatever the outcome, so a printer that stays silent gets the next
  // total cancel only after a full new count of read failures.
  err_counter_total_cancel_ = 0;
  (void)connector_->SendData(SendDataParams{"totalCancel", GetJScriptQueryBytes("ESCt"), kReadNone, 0});
  // The printer needs the pause to clear its buffers; the device lock stays
  // held so that nothing reaches it meanwhile. Stop cuts the pause short.
  Pause(options_.timings.total_cancel_pause);
  logger_.Warn("sendTotalCancel END");
}

void ZelCommunicator::QueryAndSignalDeviceStatusForLockedAccess() {
  ZelStateQueryResult r = QueryCurrentDeviceStatus();
  {
    // Released before signalling, so a signaler that asks for DeviceStatus does not wait on this
    // lock. The device lock is still held, so it must not call WaitForReady or SendPrintJobData.
    MutexLock lock(last_mu_);
    last_device_status_ = r;
  }
  SignalDeviceStatus(r);
}

void ZelCommunicator::SignalDeviceStatus(const ZelStateQueryResult& r) {
  if (options_.signaler == nullptr) return;
  const std::optional<ZelStateQueryResult> value(r);
  (void)options_.signaler->SignalDeviceStatus(
      {options_.config.name, GetDeviceStatus(value), GetDeviceStatusText(value)});
}

std::optional<ZelStateQueryResult> ZelCommunicator::LastDeviceStatus() const {
  MutexLock lock(last_mu_);
  return last_device_status_;
}

std::vector<domain::device::StatusSignal> ZelCommunicator::DeviceStatus() const {
  const auto last = LastDeviceStatus();
  if (!last) return {};
  return {{options_.config.name, GetDeviceStatus(last), GetDeviceStatusText(last)}};
}

// Tries the lock and sleeps lock_retry between attempts, which lets a stop request end the wait. A
// stop is noticed only while waiting: a free lock is taken even after one. On success the caller
// must unlock.
Result<> ZelCommunicator::AcquireLockForDevice() {
  while (!device_try_mu_.TryLock()) {
    if (!Pause(options_.timings.lock_retry)) return Fail(CancelledError());
  }
  return Ok();
}

Result<> ZelCommunicator::WaitForReady() {
  if (!connector_) return Fail("communicator is not started");
  if (auto locked = AcquireLockForDevice(); !locked) return locked;
  for (;;) {
    if (Stopped()) {
      device_try_mu_.Unlock();
      return Fail(CancelledError());
    }
    QueryAndSignalDeviceStatusForLockedAccess();
    const auto last = LastDeviceStatus();
    // The query above has just stored a state, so last holds a value. The loop goes on only while
    // the printer reports no error but is not ready; an error state also ends it with Ok, so the
    // caller must look at the status itself.
    if (last->IsReady() || last->state != kStateNoError) break;
    // The result can be ignored because the loop checks for a stop first. The device lock stays
    // held during the pause, so the polling thread skips its rounds.
    Pause(options_.timings.ready_poll);
  }
  device_try_mu_.Unlock();
  return Ok();
}

// True means the connector reported no error in sending; no answer is read, so it says nothing
// about the printed result. Failures are logged here, and the caller gets only false.
bool ZelCommunicator::SendPrintJobData(std::string_view description, std::string_view data) {
  if (!connector_) {
    logger_.Error("failed to send print job data: communicator is not started");
    return false;
  }
  if (auto locked = AcquireLockForDevice(); !locked) {
    logger_.Error("failed to acquire lock for device", logging::Err(locked.error()));
    return false;
  }
  const SendDataResult result =
      connector_->SendData(SendDataParams{std::string(description), std::string(data), kReadNone, 0});
  device_try_mu_.Unlock();
  if (result.error_class == kClassNone) return true;
  logger_.Error("failed to send print job data", logging::String("errorClass", result.error_class));
  return false;
}

}  // namespace korvel::marking
