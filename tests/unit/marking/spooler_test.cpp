/*
 * Tests the stages a print job passes after the marking application has produced its result:
 * reading the spooler project file into printer jobs, rolling their statuses up into one job
 * status, and the queue that feeds jobs to a worker. The reader is tried on files and on plain
 * strings. The roll-up works on bundles built in memory, and the queue on a small item type, so a
 * failure points to one stage.
 */
#include "marking/spooler.h"

#include <gtest/gtest.h>

#include <thread>

#include "marking/job_processing_queue.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::marking {
namespace {

// The literal starts directly with the XML declaration because nothing, not even a line break, may
// precede it. The first job carries the edge cases: spaces around a number, an unknown element, an
// empty number and an empty parameter block. The second is nearly empty.
constexpr char kProject[] = R"(<?xml version="1.0" encoding="utf-8"?>
<spooler_project>
  <printer_jobs>
    <job_created>2024-01-02 10:00</job_created>
    <job_print_to>ZEL K1 (Hall-2)</job_print_to>
    <job_user_name>jdoe</job_user_name>
    <job_client_ip>10.1.1.1</job_client_ip>
    <job_client_name>pc1</job_client_name>
    <job_no_copy> 2 </job_no_copy>
    <job_copies_to_show>3</job_copies_to_show>
    <job_formfeed_before>0</job_formfeed_before>
    <unknown_element>x</unknown_element>
    <job_matte>
      <lxp_id>A</lxp_id><job_id>J1</job_id><matte_artno>1234</matte_artno><matte_artname>Var</matte_artname>
      <matte_no_copy>2</matte_no_copy><matte_copies_to_show>9</matte_copies_to_show>
      <matte_number_of_markers>40</matte_number_of_markers><matte_rv3_resolution></matte_rv3_resolution>
      <matte_img_file>a.prn</matte_img_file><matte_param1>p1</matte_param1>
      <rv2><parameter type="speed">5</parameter><parameter type="heat">7</parameter></rv2>
      <laser_parameters/>
    </job_matte>
    <job_matte><lxp_id>B</lxp_id><matte_no_copy>1</matte_no_copy><matte_img_file>b.prn</matte_img_file></job_matte>
  </printer_jobs>
  <printer_jobs><job_print_to>Other</job_print_to><job_no_copy></job_no_copy></printer_jobs>
</spooler_project>)";

TEST(ReadPrinterJobsFromXmlTest, MapsEveryField) {
  testing::TempDir dir("marking-spq");
  testing::WriteFile(dir / "p.spq", kProject);
  // The reader fills jobs in this object and copies the project folder into them, so both paths
  // must be set beforehand.
  LxpSpoolerProject project{.spooler_project_folder = dir.str(), .spooler_project_file = (dir / "p.spq").string()};
  auto read = ReadPrinterJobsFromXml(project);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(project.jobs.size(), 2u);
  const OutputDeviceJob& job = *project.jobs[0];
  EXPECT_EQ(job.created, "2024-01-02 10:00");
  EXPECT_EQ(job.print_to, "ZEL K1 (Hall-2)");
  EXPECT_EQ(job.user_name, "jdoe");
  EXPECT_EQ(job.client_ip, "10.1.1.1");
  EXPECT_EQ(job.client_name, "pc1");
  // The file has " 2 ", so surrounding spaces must be dropped before the number is parsed.
  EXPECT_EQ(job.number_of_copies, 2);
  EXPECT_EQ(job.copies_to_show, 3);
  EXPECT_EQ(job.formfeed_before, "0");
  EXPECT_EQ(job.spooler_folder, dir.str());
  // Nothing has been reported yet; the roll-up counts such a job as still processing.
  EXPECT_EQ(job.status, kJobStatusUnknown);
  // The job_id element in the file sits inside a material and ends up there, so the printer job
  // itself has no id.
  EXPECT_TRUE(job.id.empty());
  ASSERT_EQ(job.mats.size(), 2u);
  const OutputDeviceJobMat& a = job.mats[0];
  EXPECT_EQ(a.id, "A");
  EXPECT_EQ(a.job_id, "J1");
  EXPECT_EQ(a.material_number, "1234");
  EXPECT_EQ(a.material_variant, "Var");
  EXPECT_EQ(a.number_of_copies, 2);
  EXPECT_EQ(a.number_of_markers, 40);
  // An empty number element reads as 0 and is not an error, unlike text that is no number. The
  // empty copy count of the second job behaves the same way.
  EXPECT_EQ(a.rv3_resolution, 0);
  EXPECT_EQ(a.image_file, "a.prn");
  EXPECT_EQ(a.param1, "p1");
  ASSERT_EQ(a.rv2.parameters.size(), 2u);
  EXPECT_EQ(a.rv2.parameters[1], (OutputDeviceJobMatMaterialParameter{"heat", "7"}));
  EXPECT_TRUE(a.rv1.parameters.empty());
  EXPECT_EQ(project.jobs[1]->number_of_copies, 0);
  EXPECT_TRUE(project.jobs[1]->mats.empty());
}

// Bad content has to fail as invalid input with a text that names the problem. "1.5" shows that a
// number must be consumed to its end, not cut to 1, and the twenty-digit value exceeds even a
// 64-bit integer.
TEST(ReadPrinterJobsFromXmlTest, BadInput) {
  struct Case {
    const char* name;
    std::string xml;
    const char* want;
  } cases[] = {
      {"other root", "<project><printer_jobs/></project>", "root element is <project>"},
      {"word as integer",
       "<spooler_project><printer_jobs><job_no_copy>two</job_no_copy></printer_jobs></spooler_project>",
       "<job_no_copy> is not an integer: \"two\""},
      {"material integer",
       "<spooler_project><printer_jobs><job_matte><matte_no_copy>1.5</matte_no_copy></job_matte>"
       "</printer_jobs></spooler_project>",
       "<matte_no_copy> is not an integer"},
      {"overflow",
       "<spooler_project><printer_jobs><job_no_copy>99999999999999999999</job_no_copy></printer_jobs>"
       "</spooler_project>",
       "is not an integer"},
      {"malformed", "<spooler_project><printer_jobs>", "read spooler project"},
      {"empty", "", "read spooler project"},
  };
  for (const auto& c : cases) {
    auto jobs = ParsePrinterJobs(c.xml, "p.spq", "/f");
    ASSERT_FALSE(jobs) << c.name;
    EXPECT_NE(jobs.error().Text().find(c.want), std::string::npos) << c.name << ": " << jobs.error().Text();
    EXPECT_TRUE(jobs.error().Is(ErrorCondition::kInvalidInput)) << c.name;
  }
}

TEST(ReadPrinterJobsFromXmlTest, HugeAndMissingFilesAreRefused) {
  testing::TempDir dir("marking-spq");
  const auto path = dir / "huge.spq";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Seeking to the limit and writing one byte makes a file of the limit plus one, the smallest
    // size that must be refused, without writing the content in between.
    ASSERT_EQ(std::fseek(f, static_cast<long>(kMaxSpoolerProjectBytes), SEEK_SET), 0);
    std::fputc('x', f);
    std::fclose(f);
  }
  LxpSpoolerProject huge{.spooler_project_folder = dir.str(), .spooler_project_file = path.string()};
  auto result = ReadPrinterJobsFromXml(huge);
  ASSERT_FALSE(result);
  // The content is not XML either, so this message shows that the size is checked before parsing.
  EXPECT_NE(result.error().Text().find("is larger than"), std::string::npos);
  LxpSpoolerProject missing{.spooler_project_folder = dir.str(), .spooler_project_file = (dir / "no.spq").string()};
  auto absent = ReadPrinterJobsFromXml(missing);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().IsNotFound());
}

// The outer list holds projects and the inner lists their job statuses. The list of project
// statuses may be shorter; the remaining projects keep their default status.
LxpSpoolerProjectsBundle Bundle(std::vector<std::vector<std::string>> job_statuses,
                                std::vector<std::string> project_statuses = {}) {
  LxpSpoolerProjectsBundle bundle;
  for (std::size_t i = 0; i < job_statuses.size(); ++i) {
    LxpSpoolerProject project;
    if (i < project_statuses.size()) project.status = project_statuses[i];
    for (const auto& status : job_statuses[i]) {
      auto job = std::make_shared<OutputDeviceJob>();
      job->status = status;
      project.jobs.push_back(job);
    }
    bundle.spooler_projects.push_back(std::move(project));
  }
  return bundle;
}

// An open job outweighs everything, then canceled, then failed, then completed; having no jobs
// counts as completed. A failed project is taken as a whole: in its case the unknown job inside is
// ignored, so the result is "failed" and not "processing".
TEST(CurrentJobStatusTest, RollUp) {
  struct Case {
    const char* name;
    LxpSpoolerProjectsBundle bundle;
    const char* want;
  } cases[] = {
      {"no projects", Bundle({}), "completed"},
      {"projects without jobs", Bundle({{}, {}}), "completed"},
      {"one still unknown", Bundle({{"completed", "StatusUnknown"}}), "processing"},
      {"failed then canceled", Bundle({{"failed", "canceled"}}), "canceled"},
      {"completed and failed", Bundle({{"completed"}, {"failed"}}), "failed"},
      {"all completed", Bundle({{"completed", "completed"}}), "completed"},
      {"failed project counts once", Bundle({{"completed", "StatusUnknown"}, {"completed"}}, {"failed"}), "failed"},
      {"processing wins", Bundle({{"processing", "canceled"}}), "processing"},
  };
  for (const auto& c : cases) EXPECT_EQ(CurrentJobStatus(c.bundle), c.want) << c.name;
}

struct Item {
  std::string id;
  int n;
};

// The queue knows nothing about ids; this function tells it which item a removal request means.
JobProcessingQueue<Item>::Matcher ById() {
  return [](const Item& item, std::string_view id) { return item.id == id; };
}

TEST(JobProcessingQueueTest, RemoveCurrentAndWaiting) {
  JobProcessingQueue<Item> queue(Context(), ById());
  ASSERT_TRUE(queue.AddJob({"a", 1}));
  ASSERT_TRUE(queue.AddJob({"b", 2}));
  ASSERT_TRUE(queue.AddJob({"b", 3}));
  ASSERT_TRUE(queue.AddJob({"c", 4}));
  auto first = queue.NextJob();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "a");
  auto current = queue.RemoveJob("a");
  ASSERT_TRUE(current.item);
  EXPECT_TRUE(current.is_current);
  // The two "b" items and "c" remain: the size covers waiting items, not the current one.
  EXPECT_EQ(queue.Size(), 3u);
  auto waiting = queue.RemoveJob("b");
  ASSERT_TRUE(waiting.item);
  EXPECT_FALSE(waiting.is_current);
  // Of two items with the same id the one added first is removed; the other, with 3, comes out
  // below.
  EXPECT_EQ(waiting.item->n, 2);
  EXPECT_FALSE(queue.RemoveJob("zzz").item);
  queue.ResetCurrentJob();
  // Once reset, the finished job can no longer be found, so a late cancel does not hit it.
  EXPECT_FALSE(queue.RemoveJob("a").item);
  EXPECT_EQ(queue.NextJob()->n, 3);
  EXPECT_EQ(queue.NextJob()->n, 4);
}

TEST(JobProcessingQueueTest, StopWakesWaitersAndWinsOverItems) {
  // With a capacity of one, a single waiting item is enough to block the next AddJob.
  JobProcessingQueue<Item> queue(Context(), ById(), 1);
  std::optional<Item> got{Item{"x", 0}};
  std::jthread consumer([&] { got = queue.NextJob(); });
  ASSERT_TRUE(queue.AddJob({"a", 1}));
  // The join must come before got is read, since the consumer thread writes it.
  consumer.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(queue.AddJob({"b", 2}));
  // Starts as true, so the false checked below must have come from AddJob. That holds whether the
  // producer was already waiting or reached the queue after Stop.
  bool added = true;
  std::jthread producer([&] { added = queue.AddJob({"c", 3}); });  // full: waits
  EXPECT_FALSE(queue.Ctx().Stopped());
  queue.Stop();
  producer.join();
  EXPECT_FALSE(added);
  EXPECT_TRUE(queue.Ctx().Stopped());
  EXPECT_FALSE(queue.NextJob()) << "stopped queue returns at once although b waits";
  EXPECT_FALSE(queue.AddJob({"d", 4}));
}

}  // namespace
}  // namespace korvel::marking
