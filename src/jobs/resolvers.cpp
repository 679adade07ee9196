/*
 * Forwards handler and repository look-ups to the Central URL resolver and the job repository,
 * passing their errors on.
 */
#include "jobs/resolvers.h"

namespace korvel::jobs {

Result<std::string> URLResolver::URLWithID(std::string_view id) const {
  if (!central_) return Fail(ErrorCondition::kInvalidInput, "central URL resolver is nil");
  return central_->URLWithID("/jobs/{id}/payload", id);
}

Result<std::vector<std::string>> JobResolver::FIFOJobIDs() {
  auto jobs = repo_->JobsFIFOForType(job_type_);
  if (!jobs) return Fail(jobs.error());
  return (*jobs)->KeysFIFO();
}

Result<domain::job::Job> JobResolver::Job(std::string_view job_id) {
  auto stored = repo_->Read(job_id);
  // Read answers null for a job not held; a failed read ends as kNotFound too.
  if (!stored || !*stored) return Failf(ErrorCondition::kNotFound, "job with id {} not found", job_id);
  return (*stored)->Clone();
}

}  // namespace korvel::jobs
