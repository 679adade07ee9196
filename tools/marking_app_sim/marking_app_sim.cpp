/*
 * Plays the marking application by polling one folder for payload files and answering each with
 * spooler projects and a result file. Start checks the folders and launches a watcher thread
 * running Watch, which hands new files in name order to HandlePayload. That picks an outcome from
 * the rules, writes the project folders, then the result, and last removes the payload. Finished
 * records go to the on_handled callback and then into handled_, guarded by mu_, where
 * HandledPayloads and WaitHandled read them. Stop ends the thread, and the pauses notice it
 * without waiting out their delay.
 */
#include "marking_app_sim/marking_app_sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/file_reader.h"

namespace korvel::marking_app_sim {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPayloadSuffix = ".korvel";
// "YYYY-MM-DD-hh-mm-ss-000-" + 36-character UUID + "-".
constexpr std::size_t kTimeLength = 23;
constexpr std::size_t kUuidLength = 36;
// Comes to 23 + 1 + 36 + 1 = 61, with the separating dashes at indexes 23 and 60.
constexpr std::size_t kLabelStart = kTimeLength + 1 + kUuidLength + 1;

// Serves both directions, ParseOutcome by name and OutcomeName by value, so a new outcome needs
// one row here.
constexpr std::pair<Outcome, std::string_view> kOutcomes[] = {
    {Outcome::kPrint, "print"},
    {Outcome::kReject, "reject"},
    {Outcome::kSilent, "silent"},
    {Outcome::kNoSpq, "no-spq"},
    {Outcome::kBadSpq, "bad-spq"},
    {Outcome::kNoProjects, "no-projects"},
    {Outcome::kEmptyProject, "empty-project"},
    {Outcome::kUnknownPrinter, "unknown-printer"},
};

// Writes data under a name no watcher looks for, then renames it, so a
// reader never sees a part of the file.
Result<> WriteWhole(const fs::path& path, std::string_view data) {
  // The temporary file sits in the target's own folder, which keeps the rename within one file
  // system and therefore atomic. For project.spq it is .project.spq.part.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".part");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("create {}", temp.string())));
  std::size_t done = 0;
  while (done < data.size()) {
    // One call may write less than asked, so the loop continues from done; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, fmt::format("write {}", temp.string())));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, fmt::format("rename to {}", path.string())));
  }
  return Ok();
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Waits for d unless stop comes first; false on stop.
bool Pause(std::chrono::milliseconds d, std::stop_token stop) {
  // With no delay nothing waits, but a stop is still reported.
  if (d.count() <= 0) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so spurious wakeups do not end the wait. wait_for then returns
  // false on timeout and on stop alike, and the second test tells them apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Result<Outcome> ParseOutcome(std::string_view text) {
  for (const auto& [outcome, name] : kOutcomes) {
    if (name == text) return outcome;
  }
  return Failf(ErrorCondition::kInvalidInput, "unknown outcome \"{}\"", text);
}

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [o, name] : kOutcomes) {
    if (o == outcome) return name;
  }
  return "?";
}

// Checks only the length and the two dashes, not the digits or the UUID. A stem of 61 characters
// or fewer has no label part and is returned whole.
std::string LabelOf(std::string_view stem) {
  if (stem.size() > kLabelStart && stem[kTimeLength] == '-' && stem[kLabelStart - 1] == '-') {
    return std::string(stem.substr(kLabelStart));
  }
  return std::string(stem);
}

std::string PrintData(std::string_view label, std::string_view printer, int project, int material, std::size_t size) {
  std::string data = fmt::format("^XA^FD{} {} project {} material {}^FS^XZ\n", label, printer, project, material);
  // Pads with spaces after the end of the label format; data already longer than size is not cut.
  if (data.size() < size) data.resize(size, ' ');
  return data;
}

Result<std::unique_ptr<MarkingAppSim>> MarkingAppSim::Start(Options options) {
  for (const fs::path& dir : {options.auto_print_folder, options.spooler_folder}) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) {
      return Failf(ErrorCondition::kInvalidInput, "not a folder: \"{}\"", dir.string());
    }
  }
  std::unique_ptr<MarkingAppSim> sim(new MarkingAppSim(std::move(options)));
  // The raw pointer stays valid when the unique_ptr moves, since the object itself does not, and
  // the destructor joins the thread before the members go away.
  sim->watcher_ = std::jthread([self = sim.get()](std::stop_token stop) { self->Watch(stop); });
  return sim;
}

MarkingAppSim::~MarkingAppSim() { Stop(); }

// A second call does nothing, because a joined thread is no longer joinable. It must not run on
// the watcher thread, for instance from on_handled, as a thread cannot join itself.
void MarkingAppSim::Stop() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

std::vector<Handled> MarkingAppSim::HandledPayloads() const {
  std::lock_guard lock(mu_);
  return handled_;
}

// Returns true at once if count is already reached. The count covers all payloads since Start, not
// just those after the call.
bool MarkingAppSim::WaitHandled(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return handled_.size() >= count; });
}

// Rule order matters, as the first hit wins. The match is a plain, case-sensitive part of the full
// name including .korvel, and an empty match fits every name.
Outcome MarkingAppSim::OutcomeFor(std::string_view name) const {
  for (const Rule& rule : options_.rules) {
    if (name.find(rule.match) != std::string_view::npos) return rule.outcome;
  }
  return Outcome::kPrint;
}

void MarkingAppSim::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::string> fresh;
    std::error_code ec;
    // The error_code forms avoid exceptions on this thread. A failed listing ends the pass, and
    // the next poll tries again.
    for (fs::directory_iterator it(options_.auto_print_folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // A silent payload stays in the folder, so seen_ is what keeps it from being picked up on
      // each poll.
      if (!name.ends_with(kPayloadSuffix) || seen_.contains(name)) continue;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      fresh.push_back(name);
    }
    // Directory order is unspecified. Sorting gives a repeatable order, which for names with the
    // time prefix is also the order in time.
    std::sort(fresh.begin(), fresh.end());
    for (const std::string& name : fresh) {
      if (stop.stop_requested()) return;
      // Recorded before handling, so a payload that fails is logged once and not retried.
      seen_.insert(name);
      auto handled = HandlePayload(name, stop);
      if (!handled) {
        std::fprintf(stderr, "marking-app-sim: %s: %s\n", name.c_str(), handled.error().Text().c_str());
        continue;
      }
      // Called without mu_ held, so the callback may call HandledPayloads; this payload is not in
      // that list yet. Once WaitHandled counts a payload, its callback has returned.
      if (options_.on_handled) options_.on_handled(*handled);
      {
        std::lock_guard lock(mu_);
        handled_.push_back(*handled);
      }
      cv_.notify_all();
    }
    if (!Pause(options_.poll, stop)) return;
  }
}

Result<fs::path> MarkingAppSim::NewProjectFolder() {
  for (;;) {
    // mkdir both tests and claims the name. If it exists, for instance from an earlier process
    // with the same pid, the loop moves on to the next number.
    const fs::path folder = options_.spooler_folder / fmt::format("project-{}-{:04}", ::getpid(), ++folder_seq_);
    if (::mkdir(folder.c_str(), 0755) == 0) return folder;
    if (errno != EEXIST) return Fail(Error::FromErrno(errno, fmt::format("mkdir {}", folder.string())));
  }
}

Result<Handled> MarkingAppSim::HandlePayload(const std::string& name, std::stop_token stop) {
  Handled handled{.payload_file = name, .outcome = OutcomeFor(name)};
  // Leaves before the payload is read: no folder, no result file, and the payload stays.
  if (handled.outcome == Outcome::kSilent) return handled;
  const fs::path payload_path = options_.auto_print_folder / name;
  auto payload = ReadRegularFile(payload_path, 64u << 20);
  if (!payload) return Fail(payload.error());

  // "<stem><ext>.korvel": the extension is the part from the last dot; a
  // stem never holds a dot unless the extension is there too.
  const std::string stem_ext = name.substr(0, name.size() - kPayloadSuffix.size());
  // For "a.pdf.korvel" stem_ext is "a.pdf", ext is ".pdf" and stem is "a". Without a dot ext is
  // empty and stem is the whole rest.
  const auto dot = stem_ext.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : stem_ext.substr(dot);
  const std::string stem = stem_ext.substr(0, stem_ext.size() - ext.size());
  const std::string label = LabelOf(stem);

  // A stop here leaves the payload in place and writes no folder or result.
  if (!Pause(options_.render_delay, stop)) return handled;
  const auto project = [&](int number, const std::vector<std::string>& printers) -> Result<> {
    auto folder = NewProjectFolder();
    if (!folder) return Fail(folder.error());
    handled.project_folders.push_back(*folder);
    std::string spq = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<spooler_project>\n";
    for (std::size_t j = 0; j < printers.size(); ++j) {
      const std::string& printer = printers[j];
      spq += fmt::format("  <printer_jobs>\n    <job_print_to>{}</job_print_to>\n    <job_no_copy>1</job_no_copy>\n",
                         XmlEscape(printer));
      // Materials restart at 1 for each printer, and the job number in the file name keeps them
      // apart: the second printer's third material is job2-mat3.prn.
      for (int m = 1; m <= options_.materials; ++m) {
        const std::string file = fmt::format("job{}-mat{}.prn", j + 1, m);
        const std::string data = PrintData(label, printer, number, m, options_.data_size);
        if (auto w = WriteWhole(*folder / file, data); !w) return w;
        handled.print_data.push_back(data);
        spq += fmt::format(
            "    <job_matte><lxp_id>{0}-{1}</lxp_id><job_id>{2}</job_id><matte_artno>{1}</matte_artno>"
            "<matte_no_copy>1</matte_no_copy><matte_markertype_title>Marker {1}</matte_markertype_title>"
            "<matte_img_file>{3}</matte_img_file></job_matte>\n",
            number, m, XmlEscape(label), file);
      }
      spq += "  </printer_jobs>\n";
    }
    spq += "</spooler_project>\n";
    // Written last, so whoever sees project.spq finds every print file it names already complete.
    return WriteWhole(*folder / "project.spq", spq);
  };

  Result<> rendered = Ok();
  switch (handled.outcome) {
    case Outcome::kPrint:
      // Ends at the first failed project; folders written before it remain.
      for (int p = 1; p <= options_.projects && rendered; ++p) rendered = project(p, options_.printers);
      break;
    case Outcome::kUnknownPrinter: rendered = project(1, {"no such printer"}); break;
    // With no printers the project file is well-formed but holds no printer_jobs.
    case Outcome::kEmptyProject: rendered = project(1, {}); break;
    case Outcome::kNoSpq: {
      auto folder = NewProjectFolder();
      if (!folder) return Fail(folder.error());
      handled.project_folders.push_back(*folder);
      rendered = WriteWhole(*folder / "readme.txt", "no project here\n");
      break;
    }
    case Outcome::kBadSpq: {
      auto folder = NewProjectFolder();
      if (!folder) return Fail(folder.error());
      handled.project_folders.push_back(*folder);
      // Differs from a normal project in two ways: the upper-case extension and the elements left
      // unclosed.
      rendered = WriteWhole(*folder / "project.SPQ", "<spooler_project><printer_jobs>");
      break;
    }
    // Reject and no-projects write no folder and go straight to the result file. Silent has
    // already returned above.
    case Outcome::kReject:
    case Outcome::kNoProjects:
    case Outcome::kSilent: break;
  }
  if (!rendered) return Fail(rendered.error());
  if (!Pause(options_.result_delay, stop)) return handled;

  // The marker goes before the extension: "a.pdf.korvel" gives "a.finished.pdf", or
  // "a.invalid.pdf" when rejected.
  const std::string result = stem + (handled.outcome == Outcome::kReject ? ".invalid" : ".finished") + ext;
  // Carries the payload's bytes unchanged. It comes after the projects, so they are complete when
  // the result appears, and before the unlink, so a failed write keeps the payload.
  if (auto w = WriteWhole(options_.auto_print_folder / result, *payload); !w) return Fail(w.error());
  // The application consumes its input.
  ::unlink(payload_path.c_str());
  return handled;
}

}  // namespace korvel::marking_app_sim
