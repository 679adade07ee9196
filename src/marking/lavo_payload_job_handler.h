// LavoPayloadJobHandler: the payload handler of "application/vnd.lavo+xml".
// It hands each payload to the marking application through its folders
// (the payload file in the AutoPrint folder, the result file back, new
// spooler project folders in the spooler folder), routes the printer jobs
// of those projects to the output device handlers and rolls their reports
// up into the agent job's final status. Owned by the marking print job
// handler; one hand-off thread works the payloads off in arrival order and
// one status thread takes the device handlers' reports. AddJob, CancelJob
// and DeleteJob may be called from any thread; Start and Stop by the owner.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "marking/job_processing_queue.h"
#include "marking/ports.h"

namespace korvel::marking {

// One report of a device job, on its way to the status thread.
struct BundleStatusChange {
  std::shared_ptr<LxpSpoolerProjectsBundle> bundle{};
  std::shared_ptr<OutputDeviceJob> device_job{};
  OutputDeviceJobStatus status{};
  std::string status_text{};
};

using BundleStatusChannel = Channel<BundleStatusChange>;
inline constexpr std::size_t kBundleStatusChangeCapacity = 100;
// How often the AutoPrint folder is looked at for the result file.
inline constexpr std::chrono::milliseconds kLxpResultTick{200};

// The names of one hand-off: the payload file is stem + ext + ".korvel",
// the results stem + ".finished" + ext and stem + ".invalid" + ext.
struct LxpFileNames {
  std::string stem{};  // LxpFileName
  std::string ext{};   // LxpFileExt, with its dot, may be empty
};

// The payload's base name and extension: the last "/"-separated element
// of file_name (trailing "/" ignored; nothing left counts as "."), and its
// part from the last "." on. The base name never holds a "/".
struct PayloadBaseName {
  std::string base_without_ext{};
  std::string ext{};
};
PayloadBaseName SplitPayloadFileName(std::string_view file_name);

// "YYYY-MM-DD-hh-mm-ss-000-<uuid>-<base>" from the local time, a random
// version 4 UUID and the payload's base name. Fails only when the system
// has no randomness to give.
Result<LxpFileNames> MakeLxpFileNames(std::string_view payload_file_name, std::chrono::system_clock::time_point now);

// A random version 4 UUID, lower case, 36 characters.
Result<std::string> NewUuidV4();

class LavoPayloadJobHandler final : public PayloadTypeJobHandler {
 public:
  // status_changes is the queue the device jobs report into; it is closed
  // by Stop. lxp_config holds the folders and the result time-out.
  LavoPayloadJobHandler(std::shared_ptr<BundleStatusChannel> status_changes, LabrixproConfig lxp_config);
  ~LavoPayloadJobHandler() override;

  marking::PayloadContentType PayloadContentType() const override { return kLavoPayloadContentType; }
  void Start(const std::map<std::string, OutputDeviceHandler*>& output_device_handlers,
             MarkingPrintStatusSignaler* signaler, const logging::LoggerFactory* logger_factory) override;
  // Ends both threads: a hand-off waiting for its result fails. Call it
  // after the output device handlers have stopped, so none reports into
  // the closed queue.
  void Stop() override;

  void AddJob(std::string_view job_id, std::shared_ptr<const domain::job::Payload> payload) override;
  // True only for a job still waiting for its hand-off, which is dropped.
  bool CancelJob(std::string_view job_id) override;
  bool DeleteJob(std::string_view job_id) override;

  // Tests: the result-file tick.
  void SetResultTick(std::chrono::milliseconds tick) { tick_ = tick; }

 private:
  using BundlePtr = std::shared_ptr<LxpSpoolerProjectsBundle>;

  void PayloadJobBundlesWorker();
  void ProcessBundle(const BundlePtr& bundle);
  Result<> CreateSpoolerProjects(const BundlePtr& bundle);
  Result<> SendJobToLxp(LxpSpoolerProjectsBundle& bundle);
  Result<std::vector<std::filesystem::path>> WaitForSpoolerProjects(LxpSpoolerProjectsBundle& bundle,
                                                                    const std::vector<std::filesystem::path>& before);
  Result<std::filesystem::path> WaitForLxpResultFile(const LxpSpoolerProjectsBundle& bundle,
                                                     std::chrono::nanoseconds timeout);
  Result<> ReadSpoolerProjectsFromFile(const BundlePtr& bundle, const std::vector<std::filesystem::path>& folders);
  void SendSpoolerProjectsToOutputDevices(const BundlePtr& bundle);
  void JobBundlesStatusChangeWorker();
  void HandleStatusChange(const BundleStatusChange& change);
  void CleanUpForBundle(const LxpSpoolerProjectsBundle& bundle);
  // Logs message at error level and signals the job failed with it.
  void FailBundle(const LxpSpoolerProjectsBundle& bundle, const std::string& message);

  std::shared_ptr<BundleStatusChannel> status_changes_;
  const LabrixproConfig lxp_config_;
  std::map<std::string, OutputDeviceHandler*> output_device_handlers_;
  MarkingPrintStatusSignaler* signaler_ = nullptr;
  logging::Logger logger_;
  std::chrono::milliseconds tick_ = kLxpResultTick;

  // Bundles whose jobs are at the devices, until their final status.
  Mutex active_mu_;
  std::set<BundlePtr> active_bundles_ KORVEL_GUARDED_BY(active_mu_);

  CancellableContext ctx_;
  JobProcessingQueue<BundlePtr> bundles_to_process_;
  Mutex lifecycle_mu_;
  bool started_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  bool stopped_ KORVEL_GUARDED_BY(lifecycle_mu_) = false;
  std::jthread handoff_thread_;
  std::jthread status_thread_;
};

}  // namespace korvel::marking
