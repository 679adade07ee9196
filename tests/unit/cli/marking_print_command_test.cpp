// korvel marking-print as a process: the dialogue in line mode on a pipe,
// the file it writes in the configuration directory, and the error of a
// file it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvel::testing::ProcessOutcome;
using ::testing::HasSubstr;

class MarkingPrintCommandTest : public ::testing::Test {
 protected:
  ProcessOutcome Korvel(std::string input) {
    const char* path = std::getenv("PATH");
    return korvel::testing::RunProcess(
        {KORVEL_BINARY, "marking-print"},
        {.env = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + dir_.str(),
                 "KORVEL_CONFIG_DIR=" + dir_.str(), "KORVEL_LOG_DIR=" + dir_.str(), "NO_COLOR=1"},
         .cwd = dir_.path(),
         .input = std::move(input)});
  }
  korvel::testing::TempDir dir_{"korvel-marking-print"};
};

TEST_F(MarkingPrintCommandTest, LineModeDialogueWritesTheConfiguration) {
  // Enable; a Bin folder without the EXE, proceed; both folders; a folder
  // without printers.xml, then cancel.
  const auto run = Korvel("y\n/nowhere\n2\n/srv/spooler\n/srv/auto\n/none\n2\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Initialize Print Handler Configuration\n"));
  EXPECT_THAT(run.out, HasSubstr("Do you want to enable Marking Print?"));
  const std::string file = korvel::testing::ReadFile(dir_ / "korvel-marking.yaml");
  EXPECT_THAT(file, HasSubstr("/srv/spooler"));
  EXPECT_THAT(file, HasSubstr("/srv/auto"));
  EXPECT_THAT(file, HasSubstr("is_enabled: true"));
}

TEST_F(MarkingPrintCommandTest, UnreadableConfigurationIsTheCommandsError) {
  korvel::testing::WriteFile(dir_ / "korvel-marking.yaml", "version: \"9\"\n");
  const auto run = Korvel("");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: failed to init or modify marking print configuration: Unknown config version 9\n");
}

}  // namespace
