/*
 * Checks how a version string is built from the build constants, with the changelog and then "dev"
 * as fallbacks. ScopedBuildConstants sets the constants for a scope, and AgentDir supplies a
 * directory in which the changelog sits at the path the lookup expects. Discovery collects the
 * well-formed headings, orders them by number and returns the newest with a leading "v". Release
 * then joins the version, the shortened commit with its dirty mark and the build time in UTC,
 * leaving out the parts that are empty or unusable.
 */
#include "support/version.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/build_constants.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::version {
namespace {

namespace fs = std::filesystem;

// Forty digits, of which Release shows the first seven: 0123456.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// A scratch directory laid out like a working directory of the agent.
class AgentDir : public korvel::testing::TempDir {
 public:
  AgentDir() : TempDir("korvel-version") {}

  // Creates the component folder first, because opening a file for writing does not create its
  // parent directories.
  void WriteChangelog(const std::string& text) const {
    fs::create_directories(path() / "cmd/korvel_agent");
    korvel::testing::WriteFile(path() / "cmd/korvel_agent/CHANGELOG.md", text);
  }
};

TEST(BuildTimeTest, EveryAcceptedLayoutRendersUtc) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // Offsets are taken off to reach UTC: 13:22:33+02:00 becomes 11:22:33, and 23:30:00-01:00
  // becomes 00:30:00 on the next day. Fractions are cut, not rounded, so 11:22:33.5+00:30 gives
  // 10:52:33.
  const Case cases[] = {
      {"rfc3339_z", "2026-12-15T11:22:33Z", "20261215.112233Z"},
      {"rfc3339_offset", "2026-12-15T13:22:33+02:00", "20261215.112233Z"},
      {"rfc3339_negative_offset_crosses_midnight", "2026-12-15T23:30:00-01:00", "20261216.003000Z"},
      {"rfc3339_fraction", "2026-12-15T11:22:33.123456789Z", "20261215.112233Z"},
      {"rfc3339_fraction_offset", "2026-12-15T11:22:33.5+00:30", "20261215.105233Z"},
      {"basic_z", "20261215T112233Z", "20261215.112233Z"},
      {"basic_hhmm_offset", "20261215T112233+0100", "20261215.102233Z"},
      {"basic_hh_mm_offset", "20261215T112233-05:30", "20261215.165233Z"},
      {"blank_z", "2026-12-15 11:22:33Z", "20261215.112233Z"},
      {"blank_offset", "2026-12-15 11:22:33+01:00", "20261215.102233Z"},
      {"blank_without_zone_is_utc", "2026-12-15 11:22:33", "20261215.112233Z"},
      {"offset_crosses_year", "2027-01-01T00:10:00+01:00", "20261231.231000Z"},
      {"leap_day", "2028-02-29T12:00:00Z", "20280229.120000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatBuildTime(c.input), c.want);
  }
}

TEST(BuildTimeTest, TextsOutsideTheLayoutsGiveNothing) {
  struct Case {
    const char* name;
    const char* input;
  };
  // Wrong layouts and impossible dates alike give an empty text. The offset form depends on the
  // layout: +0100 is accepted after the basic form but refused after the dashed one. The basic
  // form also needs a zone, while the form with a blank is read as UTC without one.
  const Case cases[] = {
      {"empty", ""},
      {"date_only", "2026-12-15"},
      {"slashes", "2026/12/15 11:22:33"},
      {"unix_seconds", "1765797753"},
      {"basic_without_zone", "20261215T112233"},
      {"lower_case_t", "2026-12-15t11:22:33Z"},
      {"month_13", "2026-13-15T11:22:33Z"},
      {"february_30", "2026-02-30T11:22:33Z"},
      {"hour_24", "2026-12-15T24:00:00Z"},
      {"second_60", "2026-12-15T11:22:60Z"},
      {"offset_without_colon_in_rfc3339", "2026-12-15T11:22:33+0100"},
      {"trailing_text", "2026-12-15T11:22:33Z extra"},
      {"named_zone", "2026-12-15 11:22:33 CET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatBuildTime(c.input), "");
  }
}

TEST(ReleaseTest, ComposesTheVersionString) {
  struct Case {
    const char* name;
    // In order: release version, commit, dirty mark, build time. An empty text means the value was
    // not set.
    BuildConstants constants;
    const char* provider_version;
    const char* want;
  };
  // Present parts are joined with "-", so a missing one leaves no stray separator. For v0.3.1 with
  // a dirty tree the commit becomes 0123456.dirty and the result v0.3.1-0123456.dirty. Without a
  // commit the dirty mark has nothing to attach to and is dropped. A build time that cannot be
  // parsed is left out and does not spoil the rest.
  const Case cases[] = {
      {"full", {"v0.3.1", kCommit, "", "20261005T151603Z"}, "", "v0.3.1-0123456-20261005.151603Z"},
      {"provider_version_wins", {"v0.3.1", kCommit, "", ""}, "v0.4.0", "v0.4.0-0123456"},
      {"dirty", {"v0.3.1", kCommit, "yes", ""}, "", "v0.3.1-0123456.dirty"},
      {"short_commit_used_whole", {"", "abc", "", ""}, "", "abc"},
      {"short_commit_dirty", {"", "abc", "yes", "20261005T151603Z"}, "", "abc.dirty-20261005.151603Z"},
      {"dirty_without_commit_is_ignored", {"", "", "yes", ""}, "dev", "dev"},
      {"build_time_only", {"", "", "", "2026-10-05 15:16:03"}, "", "20261005.151603Z"},
      {"unknown_build_time_layout_dropped", {"v1.0.0", kCommit, "", "05.10.2026 15:16"}, "", "v1.0.0-0123456"},
      {"nothing", {"", "", "", ""}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so the constants of one case do not reach the next.
    ScopedBuildConstants scoped(c.constants);
    EXPECT_EQ(VersionProvider(c.provider_version).Release(), c.want);
  }
}

TEST(VersionProviderTest, DevWithoutConstantsOrChangelog) {
  // Empty constants override whatever the test binary was built with, which would otherwise take
  // the place of "dev".
  ScopedBuildConstants scoped({});
  AgentDir dir;
  VersionProvider provider = NewVersionProviderForComponent(kKorvelAgent, dir.str());
  EXPECT_EQ(provider.Version(), "dev");
  EXPECT_EQ(provider.Release(), "dev");
}

TEST(VersionProviderTest, ReleaseConstantBeforeChangelog) {
  ScopedBuildConstants scoped({"v2.0.0", "", "", ""});
  AgentDir dir;
  // The changelog names a higher version on purpose: the constant wins by precedence, not by
  // comparison.
  dir.WriteChangelog("## 3.0.0\n");
  EXPECT_EQ(NewVersionProviderForComponent(kKorvelAgent, dir.str()).Version(), "v2.0.0");
}

TEST(VersionProviderTest, ChangelogWhenNoReleaseConstant) {
  ScopedBuildConstants scoped({"", kCommit, "", "20261005T151603Z"});
  AgentDir dir;
  // The newest entry stands between two older ones, so taking the first or the last heading would
  // fail. Comparing as text would fail too, because "0.9.0" sorts after "0.10.0".
  dir.WriteChangelog("# Changelog\n\n## 0.9.0\n\n## 0.10.0 - 2026-10-01\n\n## v0.2.1\n");
  VersionProvider provider = NewVersionProviderForComponent(kKorvelAgent, dir.str());
  EXPECT_EQ(provider.Release(), "v0.10.0-0123456-20261005.151603Z");
}

TEST(DiscoverLatestVersionTest, NewestHeadingByVersionOrder) {
  AgentDir dir;
  dir.WriteChangelog(
      "# Changelog\n"
      "## 0.9.0\n- fix\n"
      "## 0.10.0\n- feature\n"
      "## v0.2.1\n- first\n");
  Result<std::string> latest = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  // The heading has no "v"; discovery adds it, so both heading styles give the same form.
  EXPECT_EQ(*latest, "v0.10.0");
}

TEST(DiscoverLatestVersionTest, Failures) {
  AgentDir dir;
  const std::string path = dir.str() + "/cmd/korvel_agent/CHANGELOG.md";

  // The changelog does not exist yet either, but the error is about the component name and not
  // about the file.
  Result<std::string> unknown = DiscoverLatestVersion("korvel-printer", dir.str());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unsupported component \"korvel-printer\"");

  Result<std::string> missing = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("read changelog file " + path + ": ")) << missing.error().Text();
  // The not-found property survives the added context, so a caller can tell a missing changelog
  // from other read errors.
  EXPECT_TRUE(missing.error().IsNotFound());

  // Three near misses: no number at all, only two parts, and a complete version in a third-level
  // heading.
  dir.WriteChangelog("# Changelog\n\n## Unreleased\n## 1.2\n### 1.2.3\n");
  Result<std::string> no_headings = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_FALSE(no_headings.has_value());
  EXPECT_EQ(no_headings.error().Text(), "no version headings found in " + path);
}

TEST(DiscoverLatestVersionTest, UnreadableChangelog) {
  AgentDir dir;
  // A directory in place of the file cannot be read as a changelog.
  fs::create_directories(dir.path() / "cmd/korvel_agent/CHANGELOG.md");
  Result<std::string> result = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("read changelog file "));
  // The provider does not pass the read error on; it falls back to "dev".
  EXPECT_EQ(NewVersionProviderForComponent(kKorvelAgent, dir.str()).Version(), "dev");
}

TEST(DiscoverLatestVersionTest, ChangelogOutsideItsFolderIsRefused) {
  AgentDir dir;
  fs::create_directories(dir.path() / "cmd/korvel_agent");
  // The target exists and holds a valid heading, so the lookup can fail only because the link
  // leads out of the component's folder.
  std::ofstream(dir.path() / "elsewhere.md") << "## 9.9.9\n";
  fs::create_symlink(dir.path() / "elsewhere.md", dir.path() / "cmd/korvel_agent/CHANGELOG.md");
  Result<std::string> result = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("read changelog file ")) << result.error().Text();
}

TEST(DiscoverLatestVersionTest, LinkInsideTheFolderIsFollowed) {
  AgentDir dir;
  // Called for the folder it creates; the file itself is removed again below to make room for the
  // link.
  dir.WriteChangelog("");
  std::ofstream(dir.path() / "cmd/korvel_agent/HISTORY.md") << "## 0.5.0\n";
  fs::remove(dir.path() / "cmd/korvel_agent/CHANGELOG.md");
  // A relative target is resolved from the link's own directory, so this stays inside
  // cmd/korvel_agent.
  fs::create_symlink("HISTORY.md", dir.path() / "cmd/korvel_agent/CHANGELOG.md");
  Result<std::string> latest = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  EXPECT_EQ(*latest, "v0.5.0");
}

TEST(DiscoverLatestVersionTest, FifoInsteadOfAFileDoesNotBlock) {
  AgentDir dir;
  fs::create_directories(dir.path() / "cmd/korvel_agent");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // lookup that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "cmd/korvel_agent/CHANGELOG.md").c_str(), 0600), 0);
  Result<std::string> result = DiscoverLatestVersion(kKorvelAgent, dir.str());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("not a regular file"), std::string::npos) << result.error().Text();
}

TEST(DiscoverLatestVersionTest, RelativeToTheWorkingDirectoryByDefault) {
  AgentDir dir;
  dir.WriteChangelog("## v1.4.0\n");
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  Result<std::string> latest = DiscoverLatestVersion(kKorvelAgent);
  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failing ASSERT returns early and would leave later tests in a directory that is
  // being removed.
  fs::current_path(previous);
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  EXPECT_EQ(*latest, "v1.4.0");
}

TEST(FindVersionHeadingsTest, MatchesOnlyWellFormedHeadings) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain_and_v", "## 1.2.3\n##\tv0.0.1\n", {"1.2.3", "v0.0.1"}},
      {"suffix_after_boundary", "## 1.2.3-rc.1\n## 2.0.0 (2026-01-01)\n", {"1.2.3", "2.0.0"}},
      {"not_at_line_start", "text ## 1.2.3\n", {}},
      {"third_level_heading", "### 1.2.3\n", {}},
      {"no_space", "##1.2.3\n", {}},
      {"leading_zero", "## 01.2.3\n## 1.02.3\n## 1.2.03\n", {}},
      {"word_continues", "## 1.2.3a\n## 1.2.3_x\n", {}},
      {"four_parts_keep_three", "## 1.2.3.4\n", {"1.2.3"}},
      {"two_parts", "## 1.2\n", {}},
      {"big_numbers", "## 10.200.3000\n", {"10.200.3000"}},
      {"crlf_lines", "## 1.0.0\r\n## 1.1.0\r\n", {"1.0.0", "1.1.0"}},
      {"last_line_without_newline", "x\n## 4.5.6", {"4.5.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindVersionHeadings(c.text), c.want);
  }
}

TEST(CompareVersionsTest, OrdersVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 10 is above 9, and a leading "v" does not matter. Parts that are
  // not numbers still get an order, and a version that is a prefix of another comes first. The
  // last pair does not fit into 64 bits, so the order must not depend on converting the parts to
  // such integers.
  const Case cases[] = {
      {"v0.9.0", "v0.10.0", -1},
      {"v0.10.0", "v0.9.0", 1},
      {"v1.2.3", "1.2.3", 0},
      {"v0.2.1", "v0.10.0", -1},
      {"v2.0.0", "v1.99.99", 1},
      {"v1.0.0", "v1.0.0", 0},
      {"v1.0.x", "v1.0.y", -1},
      {"v1.0", "v1.0.0", -1},
      {"v99999999999999999999.0.0", "v100000000000000000000.0.0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

TEST(WriteVersionTest, PrintsReleaseAndNewline) {
  ScopedBuildConstants scoped({"v0.3.1", kCommit, "", "20261005T151603Z"});
  std::ostringstream out;
  ASSERT_TRUE(WriteVersion(&out).has_value());
  EXPECT_EQ(out.str(), "v0.3.1-0123456-20261005.151603Z\n");
  // A null writer gives an error result and is not dereferenced.
  EXPECT_EQ(WriteVersion(nullptr).error().Text(), "writer must not be nil");
}

}  // namespace
}  // namespace korvel::version
