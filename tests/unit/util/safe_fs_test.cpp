/*
 * Tests SafeFS, which reads, writes, stats and removes files by names resolved beneath one root
 * directory. Most checks run in a fixture that builds a tree of files and links, opens SafeFS on
 * it, and repeats each test for both resolvers through a process-wide switch that is reset
 * afterwards. Results are verified with plain file system calls beside SafeFS, so that it does not
 * vouch for itself. The remaining tests cover opening a bad root, the random suffix, and a forked
 * writer that is killed while it replaces a file.
 */
#include "util/safe_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "unit/util/scratch_dir.h"

namespace korvel::util {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

enum class Resolver { kOpenat2, kWalk };

// Exactly 16 characters, lower case only: an upper-case digit or a shorter text fails.
bool IsHexSuffix(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits, so an unexpected one breaks a comparison with 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The same checks run over both ways of resolving names: openat2 and the
// component-by-component walk used on kernels without it.
//
//   scratch/outside.txt                      "secret"
//   scratch/root/file.txt                    "hello"
//   scratch/root/sub/inner.txt               "inner"
//   scratch/root/sub/link_parent   -> ../file.txt
//   scratch/root/link_inside       -> sub/inner.txt
//   scratch/root/link_dir_inside   -> sub
//   scratch/root/link_out          -> ../outside.txt
//   scratch/root/link_dir_out      -> ..
//   scratch/root/link_abs          -> <absolute path of root/file.txt>
//   scratch/root/link_up_inside    -> ../root/file.txt
//   scratch/root/loop_a <-> loop_b
class SafeFSTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    // Set before the question below and before Open, since the setting belongs to the process and
    // not to one SafeFS. A previous test's choice would otherwise decide which resolver runs.
    safe_fs_internal::ForceOpenatWalk(GetParam() == Resolver::kWalk);
    if (GetParam() == Resolver::kOpenat2 && !safe_fs_internal::UsesOpenat2()) {
      GTEST_SKIP() << "this kernel has no openat2";
    }
    root_ = scratch_ / "root";
    fs::create_directories(root_ / "sub");
    scratch_.Write("outside.txt", "secret");
    scratch_.Write("root/file.txt", "hello");
    scratch_.Write("root/sub/inner.txt", "inner");
    fs::create_symlink("../file.txt", root_ / "sub/link_parent");
    fs::create_symlink("sub/inner.txt", root_ / "link_inside");
    fs::create_symlink("sub", root_ / "link_dir_inside");
    fs::create_symlink("../outside.txt", root_ / "link_out");
    fs::create_symlink("..", root_ / "link_dir_out");
    fs::create_symlink(root_ / "file.txt", root_ / "link_abs");
    fs::create_symlink("../root/file.txt", root_ / "link_up_inside");
    fs::create_symlink("loop_b", root_ / "loop_a");
    fs::create_symlink("loop_a", root_ / "loop_b");
    auto opened = SafeFS::Open(root_);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    safe_.emplace(std::move(*opened));
  }
  // Runs even when SetUp skipped or failed, so the forced walk never leaks into later tests.
  void TearDown() override { safe_fs_internal::ForceOpenatWalk(false); }

  // Valid only once SetUp has reached its end; a skip or fatal failure there keeps the test body
  // from running, so the optional is filled whenever a test calls this.
  const SafeFS& Safe() const { return *safe_; }

  ScratchDir scratch_;
  fs::path root_;
  std::optional<SafeFS> safe_;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, SafeFSTest, ::testing::Values(Resolver::kOpenat2, Resolver::kWalk),
                         [](const ::testing::TestParamInfo<Resolver>& resolver) {
                           return resolver.param == Resolver::kOpenat2 ? "Openat2" : "Walk";
                         });

enum class Outcome { kContent, kEscape, kNotFound, kLoop, kNotDir };

// One name to read and what must come of it; content is compared only for kContent.
struct ReadCase {
  const char* label;
  std::string name;
  Outcome outcome;
  std::string content = {};
};

TEST_P(SafeFSTest, ReadResolvesNamesOnlyBeneathTheRoot) {
  // Escape is judged along the whole path, not by where it ends: link_up_inside comes back to
  // root/file.txt but passes through the parent, so it is refused. In a/../../x the first dot-dot
  // cancels a and the second leaves the root, which must be reported as an escape although a does
  // not exist.
  const ReadCase cases[] = {
      {"plain file", "file.txt", Outcome::kContent, "hello"},
      {"nested file", "sub/inner.txt", Outcome::kContent, "inner"},
      {"dot and dot-dot inside", "./sub/../file.txt", Outcome::kContent, "hello"},
      {"double slash", "sub//inner.txt", Outcome::kContent, "inner"},
      {"link inside", "link_inside", Outcome::kContent, "inner"},
      {"directory link inside", "link_dir_inside/inner.txt", Outcome::kContent, "inner"},
      {"link to the parent that stays inside", "sub/link_parent", Outcome::kContent, "hello"},
      {"missing", "missing.txt", Outcome::kNotFound},
      {"missing directory", "nosuch/x", Outcome::kNotFound},
      {"absolute", "/etc/passwd", Outcome::kEscape},
      {"absolute into the root", root_.string() + "/file.txt", Outcome::kEscape},
      {"parent", "../outside.txt", Outcome::kEscape},
      {"bare parent", "..", Outcome::kEscape},
      {"climbs out after a directory", "sub/../../outside.txt", Outcome::kEscape},
      {"climbs out from a missing directory", "a/../../x", Outcome::kEscape},
      {"link leading out", "link_out", Outcome::kEscape},
      {"absolute link", "link_abs", Outcome::kEscape},
      {"directory link leading out", "link_dir_out/outside.txt", Outcome::kEscape},
      {"link out and back in", "link_up_inside", Outcome::kEscape},
      {"link loop", "loop_a", Outcome::kLoop},
      {"file used as directory", "file.txt/x", Outcome::kNotDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = Safe().ReadFile(c.name, 1 << 20);
    if (c.outcome == Outcome::kContent) {
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_EQ(*read, c.content);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << *read;
    const Error& error = read.error();
    switch (c.outcome) {
      // The message repeats the name as the caller gave it, not a resolved path, so the comparison
      // can be exact.
      case Outcome::kEscape: EXPECT_EQ(error.Text(), "open " + c.name + ": path escapes from parent"); break;
      case Outcome::kNotFound: EXPECT_TRUE(error.IsNotFound()) << error.Text(); break;
      case Outcome::kLoop: EXPECT_TRUE(error.Is(std::errc::too_many_symbolic_link_levels)) << error.Text(); break;
      case Outcome::kNotDir: EXPECT_TRUE(error.Is(std::errc::not_a_directory)) << error.Text(); break;
      case Outcome::kContent: break;
    }
  }
}

TEST_P(SafeFSTest, AtomicWriteCreatesAndReplacesWithTheRequestedMode) {
  // Under this mask an ordinary create with 0644 would end up as 0600, which makes the mode check
  // below meaningful. The old mask is restored before the first assertion because a failing ASSERT
  // returns from the test at once.
  mode_t old_umask = ::umask(077);
  auto created = Safe().AtomicWrite("config.yaml", "first", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(ScratchDir::Read(root_ / "config.yaml"), "first");
  EXPECT_EQ(ModeOf(root_ / "config.yaml"), 0644u);  // the umask did not apply

  // The mode comes from this call and is not inherited from the replaced file, which had 0644.
  ASSERT_TRUE(Safe().AtomicWrite("config.yaml", "second, longer content", 0600).has_value());
  EXPECT_EQ(ScratchDir::Read(root_ / "config.yaml"), "second, longer content");
  EXPECT_EQ(ModeOf(root_ / "config.yaml"), 0600u);

  ASSERT_TRUE(Safe().AtomicWrite("sub/nested.yaml", "nested", 0600).has_value());
  EXPECT_EQ(ScratchDir::Read(root_ / "sub/nested.yaml"), "nested");
  // A link in the directory part is followed while it stays inside, so the file lands in sub. A
  // link as the last element is treated differently: it is replaced.
  ASSERT_TRUE(Safe().AtomicWrite("link_dir_inside/via-link.yaml", "via", 0600).has_value());
  EXPECT_EQ(ScratchDir::Read(root_ / "sub/via-link.yaml"), "via");

  // No temporary file stays behind.
  for (const auto& dir : {root_, root_ / "sub"}) {
    // A temporary name is the target name, a dot and a random suffix, so a leftover would contain
    // .yaml. with the second dot; the finished files end in .yaml and do not match.
    for (const auto& name : Listing(dir)) EXPECT_EQ(name.find(".yaml."), std::string::npos) << name;
  }
}

TEST_P(SafeFSTest, AtomicWriteOfNothingCreatesAnEmptyFile) {
  ASSERT_TRUE(Safe().AtomicWrite("probe", "", 0600).has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "probe"));
  EXPECT_EQ(fs::file_size(root_ / "probe"), 0u);
}

TEST_P(SafeFSTest, AtomicWriteOverALinkReplacesTheLinkNotItsTarget) {
  // Reading link_out is an escape, yet writing to it succeeds: the last element is replaced as a
  // directory entry and not followed, so the outside target is never reached.
  ASSERT_TRUE(Safe().AtomicWrite("link_out", "replaced", 0600).has_value());
  EXPECT_FALSE(fs::is_symlink(root_ / "link_out"));
  EXPECT_EQ(ScratchDir::Read(root_ / "link_out"), "replaced");
  EXPECT_EQ(ScratchDir::Read(scratch_ / "outside.txt"), "secret");
}

TEST_P(SafeFSTest, AtomicWriteRefusesNamesOutsideTheRoot) {
  const std::string names[] = {"../escaped.txt", "/tmp/escaped.txt", "link_dir_out/escaped.txt",
                               "sub/../../escaped.txt"};
  // Lists the parent of the root, because that is where the three relative names would land; the
  // absolute one is looked for separately at the end.
  auto before = Listing(scratch_.Path());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto written = Safe().AtomicWrite(name, "x", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Text(), "open " + name + ": path escapes from parent");
  }
  EXPECT_EQ(Listing(scratch_.Path()), before);
  EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
}

TEST_P(SafeFSTest, AtomicWriteRefusesNamesWithoutAFileElement) {
  // None of these ends in a usable file name. For the bare dot-dot this means invalid_argument,
  // whereas ReadFile reports the same name as an escape.
  for (const std::string name : {"", ".", "..", "sub/", "sub/.."}) {
    SCOPED_TRACE(name);
    auto written = Safe().AtomicWrite(name, "x", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().Is(std::errc::invalid_argument)) << written.error().Text();
  }
}

TEST_P(SafeFSTest, FailedAtomicWriteLeavesNoTemporaryFile) {
  fs::create_directory(root_ / "taken");
  scratch_.Write("root/taken/keep", "k");
  auto before = Listing(root_);
  auto written = Safe().AtomicWrite("taken", "data", 0600);  // rename cannot replace a directory
  ASSERT_FALSE(written.has_value());
  // The dot after taken belongs to the temporary name, so this prefix shows that the failure came
  // at the rename, when the temporary file already existed. The unchanged listing below then
  // proves that it was removed.
  EXPECT_TRUE(written.error().Text().starts_with("rename taken.")) << written.error().Text();
  EXPECT_EQ(Listing(root_), before);
  EXPECT_EQ(ScratchDir::Read(root_ / "taken/keep"), "k");

  // Here the directory part is missing, so the write fails before there is anything to rename.
  auto missing = Safe().AtomicWrite("nosuch/file", "data", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().Text();
}

TEST_P(SafeFSTest, AtomicWriteIntoAReadOnlyDirectoryFailsAtTheTemporaryFile) {
  // 0: refused for lack of permission, 1: written, 2: another error.
  auto attempt = [&] {
    auto written = Safe().AtomicWrite("sub/new.yaml", "x", 0600);
    if (written) return 1;
    return written.error().Is(std::errc::permission_denied) ? 0 : 2;
  };
  ::chmod((root_ / "sub").c_str(), 0555);
  // Starts at a value that attempt never returns, so an outcome that was not set cannot pass.
  int outcome = -1;
  if (::geteuid() != 0) {
    outcome = attempt();
  } else {
    // Permission bits do not bind root: try as an unprivileged user.
    ::chmod(scratch_.Path().c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since after setuid the process may no longer change it. Status 3
      // lies outside the results of attempt, so a failed switch shows up as a wrong outcome. The
      // child leaves through _exit to avoid running the fixture's cleanup and the rest of the test
      // program a second time.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  }
  ::chmod((root_ / "sub").c_str(), 0700);
  EXPECT_EQ(outcome, 0);
  // Just what SetUp put there: neither new.yaml nor a temporary file for it.
  EXPECT_EQ(Listing(root_ / "sub"), (std::set<std::string>{"inner.txt", "link_parent"}));
}

TEST_P(SafeFSTest, CreateTempMakesANewFileWithARandomSuffix) {
  auto first = Safe().CreateTemp("sub/state.json", 0600);
  auto second = Safe().CreateTemp("sub/state.json", 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value());
  // Must be an ASSERT: the prefix is 15 characters long, and substr(15) below throws on a shorter
  // name.
  ASSERT_TRUE(first->name.starts_with("sub/state.json.")) << first->name;
  EXPECT_TRUE(IsHexSuffix(first->name.substr(15))) << first->name;
  EXPECT_NE(first->name, second->name);
  EXPECT_TRUE(first->file.IsOpen());
  ASSERT_TRUE(first->file.WriteAll("abc", first->name).has_value());
  EXPECT_EQ(ScratchDir::Read(root_ / first->name), "abc");

  auto escaped = Safe().CreateTemp("../state.json", 0600);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().Text(), "open ../state.json: path escapes from parent");
}

TEST_P(SafeFSTest, StatOpenAndRemoveStayInside) {
  auto st = Safe().Stat("link_inside");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(S_ISREG(st->st_mode));  // the link is followed
  // 5 is the length of "inner". Without following the link the size would be 13, the length of its
  // text sub/inner.txt.
  EXPECT_EQ(st->st_size, 5);
  EXPECT_TRUE(Safe().Stat("nosuch").error().IsNotFound());
  EXPECT_EQ(Safe().Stat("link_out").error().Text(), "stat link_out: path escapes from parent");

  // O_APPEND puts the write after "hello"; without it the six bytes of " world" would overwrite
  // the file from its start.
  auto appended = Safe().OpenFile("file.txt", O_WRONLY | O_APPEND);
  ASSERT_TRUE(appended.has_value()) << appended.error().Text();
  ASSERT_TRUE(appended->WriteAll(" world", "file.txt").has_value());
  EXPECT_EQ(ScratchDir::Read(root_ / "file.txt"), "hello world");

  ASSERT_TRUE(Safe().Remove("file.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "file.txt"));
  fs::create_directory(root_ / "empty");
  ASSERT_TRUE(Safe().Remove("empty").has_value());
  EXPECT_FALSE(fs::exists(root_ / "empty"));
  EXPECT_TRUE(Safe().Remove("file.txt").error().IsNotFound());
  EXPECT_FALSE(Safe().Remove("sub").has_value());  // not empty
  EXPECT_EQ(Safe().Remove("link_dir_out/outside.txt").error().Text(),
            "remove link_dir_out/outside.txt: path escapes from parent");
  EXPECT_TRUE(fs::exists(scratch_ / "outside.txt"));
}

TEST(SafeFSOpenTest, MissingRootIsNotFound) {
  ScratchDir scratch;
  auto opened = SafeFS::Open(scratch / "absent");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().IsNotFound());
  scratch.Write("plain", "x");
  // An existing root that is a plain file gives a different error from a missing one, so callers
  // can tell the two apart.
  EXPECT_TRUE(SafeFS::Open(scratch / "plain").error().Is(std::errc::not_a_directory));
}

TEST(SafeFSOpenTest, RandomSuffixIsSixteenHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string suffix = safe_fs_internal::RandomSuffix();
    ASSERT_TRUE(IsHexSuffix(suffix)) << suffix;
    seen.insert(suffix);
  }
  // Sixteen hex digits allow 2^64 values, so a repeat among 100 draws means a broken generator
  // rather than bad luck.
  EXPECT_EQ(seen.size(), 100u);
}

// A writer killed at an arbitrary moment leaves the old or the new
// content, never a part of either.
TEST(SafeFSAtomicityTest, KilledWriterLeavesAWholeFile) {
  ScratchDir scratch;
  // The two versions differ in both letter and length, so a shortened copy equals neither: the
  // first 256 KiB of b has the size of a but the wrong letter.
  const std::string a(256 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  scratch.Write("target", a);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto safe = SafeFS::Open(scratch.Path());
    if (!safe) ::_exit(1);
    // Starts with b because the file already holds a, so the first replacement is a visible
    // change. The parity stays correct when the unsigned counter wraps.
    for (unsigned i = 0;; ++i) {
      if (!safe->AtomicWrite("target", i % 2 == 0 ? b : a, 0600)) ::_exit(2);
    }
  }
  // A failing ASSERT below returns early, and the child loops forever; this guard kills and reaps
  // it on such a path. Being declared after scratch, it is destroyed first, so the writer is gone
  // before its directory is removed.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{child};
  // Watch the writer replace the file a number of times, checking every
  // read, then kill it wherever it is.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int changes = 0;
  std::string last = a;
  // Ends after 20 observed changes or 20 seconds. Replacements that cancel out between two reads
  // go unnoticed, so changes is a lower bound.
  while (changes < 20 && std::chrono::steady_clock::now() < deadline) {
    std::string now = ScratchDir::Read(scratch / "target");
    ASSERT_TRUE(now == a || now == b) << "partial content of " << now.size() << " bytes";
    if (now != last) ++changes;
    last = now;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child is reaped and its number may be reused, so the guard must not signal it any more.
  guard.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
  // One change is enough to show that the kill hit a working writer, even on a slow machine that
  // never reaches 20.
  EXPECT_GE(changes, 1);
  std::string final_content = ScratchDir::Read(scratch / "target");
  EXPECT_TRUE(final_content == a || final_content == b);
}

}  // namespace
}  // namespace korvel::util
