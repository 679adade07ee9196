// MarkingPrintJobHandler: the job handler of "marking-print", the entry of
// the marking module. It owns the marking configuration
// ("korvel-marking.yaml"), offers the dialogue that creates or edits it,
// and at start builds one output device handler per configured printer and
// one payload handler per served payload type. Every job and device status
// of the module flows back through it to the worker's signaler. HandleJob,
// DeviceStatus and the two signal operations may be called from any thread
// at once; Init, Start and Stop by the owner.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "domain/job_handler.h"
#include "marking/marking_config.h"
#include "marking/ports.h"
#include "util/forms.h"

namespace korvel::marking {

inline constexpr char kMarkingPrintJobType[] = "marking-print";
inline constexpr char kUserNamePlaceholder[] = "##USERNAME##";

struct MarkingPrintJobHandlerOptions {
  // Where the dialogue asks and prints; standard input and output when
  // unset.
  std::optional<forms::FormIO> io{};
  // The login name of the user running the agent; nullopt when unknown.
  std::function<std::optional<std::string>()> user_name{};
  // The folder of the agent's own executable.
  std::function<Result<std::filesystem::path>()> executable_dir{};
  // Builds the handler of one printer; a ZEL handler when unset.
  std::function<std::unique_ptr<OutputDeviceHandler>(const OutputDeviceConfig& device,
                                                     std::chrono::nanoseconds common_polling_interval)>
      output_device_factory{};
  // The result-file tick of the payload handlers; theirs when unset.
  std::optional<std::chrono::milliseconds> result_tick{};
};

// "CORP\jdoe" -> "jdoe": the part after the last "\".
std::string LoginNameWithoutDomain(std::string_view name);
// Every "##USERNAME##" in both folders replaced by user.
void ReplaceUserNamePlaceholder(LabrixproConfig& config, std::string_view user);

class MarkingPrintJobHandler final : public domain::handler::JobHandler, public MarkingPrintStatusSignaler {
 public:
  MarkingPrintJobHandler() : MarkingPrintJobHandler(MarkingPrintJobHandlerOptions{}) {}
  explicit MarkingPrintJobHandler(MarkingPrintJobHandlerOptions options);
  ~MarkingPrintJobHandler() override;

  std::vector<domain::device::StatusSignal> DeviceStatus() override;
  void HandleJob(const domain::job::Job& job) override;
  Result<> Init(const std::filesystem::path& config_dir) override;
  std::vector<domain::job::StatusSignal> JobStatus() override { return {}; }
  domain::job::Type JobType() const override { return kMarkingPrintJobType; }
  void Start(const std::filesystem::path& config_dir, std::shared_ptr<domain::handler::StatusSignaler> signaler,
             std::shared_ptr<domain::handler::PayloadResolver> payload_resolver,
             std::shared_ptr<domain::handler::JobResolver> job_resolver,
             std::shared_ptr<const logging::LoggerFactory> logger_factory) override;
  void Stop() override;

  bool SignalDeviceStatus(const domain::device::StatusSignal& signal) override;
  bool SignalJobStatus(const domain::job::StatusSignal& signal) override;

  // The configuration read at start; absent when there was no file.
  const std::optional<MarkingPrintConfig>& Config() const { return config_; }
  std::size_t ProcessingJobCount() const;

 private:
  Result<> ReadConfig(const std::filesystem::path& config_dir);
  bool InitConfigLxp(MarkingPrintConfig& config, const forms::FormIO& io);
  bool InitConfigOutputDevices(MarkingPrintConfig& config, const forms::FormIO& io);
  void StartOutputDeviceHandlers();
  void StartPayloadTypeJobHandlers();
  void DispatchJobToPayloadJobHandler(const domain::job::Job& job,
                                      const std::shared_ptr<const domain::job::Payload>& payload);
  PayloadTypeJobHandler* ProcessingHandler(const std::string& job_id) const;
  void Signal(const std::string& job_id, const char* status, std::string text = {});

  MarkingPrintJobHandlerOptions options_;
  std::map<std::string, std::unique_ptr<OutputDeviceHandler>> output_device_handlers_;
  std::map<PayloadContentType, std::unique_ptr<PayloadTypeJobHandler>> payload_type_job_handlers_;
  mutable Mutex processing_mu_;
  std::map<std::string, PayloadTypeJobHandler*> processing_jobs_ KORVEL_GUARDED_BY(processing_mu_);
  std::shared_ptr<domain::handler::StatusSignaler> signaler_;
  std::shared_ptr<domain::handler::PayloadResolver> payload_resolver_;
  std::shared_ptr<domain::handler::JobResolver> job_resolver_;
  std::shared_ptr<const logging::LoggerFactory> logger_factory_;
  logging::Logger logger_;
  std::optional<MarkingPrintConfig> config_;
  bool running_ = false;
};

}  // namespace korvel::marking
