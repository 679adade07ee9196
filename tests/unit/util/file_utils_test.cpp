/*
 * Checks the file helpers against a real file system: existence tests, folder listing, search by
 * extension, guarded deletion and writing token files. Each test builds its files in its own
 * scratch directory. The token file tests also make that directory the working directory, because
 * the writer puts its file there. Exact error texts are compared, so rewording a message in the
 * helpers breaks these tests.
 */
#include "util/file_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/util/scratch_dir.h"

namespace korvel::util {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Only "does not exist" gives false; other lookup errors count as existing. A missing parent, as
// in absent/deeper, is also reported as not existing. Removing all permissions from "locked" makes
// the lookup of its content fail for ordinary users; for root it succeeds, and the answer is the
// same.
TEST(FileUtilsTest, FileExistsIsFalseOnlyForMissingPaths) {
  ScratchDir scratch;
  scratch.Write("present", "x");
  fs::create_directory(scratch / "locked");
  scratch.Write("locked/inner", "x");
  ::chmod((scratch / "locked").c_str(), 0);

  EXPECT_TRUE(FileExists(scratch / "present"));
  EXPECT_TRUE(FileExists(scratch.Path()));
  EXPECT_FALSE(FileExists(scratch / "absent"));
  EXPECT_FALSE(FileExists(scratch / "absent/deeper"));
  EXPECT_TRUE(FileExists(scratch / "locked/inner"));  // no search permission: counts as existing
  EXPECT_TRUE(FileExists(scratch / "present/x"));     // "not a directory" is not "does not exist"
  ::chmod((scratch / "locked").c_str(), 0700);
}

TEST(FileUtilsTest, SubDirsListsDirectoriesInNameOrder) {
  ScratchDir scratch;
  // Created out of name order, so the expected result shows that the list is sorted. The folder
  // inside "c" shows that only one level is listed.
  for (const char* dir : {"spool/b", "spool/a", "spool/c/deeper"}) fs::create_directories(scratch / dir);
  scratch.Write("spool/file", "x");
  fs::create_directory_symlink(scratch / "spool/a", scratch / "spool/a_link");  // a link is not a directory

  auto dirs = SubDirs(scratch / "spool");
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Text();
  const fs::path spool = scratch / "spool";
  EXPECT_EQ(*dirs, (std::vector<fs::path>{spool / "a", spool / "b", spool / "c"}));

  // The joined paths are cleaned like the folder they came from.
  auto untidy = SubDirs(scratch.Path().string() + "/./spool/");
  ASSERT_TRUE(untidy.has_value());
  // Path comparison goes component by component, so a leftover "." in the result would make this
  // fail.
  EXPECT_EQ(untidy->front(), spool / "a");

  auto missing = SubDirs(scratch / "absent");
  ASSERT_FALSE(missing.has_value());
  // A missing folder is an error and not an empty list, so callers can tell the two apart.
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().Text(), "open " + (scratch / "absent").string() + ": no such file or directory");
}

TEST(FileUtilsTest, GetFileWithExtensionFindsTheFirstMatchingFile) {
  ScratchDir scratch;
  fs::create_directories(scratch / "project/a.spq");  // a directory with the extension is skipped
  scratch.Write("project/b.txt", "");
  scratch.Write("project/c.SPQ", "");
  scratch.Write("project/d.spq", "");
  const fs::path project = scratch / "project";

  struct Case {
    const char* label;
    std::string extension;
    fs::path expected;
  };
  const Case cases[] = {
      {"lower-case extension", ".spq", project / "c.SPQ"},
      {"upper-case extension", ".SPQ", project / "c.SPQ"},
      {"other extension", ".txt", project / "b.txt"},
      {"no match", ".xml", fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto found = GetFileWithExtension(project, c.extension);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(*found, c.expected);
  }
  EXPECT_TRUE(GetFileWithExtension(scratch / "absent", ".spq").error().IsNotFound());
}

// The second argument names a parent folder that the path must have, compared without regard to
// case, so "spooler" and "SPOOLER" both match "Spooler". Without a match nothing is deleted and
// the result is false.
TEST(FileUtilsTest, DeleteSubFolderOnlyBelowTheRequiredParent) {
  ScratchDir scratch;
  fs::create_directories(scratch / "Spooler/project/deep");
  fs::create_directories(scratch / "other/project");
  fs::create_directories(scratch / "outside");
  scratch.Write("outside/keep", "k");
  scratch.Write("Spooler/project/deep/file", "x");
  // Leads out of the tree that is about to be deleted. Following it would remove outside/keep as
  // well.
  fs::create_directory_symlink(scratch / "outside", scratch / "Spooler/project/link");

  EXPECT_FALSE(DeleteSubFolder(scratch / "other/project", "spooler"));
  EXPECT_TRUE(fs::exists(scratch / "other/project"));
  EXPECT_FALSE(DeleteSubFolder(scratch / "other/project", ""));  // an empty requirement guards nothing
  EXPECT_TRUE(fs::exists(scratch / "other/project"));

  EXPECT_TRUE(DeleteSubFolder(scratch / "Spooler/project", "spooler"));
  EXPECT_FALSE(fs::exists(scratch / "Spooler/project"));
  EXPECT_EQ(ScratchDir::Read(scratch / "outside/keep"), "k");  // links are removed, not followed

  EXPECT_TRUE(DeleteSubFolder(scratch / "Spooler/gone", "SPOOLER"));  // nothing to remove is success
  // The root and the current directory are refused, even where the required name is empty or
  // equals the path.
  EXPECT_FALSE(DeleteSubFolder("/", ""));
  EXPECT_FALSE(DeleteSubFolder(".", "."));
}

// Slashes, backslashes and colons become underscores in both the subject and the extension, so the
// result is a single file name and not a path. Dots are kept: ".." with "token" gives "...token",
// an ordinary name.
TEST(FileUtilsTest, TokenFileNamesAreSanitised) {
  struct Case {
    const char* subject;
    const char* extension;
    const char* name;
  };
  const Case cases[] = {
      {"agent-1", "presentation.token", "agent-1.presentation.token"},
      {"org/agent:1", "jwt", "org_agent_1.jwt"},
      {"back\\slash", "a:b", "back_slash.a_b"},
      {"..", "token", "...token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(TokenFileName(c.subject, c.extension), c.name);
  }
}

// Runs in a scratch directory as the working directory.
class TokenFileTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved here and restored
  // in TearDown. That runs before the fixture's members are destroyed, so the process has left the
  // scratch directory by then.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(scratch_.Path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  ScratchDir scratch_;
  fs::path old_cwd_;
};

TEST_F(TokenFileTest, WritesTheTokenNextToTheCaller) {
  auto path = WriteTokenFileWithExtension("org/agent:1\\x", "eyJ.token", "presentation.token");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  // The expected path is made canonical because the scratch path may itself contain links, which
  // the reported path has resolved.
  EXPECT_EQ(*path, fs::canonical(scratch_.Path()) / "org_agent_1_x.presentation.token");
  EXPECT_TRUE(path->is_absolute());
  // The writer ends the token with a newline.
  EXPECT_EQ(ScratchDir::Read(*path), "eyJ.token\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with the set-id and sticky
  // bits, so the mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TokenFileTest, RewritesAnExistingFileAndTightensItsMode) {
  // Longer than the new token, so content that was not cut off would show up after "new".
  scratch_.Write("agent.jwt", "an older and much longer token\n");
  ::chmod((scratch_ / "agent.jwt").c_str(), 0644);
  auto path = WriteTokenFileWithExtension("agent", "new", "jwt");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(ScratchDir::Read(*path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each empty argument has its own message. A directory at the file's name makes opening fail, and
// the error then names the overall action first and the failing call second.
TEST_F(TokenFileTest, ReportsMissingPartsAndWriteFailures) {
  EXPECT_EQ(WriteTokenFileWithExtension("", "t", "jwt").error().Text(), "subject is empty");
  EXPECT_EQ(WriteTokenFileWithExtension("s", "", "jwt").error().Text(), "token is empty");
  EXPECT_EQ(WriteTokenFileWithExtension("s", "t", "").error().Text(), "extension is empty");

  fs::create_directory(scratch_ / "taken.jwt");
  auto failed = WriteTokenFileWithExtension("taken", "t", "jwt");
  ASSERT_FALSE(failed.has_value());
  std::string path = (fs::canonical(scratch_.Path()) / "taken.jwt").string();
  EXPECT_EQ(failed.error().Text(), "write token file " + path + ": open " + path + ": is a directory");
}

// What stands at the token file's name decides nothing: a link is not
// followed (its target keeps content and mode) and a FIFO does not block.
TEST_F(TokenFileTest, RefusesLinksAndSpecialFilesAtItsName) {
  // Messages contain the resolved path, so the expected texts are built from the canonical
  // directory.
  const std::string dir = fs::canonical(scratch_.Path()).string();
  scratch_.Write("victim", "precious\n");
  ::chmod((scratch_ / "victim").c_str(), 0644);
  fs::create_symlink(scratch_ / "victim", scratch_ / "linked.jwt");
  fs::create_symlink(scratch_ / "nowhere", scratch_ / "dangling.jwt");
  // Nothing reads from this FIFO. A plain open for writing would wait for a reader; a non-blocking
  // one fails at once with the error expected below.
  ASSERT_EQ(::mkfifo((scratch_ / "piped.jwt").c_str(), 0600), 0);
  // A hard link is a regular file and not a symbolic link, so it can be recognised only by its
  // link count. Writing through it would change "victim".
  fs::create_hard_link(scratch_ / "victim", scratch_ / "hard.jwt");
  struct Case {
    const char* subject;
    std::string error;
  };
  std::vector<Case> cases = {
      {"linked", "open " + dir + "/linked.jwt: too many levels of symbolic links"},
      {"dangling", "open " + dir + "/dangling.jwt: too many levels of symbolic links"},
      {"piped", "open " + dir + "/piped.jwt: no such device or address"},
      {"hard", dir + "/hard.jwt has other names (hard links)"},
  };
  // Only root can hand a file to another user.
  if (::geteuid() == 0) {
    scratch_.Write("theirs.jwt", "their own\n");
    // A group id of -1 leaves the group unchanged; only the owner changes.
    ASSERT_EQ(::chown((scratch_ / "theirs.jwt").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    cases.push_back({"theirs", dir + "/theirs.jwt belongs to another user (uid 65534)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    auto written = WriteTokenFileWithExtension(c.subject, "eyJ.secret", "jwt");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Text(), "write token file " + dir + "/" + c.subject + ".jwt: " + c.error);
  }
  // Both "linked" and "hard" lead to this file, so unchanged content and mode show that neither
  // attempt cut it off or tightened it before refusing.
  EXPECT_EQ(ScratchDir::Read(scratch_ / "victim"), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat((scratch_ / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Opening through the dangling link with permission to create would have made this file.
  EXPECT_FALSE(fs::exists(scratch_ / "nowhere"));
  if (::geteuid() == 0) {
    EXPECT_EQ(ScratchDir::Read(scratch_ / "theirs.jwt"), "their own\n");
  }
}

}  // namespace
}  // namespace korvel::util
