// The agent's in-memory job store: jobs and their payloads keyed by job
// identifier, the status transition rule applied to incoming status
// signals, payloads fetched from Korvel Central on first need, and finished
// jobs tidied away once too old or too many. One repository per agent run,
// created by the run command and shared by the worker and, through the
// resolvers, by the job handlers. Every operation may be called from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"
#include "domain/job.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"
#include "net/http_client.h"
#include "util/fifo_map.h"

namespace korvel::jobs {

// Stored records are immutable once stored: a change stores a new record
// under the same key, so a record handed out never changes under its
// reader's feet.
using JobRecord = std::shared_ptr<const domain::job::Job>;
using JobMap = util::FIFOMap<std::string, JobRecord>;

// The outcome of a status signal: the stored job after it (null when the
// job is not held) and whether the store changed.
struct StatusChange {
  JobRecord job;
  bool changed = false;
};

// Turns a job identifier into the URL of its payload.
class PayloadURLResolver {
 public:
  virtual ~PayloadURLResolver() = default;
  virtual Result<std::string> URLWithID(std::string_view id) const = 0;
};

// The repository as the worker and the resolvers see it.
class LocalJobRepository {
 public:
  virtual ~LocalJobRepository() = default;

  // Validates the job (its validation error unchanged), then stores it
  // unless an equal record is stored already; true when the store changed.
  // A stored job whose status cannot change to the incoming one stays as it
  // is: "the status change from %s to %s is not allowed" (kConflict),
  // decided under the same lock as SetStatus. A new job may evict older
  // finished jobs.
  virtual Result<bool> Upsert(const domain::job::Job& job) = 0;
  // The stored record (refreshing its age), or null. Never fails.
  virtual Result<JobRecord> Read(std::string_view id) = 0;
  // Presence only; does not refresh the age. Never fails.
  virtual Result<bool> Has(std::string_view id) = 0;
  // Removes the job and its payload; the removed record, or null.
  virtual Result<JobRecord> Delete(std::string_view id) = 0;
  // Applies a status signal: a job not held is no change; the same status
  // and text is no change; a new text or an allowed transition stores the
  // job with the signal's status, text and the current time as its
  // modification time; any other change fails with "the status change from
  // %s to %s is not allowed" (kConflict). Changes of one job never
  // interleave.
  virtual Result<StatusChange> SetStatus(const domain::job::StatusSignal& signal) = 0;
  // The job's payload, fetched from Central on first need (null when the
  // job is not held, before or after the fetch, or Central had none). The fetch ends early when ctx
  // stops or the repository closes.
  virtual Result<std::shared_ptr<const domain::job::Payload>> Payload(std::string_view id, const Context& ctx = {}) = 0;
  // A snapshot of every stored job, oldest first.
  virtual Result<std::unique_ptr<JobMap>> JobsFIFO() = 0;
  // The same, only jobs of exactly this type.
  virtual Result<std::unique_ptr<JobMap>> JobsFIFOForType(std::string_view type) = 0;
};

// The identity whose token authorises payload requests, asked at each fetch
// (the agent renews its identity while it runs).
using IdentitySource = std::function<std::shared_ptr<const domain::Identity>()>;

// How long one payload exchange may take, all in all.
inline constexpr std::chrono::seconds kPayloadTimeout{30};

class JobRepository final : public LocalJobRepository {
 public:
  // Checks in this order: "repo config is nil", "payload URL resolver is
  // nil", "identity is nil", "logger factory is nil", "http client is nil",
  // "JobTTL must be at least 1 hour", "JobTidyInterval must be at least 1
  // minute", "JobTidyInterval must be at most 24 hours" (negative
  // durations count by their magnitude). Starts the job map's tidy task.
  // now replaces the steady clock of the job ages (tests).
  static Result<std::unique_ptr<JobRepository>> New(const config::JobRepoConfig* repo_config,
                                                    std::shared_ptr<const PayloadURLResolver> url_resolver,
                                                    IdentitySource identity,
                                                    std::shared_ptr<const logging::LoggerFactory> logging,
                                                    std::shared_ptr<const net::HttpClient> http_client,
                                                    std::function<std::chrono::steady_clock::time_point()> now = {});
  ~JobRepository() override;

  Result<bool> Upsert(const domain::job::Job& job) override;
  Result<JobRecord> Read(std::string_view id) override;
  Result<bool> Has(std::string_view id) override;
  Result<JobRecord> Delete(std::string_view id) override;
  Result<StatusChange> SetStatus(const domain::job::StatusSignal& signal) override;
  Result<std::shared_ptr<const domain::job::Payload>> Payload(std::string_view id, const Context& ctx = {}) override;
  Result<std::unique_ptr<JobMap>> JobsFIFO() override;
  Result<std::unique_ptr<JobMap>> JobsFIFOForType(std::string_view type) override;

  // Stops the tidy task and ends payload fetches in flight; the maps still
  // answer afterwards. Acts once.
  void Close();

  // One tidy pass now (what the tidy task runs on each tick).
  void Tidy() { jobs_->Tidy(); }

 private:
  JobRepository(config::JobRepoConfig repo_config, std::shared_ptr<const PayloadURLResolver> url_resolver,
                IdentitySource identity, std::shared_ptr<const net::HttpClient> http_client, logging::Logger logger,
                std::function<std::chrono::steady_clock::time_point()> now);

  // Takes the write lock and marks the thread as its holder, so that the
  // tidy veto can tell an insertion that makes room (this thread, lock
  // held) from a tidy pass (no lock held).
  class WriteLock;

  // The tidy veto: only finished jobs go. An insertion that makes room
  // drops the payload at once (under the write lock); after a tidy pass,
  // OnTidied drops it once the job is gone, so that a job never stays
  // without its payload.
  bool OnTidy(const JobRecord& job);
  void OnTidied(const JobRecord& job);
  void LogTidied(const domain::job::Job& job);
  Result<std::optional<domain::job::Payload>> Fetch(std::string_view id, const Context& ctx);

  const config::JobRepoConfig repo_config_;
  const std::shared_ptr<const PayloadURLResolver> url_resolver_;
  const IdentitySource identity_;
  const std::shared_ptr<const net::HttpClient> http_client_;
  const logging::Logger logger_;
  std::stop_source closing_;
  std::once_flag close_once_;
  // Serialises the compare-and-store of Upsert, SetStatus and Delete, the
  // storing of a fetched payload and the dropping of a tidied job's
  // payload: a payload is stored only for a job held, and dropped only
  // once its job is gone.
  std::mutex write_mu_;
  util::FIFOMap<std::string, std::shared_ptr<const domain::job::Payload>> payloads_;
  // Last: its tidy task calls OnTidy, which uses the members above.
  std::unique_ptr<JobMap> jobs_;
};

// Sets glibc's allocator for a long-running agent that holds many small job
// records and releases them in bursts (a tidy pass over expired jobs, the
// end of a flood): freed small chunks are coalesced as they are freed
// rather than parked in fast bins, whose deferred coalescing would stall
// the next large allocation in that arena, on whatever thread makes it, for
// about as long again as the burst took to free. Process-wide: the run
// command calls it once, before it starts any thread.
void TuneAllocatorForService();

// Decodes a payload document as a stream, keeping only "content" (standard
// base64), "content_type" and "file_name"; every other member is skipped
// without being built, so a hostile document costs no more than its own
// bytes, and the content is decoded from the text itself into room of its
// decoded size. Errors read "decode payload: ..." (kInvalidInput).
Result<domain::job::Payload> DecodePayloadDocument(std::string_view text);

}  // namespace korvel::jobs
