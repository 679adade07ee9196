// HeldSignalStore: keeps the job status signals that wait for the broker in
// a small append-only file of the configuration directory, so that a
// restart during an outage loses none of them. One record per line, a
// CRC-32 of the JSON text in front; every record is checked on reading, and
// a torn or corrupted one is dropped (and logged) rather than trusted. The
// file is bounded in records and bytes. The signaler owns the store and
// calls it under its own lock; the store also locks itself, so any thread
// may call it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "domain/job.h"
#include "logging/logger.h"
#include "util/safe_fs.h"

namespace korvel::jobs {

struct HeldSignalLimits {
  std::size_t max_records = 10000;
  std::size_t max_bytes = 4u << 20;
  // A longer record (a huge status text) is held in memory only.
  std::size_t max_record_bytes = 16u << 10;
};

// One record as it stands in the file, "\n" included.
std::string EncodeHeldSignal(const domain::job::StatusSignal& signal);

struct DecodedHeldSignals {
  std::vector<domain::job::StatusSignal> signals;
  // One line per dropped record: "record N: <reason>".
  std::vector<std::string> dropped;
};

// Decodes a whole file. A record is kept only when its line is complete,
// within max_record_bytes, its checksum matches and its JSON is a signal
// with a non-empty identifier and status; any other record is dropped and
// the ones after it are still read.
DecodedHeldSignals DecodeHeldSignals(std::string_view content, const HeldSignalLimits& limits = {});

class HeldSignalStore {
 public:
  static constexpr std::string_view kFileName = "held_job_signals.jsonl";

  // Reads the signals an earlier run left in dir (absent file: none),
  // logs the records it had to drop and, when it dropped any, rewrites the
  // file with the good ones so that later appends follow a whole record.
  // Fails when dir cannot be opened or the file cannot be read or repaired.
  static Result<std::unique_ptr<HeldSignalStore>> Open(const std::filesystem::path& dir, logging::Logger logger,
                                                       HeldSignalLimits limits = {});

  HeldSignalStore(const HeldSignalStore&) = delete;
  HeldSignalStore& operator=(const HeldSignalStore&) = delete;

  // The signals read at Open, in file order; empty after the first call.
  std::vector<domain::job::StatusSignal> TakeLoaded();

  // Appends one record and syncs it. Fails (kUnavailable) when a bound
  // would be passed or the write fails; a failed write is cut off again,
  // and every later Append fails too until a Replace succeeds, so that
  // the file always holds an unbroken beginning of each job's signals.
  Result<> Append(const domain::job::StatusSignal& signal);

  // Rewrites the file atomically with exactly these signals (each job's in
  // the given order), or removes it when there are none. Signals past a
  // bound are left out: the answer is how many were written.
  Result<std::size_t> Replace(const std::vector<domain::job::StatusSignal>& signals);

  // Records in the file now.
  std::size_t Records() const;

 private:
  HeldSignalStore(util::SafeFS dir, logging::Logger logger, HeldSignalLimits limits)
      : dir_(std::move(dir)), logger_(std::move(logger)), limits_(limits) {}
  Result<> OpenForAppendLocked();

  const util::SafeFS dir_;
  const logging::Logger logger_;
  const HeldSignalLimits limits_;
  mutable std::mutex mu_;
  util::File file_;
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
  bool broken_ = false;
  std::vector<domain::job::StatusSignal> loaded_;
};

}  // namespace korvel::jobs
