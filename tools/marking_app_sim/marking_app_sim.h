// marking-app-sim: a stand-in for the marking application on the agent's
// side of the folder contract. It watches the AutoPrint folder for payload
// files ("<stem><ext>.korvel"); for each it renders spooler projects into
// new subfolders of the spooler folder (a ".spq" naming the configured
// printers, plus the print data files it names), then writes the result
// file "<stem>.finished<ext>" (or "<stem>.invalid<ext>"). What it does with
// a payload is chosen by rules on the payload file's name, so one instance
// can serve every case of a test. One watcher thread; every public method
// is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace korvel::marking_app_sim {

enum class Outcome {
  kPrint,          // projects with print data, then the success result
  kReject,         // the rejection result, no project
  kSilent,         // nothing at all: the payload file stays
  kNoSpq,          // one folder without a ".spq", then the success result
  kBadSpq,         // one project whose ".spq" is not a spooler project
  kNoProjects,     // the success result without any new folder
  kEmptyProject,   // one project without printer jobs, then the success result
  kUnknownPrinter  // one project for a printer nobody configured
};

// "print", "reject", "silent", "no-spq", "bad-spq", "no-projects",
// "empty-project", "unknown-printer".
Result<Outcome> ParseOutcome(std::string_view text);
std::string_view OutcomeName(Outcome outcome);

struct Rule {
  std::string match;  // a part of the payload file's name
  Outcome outcome = Outcome::kPrint;
};

struct Handled;

struct Options {
  std::filesystem::path auto_print_folder{};
  std::filesystem::path spooler_folder{};
  // One printer job per printer in every project, in this order.
  std::vector<std::string> printers{};
  int projects = 1;   // projects per payload
  int materials = 1;  // materials (print data files) per printer job
  // Print data files are padded to at least this many bytes (0: as they
  // come), for prints that take a while to send.
  std::size_t data_size = 0;
  std::chrono::milliseconds poll{20};
  // Between seeing the payload and creating the projects, and between
  // the projects and the result file.
  std::chrono::milliseconds render_delay{0};
  std::chrono::milliseconds result_delay{0};
  // The first rule whose match is in the payload file's name wins;
  // otherwise the payload is printed.
  std::vector<Rule> rules{};
  // Called on the watcher thread after each payload.
  std::function<void(const Handled&)> on_handled{};
};

// What the simulator did with one payload.
struct Handled {
  std::string payload_file{};  // name in the AutoPrint folder
  Outcome outcome = Outcome::kPrint;
  std::vector<std::filesystem::path> project_folders{};
  // The content of every print data file in the order a printer gets them
  // (project, printer job, material).
  std::vector<std::string> print_data{};
};

// The label of a payload file stem: the payload's own base name when the
// stem has the agent's "<time>-000-<uuid>-<base>" form, else the stem.
std::string LabelOf(std::string_view stem);

// The print data of one material, padded with spaces to size bytes.
std::string PrintData(std::string_view label, std::string_view printer, int project, int material,
                      std::size_t size = 0);

class MarkingAppSim {
 public:
  // Both folders must exist. Starts the watcher thread.
  static Result<std::unique_ptr<MarkingAppSim>> Start(Options options);
  ~MarkingAppSim();
  MarkingAppSim(const MarkingAppSim&) = delete;
  MarkingAppSim& operator=(const MarkingAppSim&) = delete;

  void Stop();
  std::vector<Handled> HandledPayloads() const;
  // Waits until at least count payloads are handled (result written or,
  // for kSilent, decided to be ignored).
  bool WaitHandled(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  explicit MarkingAppSim(Options options) : options_(std::move(options)) {}
  void Watch(std::stop_token stop);
  Result<Handled> HandlePayload(const std::string& name, std::stop_token stop);
  Result<std::filesystem::path> NewProjectFolder();
  Outcome OutcomeFor(std::string_view name) const;

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Handled> handled_;
  std::set<std::string> seen_;    // watcher thread only
  std::uint64_t folder_seq_ = 0;  // watcher thread only
  std::jthread watcher_;
};

}  // namespace korvel::marking_app_sim
