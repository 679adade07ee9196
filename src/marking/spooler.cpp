/*
 * Turns the XML of a spooler project into printer job records and condenses the statuses of such
 * records into one. ReadPrinterJobsFromXml loads the bounded file and hands its text to
 * ParsePrinterJobs, which descends through JobOf and MatOf; both describe their element as tables
 * from child names to record fields, which ReadFields fills. An error at any depth travels up as a
 * Result and discards the jobs parsed so far, so a caller gets the full list or none.
 * CurrentJobStatus takes no part in the parsing and reads only the statuses.
 */
#include "marking/spooler.h"

#include <charconv>
#include <functional>
#include <map>

#include <pugixml.hpp>

#include "core/ascii_trim.h"
#include "marking/bounded_file.h"

namespace korvel::marking {
namespace {

// The text of an element: its character data and CDATA sections joined.
std::string TextOf(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    // Mixed content arrives as several nodes: "A<![CDATA[&]]>B" has three and must give "A&B", so
    // taking only the first would cut the value short.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// The trimmed text must be consumed to its end: " 12 " gives 12, while "12a" fails because
// from_chars stops before the "a", and a number beyond 64 bits fails through ec. A missing value
// counts as 0.
Result<std::int64_t> IntegerOf(const pugi::xml_node& node) {
  const std::string raw = TextOf(node);
  std::string_view text = TrimAscii(raw);
  if (text.empty()) return 0;
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so one plus is taken off first: "+5" gives 5. A lone
  // "+" leaves nothing and is refused below, as is "++5".
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
    // The message quotes at most 40 bytes, so that a long text in the wrong element does not flood
    // it.
    std::string shown(text.substr(0, 40));
    if (text.size() > 40) shown += "...";
    return Failf(ErrorCondition::kInvalidInput, "<{}> is not an integer: \"{}\"", node.name(), shown);
  }
  return value;
}

// The element children of node: those named in texts or integers are read
// into the fields they point at; any other goes to rest, which may fail.
Result<> ReadFields(const pugi::xml_node& node, const std::map<std::string_view, std::string*>& texts,
                    const std::map<std::string_view, std::int64_t*>& integers,
                    const std::function<Result<>(std::string_view, const pugi::xml_node&)>& rest) {
  // A repeated element overwrites the earlier value, so the last one wins. Texts are stored
  // untrimmed. When an integer or rest fails, the fields already read keep their new values; the
  // callers then drop the whole record.
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (auto it = texts.find(name); it != texts.end()) {
      *it->second = TextOf(child);
    } else if (auto jt = integers.find(name); jt != integers.end()) {
      auto value = IntegerOf(child);
      if (!value) return Fail(value.error());
      *jt->second = *value;
    } else if (auto done = rest(name, child); !done) {
      return done;
    }
  }
  return Ok();
}

// A parameter without a type attribute is kept with an empty type, since pugixml returns "" for a
// missing attribute. Document order is preserved.
OutputDeviceJobMatParameters ParametersOf(const pugi::xml_node& group) {
  OutputDeviceJobMatParameters result;
  for (const pugi::xml_node& parameter : group.children("parameter")) {
    result.parameters.push_back({parameter.attribute("type").value(), TextOf(parameter)});
  }
  return result;
}

Result<OutputDeviceJobMat> MatOf(const pugi::xml_node& node) {
  OutputDeviceJobMat mat;
  // The tables point into mat, so it must not be moved or copied from until ReadFields has
  // returned.
  const std::map<std::string_view, std::string*> texts = {
      {"lxp_id", &mat.id},
      {"job_id", &mat.job_id},
      {"matte_artno", &mat.material_number},
      {"matte_artname", &mat.material_variant},
      {"matte_material_type", &mat.material_type},
      {"matte_markertype_title", &mat.markertype_title},
      {"matte_custom_order_no", &mat.custom_order_number},
      {"matte_order_no", &mat.order_number},
      {"matte_param1", &mat.param1},
      {"matte_param2", &mat.param2},
      {"matte_param3", &mat.param3},
      {"matte_img_file", &mat.image_file},
  };
  std::int64_t copies_to_show = 0;  // read for its validity only
  const std::map<std::string_view, std::int64_t*> integers = {
      {"matte_no_copy", &mat.number_of_copies},
      {"matte_copies_to_show", &copies_to_show},
      {"matte_number_of_markers", &mat.number_of_markers},
      {"matte_rv3_resolution", &mat.rv3_resolution},
  };
  // Names that are not listed are accepted silently, so additional elements do not make a project
  // unreadable. A second group of the same name replaces the first instead of adding to it.
  auto read = ReadFields(node, texts, integers, [&](std::string_view name, const pugi::xml_node& child) -> Result<> {
    if (name == "rv2") {
      mat.rv2 = ParametersOf(child);
    } else if (name == "rv1") {
      mat.rv1 = ParametersOf(child);
    } else if (name == "laser_parameters") {
      mat.laser_parameters = ParametersOf(child);
    }
    return Ok();
  });
  if (!read) return Fail(read.error());
  return mat;
}

Result<std::shared_ptr<OutputDeviceJob>> JobOf(const pugi::xml_node& node, std::string_view spooler_folder) {
  // The tables below point into this heap object. Its status keeps the default "StatusUnknown",
  // which CurrentJobStatus counts as work still open.
  auto job = std::make_shared<OutputDeviceJob>();
  job->spooler_folder = std::string(spooler_folder);
  const std::map<std::string_view, std::string*> texts = {
      {"job_created", &job->created},
      {"job_user_name", &job->user_name},
      {"job_print_to", &job->print_to},
      {"job_client_name", &job->client_name},
      {"job_client_ip", &job->client_ip},
      {"job_formfeed_before", &job->formfeed_before},
      {"job_formfeed_after", &job->formfeed_after},
  };
  const std::map<std::string_view, std::int64_t*> integers = {
      {"job_no_copy", &job->number_of_copies},
      {"job_copies_to_show", &job->copies_to_show},
  };
  auto read = ReadFields(node, texts, integers, [&](std::string_view name, const pugi::xml_node& child) -> Result<> {
    // Each <job_matte> adds one mat in document order, and one unreadable mat fails the whole job.
    if (name != "job_matte") return Ok();
    auto mat = MatOf(child);
    if (!mat) return Fail(mat.error());
    job->mats.push_back(std::move(*mat));
    return Ok();
  });
  if (!read) return Fail(read.error());
  return job;
}

}  // namespace

Result<std::vector<std::shared_ptr<OutputDeviceJob>>> ParsePrinterJobs(std::string_view xml, std::string_view name,
                                                                       std::string_view spooler_folder) {
  pugi::xml_document doc;
  // load_buffer parses a copy of its own, so xml is left untouched and need not outlive the call.
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed)
    return Failf(ErrorCondition::kInvalidInput, "read spooler project {}: {} at offset {}", name, parsed.description(),
                 parsed.offset);
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "spooler_project") {
    return Failf(ErrorCondition::kInvalidInput,
                 "read spooler project {}: root element is <{}>, expected <spooler_project>", name, root.name());
  }
  std::vector<std::shared_ptr<OutputDeviceJob>> jobs;
  // A root without <printer_jobs> gives an empty list, not an error.
  for (const pugi::xml_node& node : root.children("printer_jobs")) {
    auto job = JobOf(node, spooler_folder);
    if (!job) return FailWrap(job.error(), fmt::format("read spooler project {}", name));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<> ReadPrinterJobsFromXml(LxpSpoolerProject& project) {
  auto text = ReadBoundedFile(project.spooler_project_file, kMaxSpoolerProjectBytes);
  if (!text) return Fail(text.error());
  auto jobs = ParsePrinterJobs(*text, project.spooler_project_file, project.spooler_project_folder);
  if (!jobs) return Fail(jobs.error());
  // Jobs move over only after the whole document was parsed, which keeps project.jobs unchanged on
  // failure. They are appended, so a second call for the same project would list its jobs twice.
  for (auto& job : *jobs) project.jobs.push_back(std::move(job));
  return Ok();
}

// A project whose own status is set counts once with that status and its jobs are not looked at;
// otherwise each job counts, a null one as unknown. Two completed jobs in one project and a second
// project marked failed give completed 2 and failed 1, hence "failed".
domain::job::Status CurrentJobStatus(const LxpSpoolerProjectsBundle& bundle) {
  std::map<std::string, int, std::less<>> counts;
  for (const auto& project : bundle.spooler_projects) {
    if (project.status == kJobStatusUnknown) {
      for (const auto& job : project.jobs) ++counts[job ? job->status : std::string(kJobStatusUnknown)];
    } else {
      ++counts[project.status];
    }
  }
  const auto count = [&](std::string_view status) {
    const auto it = counts.find(status);
    return it == counts.end() ? 0 : it->second;
  };
  // The order of these checks is the precedence: one open job outweighs any number of canceled or
  // failed ones. An empty bundle, or one whose projects hold no jobs and have no status of their
  // own, falls through to completed.
  if (count(kJobStatusUnknown) > 0 || count(domain::job::kProcessing) > 0) return domain::job::kProcessing;
  if (count(domain::job::kCanceled) > 0) return domain::job::kCanceled;
  if (count(domain::job::kFailed) > 0) return domain::job::kFailed;
  return domain::job::kCompleted;
}

}  // namespace korvel::marking
