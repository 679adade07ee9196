// The printer jobs of the marking application's spooler projects: the
// records that carry them through the marking module, the reader of a
// spooler project file (".spq", XML) and the roll-up of the printer jobs'
// statuses into the status of the agent job. Records have no lock of their
// own: one task builds a bundle, and afterwards one task writes statuses
// and computes the roll-up. The functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "domain/job.h"

namespace korvel::marking {

using OutputDeviceJobStatus = std::string;
inline constexpr char kJobStatusUnknown[] = "StatusUnknown";

struct OutputDeviceJobMatMaterialParameter {
  std::string type{};
  std::string text{};
  friend bool operator==(const OutputDeviceJobMatMaterialParameter&,
                         const OutputDeviceJobMatMaterialParameter&) = default;
};

struct OutputDeviceJobMatParameters {
  std::vector<OutputDeviceJobMatMaterialParameter> parameters{};
  friend bool operator==(const OutputDeviceJobMatParameters&, const OutputDeviceJobMatParameters&) = default;
};
using OutputDeviceJobMatRv2Parameter = OutputDeviceJobMatParameters;
using OutputDeviceJobMatRv1Parameter = OutputDeviceJobMatParameters;
using OutputDeviceJobMatLaserParameter = OutputDeviceJobMatParameters;

struct OutputDeviceJobMat {
  std::string id{};
  std::string job_id{};
  std::string material_number{};
  std::string material_variant{};
  std::int64_t number_of_copies = 0;
  std::string material_type{};
  std::string markertype_title{};
  std::int64_t number_of_markers = 0;
  std::string custom_order_number{};
  std::string order_number{};
  std::int64_t rv3_resolution = 0;
  std::string param1{};
  std::string param2{};
  std::string param3{};
  std::string image_file{};  // relative to the project folder
  bool image_file_is_missing = false;
  bool image_file_was_deleted = false;
  OutputDeviceJobMatRv2Parameter rv2{};
  OutputDeviceJobMatRv1Parameter rv1{};
  OutputDeviceJobMatLaserParameter laser_parameters{};
  friend bool operator==(const OutputDeviceJobMat&, const OutputDeviceJobMat&) = default;
};

// Called by the device handler with the final status of the printer job
// and its text; may block while the receiver's queue is full.
using StatusChangeCallback = std::function<void(const OutputDeviceJobStatus&, const std::string&)>;

struct OutputDeviceJob {
  std::string id{};  // no source in the project file
  std::string created{};
  std::string spooler_folder{};  // base folder of the image files
  std::string user_name{};
  std::string print_to{};  // the printer's name: routing key
  std::string client_ip{};
  std::string client_name{};
  std::int64_t number_of_copies = 0;
  std::int64_t copies_to_show = 0;
  std::string formfeed_before{};
  std::string formfeed_after{};
  std::vector<OutputDeviceJobMat> mats{};
  OutputDeviceJobStatus status = kJobStatusUnknown;
  std::string status_text{};
  StatusChangeCallback status_change_callback{};
};

struct LxpSpoolerProject {
  std::string spooler_project_folder{};
  std::string spooler_project_file{};
  std::vector<std::shared_ptr<OutputDeviceJob>> jobs{};
  OutputDeviceJobStatus status = kJobStatusUnknown;
  std::string status_text{};
};

struct LxpSpoolerProjectsBundle {
  std::string job_id{};
  std::shared_ptr<const domain::job::Payload> payload{};
  std::string lxp_file_name{};
  std::string lxp_file_ext{};
  std::vector<LxpSpoolerProject> spooler_projects{};
  OutputDeviceJobStatus status = kJobStatusUnknown;
  std::string status_text{};
};

// Spooler project files above this size are refused unread.
inline constexpr std::size_t kMaxSpoolerProjectBytes = 64 * 1024 * 1024;

// Appends one job per <printer_jobs> element of project.spooler_project_file
// to project.jobs, each with status "StatusUnknown" and the project folder
// as spooler folder. The root must be <spooler_project>; an integer element
// holding anything but a decimal integer (blank allowed, meaning 0) makes
// the whole file unreadable, and then project.jobs is left unchanged.
Result<> ReadPrinterJobsFromXml(LxpSpoolerProject& project);

// The same for a document already in memory; name labels the errors.
Result<std::vector<std::shared_ptr<OutputDeviceJob>>> ParsePrinterJobs(std::string_view xml, std::string_view name,
                                                                       std::string_view spooler_folder);

// The agent job's status from its printer jobs: "processing" while any
// job is unknown or processing, else "canceled" over "failed" over
// "completed". A project that failed by itself counts once as "failed".
domain::job::Status CurrentJobStatus(const LxpSpoolerProjectsBundle& bundle);

}  // namespace korvel::marking
