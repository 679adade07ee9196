// Writers of one fallback file at the same time, in threads and in
// processes: every update must survive.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identity/file_credential_store.h"
#include "test_support/temp_dir.h"

namespace korvel::identity {
namespace {

namespace fs = std::filesystem;

// Each writer makes 40 sets and then 20 deletes, so two writers put 120 updates through one file
// and should leave 20 keys each.
constexpr int kWritesPerWriter = 40;

class FallbackConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    path_ = root_ / "korvel" / "credentials_fallback.json";
  }

  // Each writer has a store object of its own, as two agents would.
  static bool WriteAll(const fs::path& path, const std::string& writer) {
    FileCredentialStore store(path);
    for (int i = 0; i < kWritesPerWriter; ++i) {
      // Stops at the first failure. The deletes below check this writer's own keys too, since
      // deleting a key that the other writer's update had wiped out fails as not found.
      if (!store.Set("korvel-agent", writer + "-" + std::to_string(i), "token")) return false;
    }
    // Deleting half of them again exercises the other read-modify-write.
    for (int i = 0; i < kWritesPerWriter; i += 2) {
      if (!store.Delete("korvel-agent", writer + "-" + std::to_string(i))) return false;
    }
    return true;
  }

  void ExpectEveryUpdate(const std::vector<std::string>& writers) {
    FileCredentialStore store(path_);
    for (const std::string& writer : writers) {
      for (int i = 0; i < kWritesPerWriter; ++i) {
        auto got = store.Get("korvel-agent", writer + "-" + std::to_string(i));
        // Both directions matter: an odd key that is missing is a lost set, and an even key that
        // is present is a delete undone by a stale write.
        if (i % 2 == 0) {
          EXPECT_FALSE(got) << writer << " " << i << " should be deleted";
        } else {
          EXPECT_TRUE(got) << writer << " " << i << " was lost";
        }
      }
    }
  }

  korvel::testing::TempDir root_{"korvel-credentials-concurrency"};
  fs::path path_;
};

TEST_F(FallbackConcurrencyTest, TwoThreadsLoseNothing) {
  bool ok_a = false;
  bool ok_b = false;
  {
    // Each thread writes only its own flag, and the jthreads join at the end of this block, so the
    // flags are read after both have finished.
    std::jthread a([&] { ok_a = WriteAll(path_, "a"); });
    std::jthread b([&] { ok_b = WriteAll(path_, "b"); });
  }
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  ExpectEveryUpdate({"a", "b"});
}

TEST_F(FallbackConcurrencyTest, TwoProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (const char* writer : {"p", "q"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running destructors or exit handlers, so the child does not
    // tear down its copy of the fixture or carry on with the test run. The exit status carries the
    // result back.
    if (pid == 0) ::_exit(WriteAll(path_, writer) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only if the child exited normally, so a child killed by a
    // signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEveryUpdate({"p", "q"});
}

}  // namespace
}  // namespace korvel::identity
