// marking-app-sim as a process: one payload file in, spooler projects and
// the result file out, and its rules choosing a rejection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "marking/spooler.h"
#include "marking_app_sim_process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One simulator process handles two payloads in turn, the first rendered and the second rejected
// by the rule. Each "handled" line is the signal that the folders can be checked, so NextLine
// comes before the file checks.
TEST(MarkingAppSimTest, RendersProjectsThenWritesTheResult) {
  TempDir root("app-sim");
  fs::create_directories(root / "auto");
  fs::create_directories(root / "spooler");
  // The angle brackets in the second printer name must survive being written to the project XML
  // and read back.
  auto sim = MarkingAppSimProcess::Start({"--autoprint", (root / "auto").string(), "--spooler",
                                          (root / "spooler").string(), "--printer", "Line 1", "--printer", "Line <2>",
                                          "--materials", "2", "--rule", "bad=reject"});
  ASSERT_TRUE(sim) << sim.error().Text();

  WriteFile(root / "auto" / "stem-order.xml.korvel", "<lavo/>");
  auto line = (*sim)->NextLine(20s);
  ASSERT_TRUE(line) << line.error().Text();
  // Only the spooler root is known beforehand, so the rest of the line, after that path, is left
  // open.
  EXPECT_THAT(*line, ::testing::StartsWith("handled stem-order.xml.korvel print " + (root / "spooler").string()));
  EXPECT_TRUE(fs::exists(root / "auto" / "stem-order.finished.xml"));
  EXPECT_FALSE(fs::exists(root / "auto" / "stem-order.xml.korvel"));

  // What it writes is what the agent's reader reads.
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root / "spooler")) folders.push_back(entry.path());
  // Two printers still give a single project folder; they show up as two jobs inside it.
  ASSERT_EQ(folders.size(), 1u);
  marking::LxpSpoolerProject project{.spooler_project_folder = folders[0].string(),
                                     .spooler_project_file = (folders[0] / "project.spq").string()};
  auto read = marking::ReadPrinterJobsFromXml(project);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(project.jobs.size(), 2u);
  // Jobs follow the order of the --printer arguments, so index 1 is the second printer.
  EXPECT_EQ(project.jobs[1]->print_to, "Line <2>");
  ASSERT_EQ(project.jobs[1]->mats.size(), 2u);
  // Indexes start at 0 but the printed numbers at 1: mats[1] holds "material 2".
  EXPECT_EQ(ReadFile(folders[0] / project.jobs[1]->mats[1].image_file),
            "^XA^FDstem-order Line <2> project 1 material 2^FS^XZ\n");

  // The name contains "bad", which the rule given at the start turns into a rejection;
  // "stem-order" did not match it.
  WriteFile(root / "auto" / "stem-bad.korvel", "<lavo/>");
  line = (*sim)->NextLine(20s);
  ASSERT_TRUE(line) << line.error().Text();
  // The trailing space stays because the field that held the spooler path for a print is empty for
  // a rejection.
  EXPECT_EQ(*line, "handled stem-bad.korvel reject ");
  EXPECT_TRUE(fs::exists(root / "auto" / "stem-bad.invalid"));
}

}  // namespace
}  // namespace korvel::testing
