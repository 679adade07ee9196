/*
 * Checks InstanceLock::Acquire against a fresh directory for each case: a second acquire within
 * one process, a holder in a forked child that gets killed, and a lock name already taken by
 * something else. The process number is expected both in the lock file and in the conflict
 * message. A lock lasts as long as its InstanceLock object or its process, so the order of scopes,
 * pipe reads and waits decides the outcomes.
 */
#include "util/instance_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::util {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;

TEST(InstanceLockTest, OneHolderAtATimeNamingTheHolder) {
  TempDir dir("korvel-lock");
  auto first = InstanceLock::Acquire(dir.path());
  ASSERT_TRUE(first) << first.error().Text();
  const fs::path file = dir / std::string(kInstanceLockFileName);
  EXPECT_EQ(ReadFile(file), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open of the file is a second holder, as another process is.
  auto second = InstanceLock::Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorCondition::kConflict));
  EXPECT_EQ(second.error().Text(),
            "another korvel run (process " + std::to_string(::getpid()) + ") uses the configuration in " + dir.str());

  { InstanceLock released = std::move(*first); }
  // The object moved into the block above was destroyed at its closing brace, which is what frees
  // the lock; first is still in scope but no longer owns it.
  auto again = InstanceLock::Acquire(dir.path());
  EXPECT_TRUE(again) << again.error().Text();
}

// The kernel drops the lock of a killed process: the next start goes on.
TEST(InstanceLockTest, AKilledHolderNeverBlocksTheNextStart) {
  TempDir dir("korvel-lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = InstanceLock::Acquire(dir.path());
    char status = held ? '1' : '0';
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char status = 0;
  // Waits until the child has tried the lock, so the parent cannot get there first. With the
  // parent's write end closed, a child that dies early gives end of file and a failed assertion
  // instead of a hang.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, '1');

  auto blocked = InstanceLock::Acquire(dir.path());
  ASSERT_FALSE(blocked);
  // The closing parenthesis is part of the search, so process 123 does not match a message about
  // 1234.
  EXPECT_NE(blocked.error().Text().find("(process " + std::to_string(child) + ")"), std::string::npos)
      << blocked.error().Text();

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wstatus = 0;
  // Reaping the child first makes sure it is gone, and its lock with it, before the next Acquire.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  auto taken = InstanceLock::Acquire(dir.path());
  EXPECT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(ReadFile(dir / std::string(kInstanceLockFileName)), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLockTest, RefusesWhatIsNotItsOwnRegularFile) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& dir);
    // kNone asks for no particular condition: the case then only has to fail and name the lock
    // file.
    ErrorCondition condition;
  };
  const Case cases[] = {
      {"a link to another file",
       [](const fs::path& lock, const fs::path& dir) {
         korvel::testing::WriteFile(dir / "target", "keep");
         fs::create_symlink(dir / "target", lock);
       },
       ErrorCondition::kNone},
      {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       ErrorCondition::kInvalidInput},
      {"a directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, ErrorCondition::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("korvel-lock");
    c.plant(dir / std::string(kInstanceLockFileName), dir.path());
    auto lock = InstanceLock::Acquire(dir.path());
    ASSERT_FALSE(lock);
    if (c.condition != ErrorCondition::kNone) {
      EXPECT_TRUE(lock.error().Is(c.condition)) << lock.error().Text();
    }
    EXPECT_NE(lock.error().Text().find(kInstanceLockFileName), std::string::npos) << lock.error().Text();
  }
  // The link case once more, now to show that the refused Acquire did not write a process number
  // into the link's target.
  TempDir dir("korvel-lock");
  korvel::testing::WriteFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / std::string(kInstanceLockFileName));
  ASSERT_FALSE(InstanceLock::Acquire(dir.path()));
  EXPECT_EQ(ReadFile(dir / "target"), "keep");
}

}  // namespace
}  // namespace korvel::util
