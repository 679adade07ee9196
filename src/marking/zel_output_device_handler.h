// ZelOutputDeviceHandler: the output device handler of one ZEL printer. It
// owns the printer's communicator, queues the printer jobs routed to the
// printer and works them off one at a time on its own thread: each job is
// expanded into single prints (job copies x materials x material copies),
// each print's data file is sent once the printer is ready, and the job's
// status callback gets exactly one final report. AddJob and DeviceStatus
// may be called from any thread; Start and Stop by the owner.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "marking/ports.h"
#include "marking/zel_communicator.h"

namespace korvel::marking {

inline constexpr std::size_t kOutputDeviceJobQueueCapacity = 1000;

// One single print of a printer job.
struct ZelPrintJob {
  std::string id{};  // "<material id>_<job copy>_<material copy>"
  std::string job_id{};
  std::string material_number{};
  std::string material_name{};
  std::string image_file{};  // inside the job's spooler folder
  // The folder and the confined name inside it that image_file joins.
  std::string spooler_folder{};
  std::string image_name{};

  friend bool operator==(const ZelPrintJob&, const ZelPrintJob&) = default;
};

// The single prints of a job in print order. The image path of each is
// the material's file name resolved inside the spooler folder: "..", an
// absolute name or a link cannot lead out of it (see ConfineImagePath).
std::vector<ZelPrintJob> ExpandPrintJobs(const OutputDeviceJob& job);

// image_file as a name inside the spooler folder, lexically normalised:
// a leading "/" and ".." that would climb above the folder are dropped
// ("/etc/x" -> "etc/x", "../../x" -> "x", "a/../b" -> "b"). Empty when
// nothing is left.
std::string ConfineImageName(std::string_view image_file);

struct ZelOutputDeviceHandlerOptions {
  std::chrono::nanoseconds common_polling_interval{0};
  OutputDeviceConfig device_config{};
  std::size_t queue_capacity = kOutputDeviceJobQueueCapacity;
  ZelTimings timings{};
  int max_errors_for_total_cancel = 5;
  // Tests: replaces the connector chosen by configuration.
  std::function<std::unique_ptr<ZelConnector>()> connector_factory{};
};

class ZelOutputDeviceHandler final : public OutputDeviceHandler, public DeviceStatusReporter {
 public:
  explicit ZelOutputDeviceHandler(ZelOutputDeviceHandlerOptions options);
  ~ZelOutputDeviceHandler() override;

  void AddJob(std::shared_ptr<OutputDeviceJob> job) override;
  void Start(const logging::LoggerFactory* logger_factory, MarkingPrintStatusSignaler* signaler) override;
  void Stop() override;
  std::vector<domain::device::StatusSignal> DeviceStatus() override;

  const OutputDeviceConfig& DeviceConfig() const { return options_.device_config; }

 private:
  void OutputDeviceJobWorker(std::stop_token stop);
  void ProcessOutputDeviceJob(OutputDeviceJob& job);
  Result<> ProcessZelPrintJob(const ZelPrintJob& print);
  void SignalDeviceStatus(const std::string& status, const std::string& text);

  ZelOutputDeviceHandlerOptions options_;
  Channel<std::shared_ptr<OutputDeviceJob>> jobs_;
  logging::Logger logger_;
  MarkingPrintStatusSignaler* signaler_ = nullptr;
  std::optional<CancellableContext> ctx_;
  std::unique_ptr<ZelCommunicator> comm_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::stop_source stop_;  // requested by Stop: ends AddJob waits
  std::jthread worker_;
};

}  // namespace korvel::marking
