/*
 * Turns queued printer jobs into single prints and feeds them to one printer in order. AddJob
 * places a job in jobs_; the worker thread takes it out, expands it and runs the prints one after
 * another, giving up the job at the first failure. A print reads its file from the spooler folder,
 * waits for the printer, sends the data and waits again. Start creates the context, the
 * communicator and then the worker; Stop ends the worker before it stops the communicator that the
 * worker uses.
 */
#include "marking/zel_output_device_handler.h"

#include <filesystem>

#include "util/safe_fs.h"

namespace korvel::marking {

// Treats the parts between slashes as a stack: ".." removes the last one if there is one, while
// empty parts and "." are skipped. For "/a/./b/../../../c" the stack goes a, then a b, then a,
// then empty, stays empty at the third "..", and ends as "c". Only the text is examined; links are
// not resolved here.
std::string ConfineImageName(std::string_view image_file) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The equality lets a name that ends in "/" take a last round with an empty part: "a/" has size
  // 2 and start becomes 2.
  while (start <= image_file.size()) {
    const auto slash = image_file.find('/', start);
    const auto end = slash == std::string_view::npos ? image_file.size() : slash;
    const std::string_view part = image_file.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string name;
  for (const auto part : parts) {
    if (!name.empty()) name += '/';
    name += part;
  }
  return name;
}

// Job copies form the outer loop, so complete sets come out one after another. With 2 job copies,
// material A twice and B once, the order is A_0_0, A_0_1, B_0_0, A_1_0, A_1_1, B_1_0. A count of
// zero or less gives no prints.
std::vector<ZelPrintJob> ExpandPrintJobs(const OutputDeviceJob& job) {
  std::vector<ZelPrintJob> prints;
  for (std::int64_t c1 = 0; c1 < job.number_of_copies; ++c1) {
    for (const OutputDeviceJobMat& mat : job.mats) {
      for (std::int64_t c2 = 0; c2 < mat.number_of_copies; ++c2) {
        ZelPrintJob print;
        print.id = fmt::format("{}_{}_{}", mat.id, c1, c2);
        print.job_id = mat.job_id;
        print.material_number = mat.material_number;
        print.material_name = mat.material_variant;
        print.spooler_folder = job.spooler_folder;
        print.image_name = ConfineImageName(mat.image_file);
        // The confined name has no leading "/", which matters because joining an absolute path
        // would discard the folder.
        print.image_file = (std::filesystem::path(job.spooler_folder) / print.image_name).lexically_normal().string();
        prints.push_back(std::move(print));
      }
    }
  }
  return prints;
}

// The queue capacity is read from the member options_, which is declared before jobs_ and
// therefore already initialised; the parameter has been moved from by then.
ZelOutputDeviceHandler::ZelOutputDeviceHandler(ZelOutputDeviceHandlerOptions options)
    : options_(std::move(options)), jobs_(options_.queue_capacity) {}

ZelOutputDeviceHandler::~ZelOutputDeviceHandler() { Stop(); }

void ZelOutputDeviceHandler::Start(const logging::LoggerFactory* logger_factory, MarkingPrintStatusSignaler* signaler) {
  std::lock_guard lock(lifecycle_mu_);
  // A handler runs at most once, since Stop bars a later Start. A null factory leaves it
  // unstarted, so another Start can still succeed.
  if (started_ || stopped_ || logger_factory == nullptr) return;
  started_ = true;
  logger_ = logger_factory->NewNamedLogger(MakeLoggerName("zel_output_device_handler", options_.device_config.name));
  signaler_ = signaler;
  logger_.Info("Start");
  ctx_.emplace(Context().WithCancel());
  comm_ = std::make_unique<ZelCommunicator>(ZelCommunicatorOptions{
      .config = options_.device_config,
      .common_polling_interval = options_.common_polling_interval,
      .ctx = ctx_->context,
      .signaler = signaler,
      .max_errors_for_total_cancel = options_.max_errors_for_total_cancel,
      .timings = options_.timings,
      .connector_factory = options_.connector_factory,
  });
  comm_->Start(*logger_factory);
  // Started last, because the worker uses ctx_ and comm_ without taking lifecycle_mu_.
  worker_ = std::jthread([this](std::stop_token stop) { OutputDeviceJobWorker(stop); });
}

// Must not be called from a job's status callback: that runs on the worker thread, which this
// method joins.
void ZelOutputDeviceHandler::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Releases callers of AddJob that wait on a full queue. They do not hold lifecycle_mu_, so they
  // cannot block this method.
  stop_.request_stop();
  // Cancelled before the join, so that the worker leaves its job at the next check between prints
  // instead of working through the rest.
  if (ctx_) ctx_->cancel.Cancel();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  jobs_.Close();
  // Comes after the join because a print in progress still calls the communicator.
  if (comm_) comm_->Stop();
}

// A full queue makes the caller wait, which is why Send is given the token of stop_.
void ZelOutputDeviceHandler::AddJob(std::shared_ptr<OutputDeviceJob> job) {
  if (!job) return;
  logger_.Info("AddJob", logging::String("jobID", job->id), logging::String("spoolerFolder", job->spooler_folder));
  (void)jobs_.Send(std::move(job), stop_.get_token());
}

std::vector<domain::device::StatusSignal> ZelOutputDeviceHandler::DeviceStatus() {
  // Guards comm_ against a concurrent Start. A call made during Stop waits until the worker has
  // been joined.
  std::lock_guard lock(lifecycle_mu_);
  if (!comm_) return {};
  return comm_->DeviceStatus();
}

void ZelOutputDeviceHandler::OutputDeviceJobWorker(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested() || ctx_->context.Stopped()) return;
    auto job = jobs_.Receive(stop);
    if (!job) {
      // An empty result can come from a stop request as well as from a closed queue; only the
      // closed queue is logged as an error.
      if (stop.stop_requested() || ctx_->context.Stopped()) return;
      logger_.Error("outputDeviceJobWorker(): Jobs channel closed before stopping the handler => stopping");
      return;
    }
    ProcessOutputDeviceJob(**job);
  }
}

void ZelOutputDeviceHandler::ProcessOutputDeviceJob(OutputDeviceJob& job) {
  const auto report = [&job](const char* status, std::string text) {
    if (job.status_change_callback) job.status_change_callback(status, text);
  };
  const std::vector<ZelPrintJob> prints = ExpandPrintJobs(job);
  // A job with no copies or no materials counts as completed, not as failed.
  if (prints.empty()) {
    logger_.Info("processOutputDeviceJob: Job has no materials to print => job is finished",
                 logging::String("jobID", job.id));
    report(domain::job::kCompleted, fmt::format("No materials to print for the job {}", job.id));
    return;
  }
  for (const ZelPrintJob& print : prints) {
    // Looked at before each print, the first included, so a stop between prints is reported as
    // cancelled rather than failed.
    if (ctx_->context.Stopped()) {
      report(domain::job::kCanceled, fmt::format("Handler stopped while processing the job {}", job.id));
      return;
    }
    if (auto printed = ProcessZelPrintJob(print); !printed) {
      report(domain::job::kFailed,
             fmt::format("Failed to print ZEL print job {}: {}", print.id, printed.error().Text()));
      return;
    }
  }
  report(domain::job::kCompleted, fmt::format("Printed all ZEL print jobs for the job {}", job.id));
}

Result<> ZelOutputDeviceHandler::ProcessZelPrintJob(const ZelPrintJob& print) {
  // A function rather than a list, because the BEGIN and END lines each need their own copy of the
  // attributes.
  const auto attrs = [&print] {
    return std::vector<logging::Attr>{logging::String("zelJobId", print.id), logging::String("jobId", print.job_id),
                                      logging::String("materialNumber", print.material_number),
                                      logging::String("materialName", print.material_name),
                                      logging::String("imageFile", print.image_file)};
  };
  logger_.Log(logging::Level::kInfo, "processZelPrintJob: BEGIN", attrs());
  comm_->SetJobProcessing(true);
  // The destructor clears the processing flag and logs END on every return below, so an early
  // failure cannot leave the communicator marked as processing.
  struct End {
    ZelOutputDeviceHandler* self;
    const std::function<std::vector<logging::Attr>()> attrs;
    ~End() {
      self->comm_->SetJobProcessing(false);
      self->logger_.Log(logging::Level::kInfo, "processZelPrintJob: END", attrs());
    }
  } end{this, attrs};

  logger_.Debug("processZelPrintJob: reading file", logging::String("imageFile", print.image_file));
  // The material names the file; the spooler folder bounds where it may be.
  auto folder = util::SafeFS::Open(print.spooler_folder);
  if (!folder) return FailWrap(folder.error(), "open spooler folder");
  // A name such as ".." is reduced to nothing by ConfineImageName; it is reported like a missing
  // file.
  if (print.image_name.empty()) return Failf("file to print does not exist: {}", print.image_file);
  if (auto st = folder->Stat(print.image_name); !st) {
    if (st.error().IsNotFound()) return Failf("file to print does not exist: {}", print.image_file);
    return Fail(st.error());
  }
  // The whole file is in memory before the printer is waited for, so an unreadable file fails the
  // print without anything being sent.
  auto content = folder->ReadFile(print.image_name);
  if (!content) return Fail(content.error());

  logger_.Debug("processZelPrintJob: waiting for device ready (before print)");
  if (auto ready = comm_->WaitForReady(); !ready) return ready;
  // Signalled only once the printer is ready and the data is at hand, so earlier failures do not
  // report it as busy.
  SignalDeviceStatus(domain::device::kBusy, "Processing print job");
  logger_.Debug("processZelPrintJob: sending print job data to device");
  if (!comm_->SendPrintJobData("", *content)) return Fail("failed to send print job data");
  logger_.Debug("processZelPrintJob: waiting for device ready (after print)");
  // Success means that the printer became ready again after taking the data. If this wait fails,
  // the print counts as failed although its data was sent.
  if (auto ready = comm_->WaitForReady(); !ready) return ready;
  logger_.Debug("processZelPrintJob: print job completed, querying device status");
  return Ok();
}

void ZelOutputDeviceHandler::SignalDeviceStatus(const std::string& status, const std::string& text) {
  // The signaler is optional, and the result of signalling is dropped so that a lost status
  // message does not fail the print.
  if (signaler_ == nullptr) return;
  (void)signaler_->SignalDeviceStatus({options_.device_config.name, status, text});
}

}  // namespace korvel::marking
