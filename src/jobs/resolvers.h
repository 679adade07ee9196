// The two small adapters around the job repository: the payload URL of a
// job at Korvel Central, and the read access a job handler gets to the
// stored jobs of its own type. Both are immutable after construction and
// safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/job_handler.h"
#include "identity/url_resolver.h"
#include "jobs/job_repository.h"

namespace korvel::jobs {

// "<central_protocol>://<central_address>/api/jobs/<id>/payload", the
// identifier path-escaped; an identifier that is not a valid single topic
// segment fails with the Central URL resolver's error.
class URLResolver final : public PayloadURLResolver {
 public:
  explicit URLResolver(std::shared_ptr<const identity::URLResolver> central) : central_(std::move(central)) {}
  Result<std::string> URLWithID(std::string_view id) const override;

 private:
  std::shared_ptr<const identity::URLResolver> central_;
};

// Jobs of one type, as a handler sees them.
class JobResolver final : public domain::handler::JobResolver {
 public:
  JobResolver(std::string job_type, std::shared_ptr<LocalJobRepository> repo)
      : job_type_(std::move(job_type)), repo_(std::move(repo)) {}

  // Identifiers of the type's stored jobs, oldest first.
  Result<std::vector<std::string>> FIFOJobIDs() override;
  // A copy of the stored job; "job with id %s not found" (kNotFound) when
  // it is not held.
  Result<domain::job::Job> Job(std::string_view job_id) override;

 private:
  const std::string job_type_;
  const std::shared_ptr<LocalJobRepository> repo_;
};

}  // namespace korvel::jobs
