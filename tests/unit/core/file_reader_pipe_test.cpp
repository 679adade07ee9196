// ReadRegularFileOrPipe: a pipe handed over on the command line is read to
// its end, within its limit and deadline; everything that is neither a
// regular file nor a pipe is still refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/file_reader.h"
#include "test_support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An anonymous pipe as a shell's <(...) hands it over: a /proc/self/fd
// name of the read end; the writer thread writes `content` in two parts
// and closes, or keeps the pipe open and silent until released.
class ShellPipe {
 public:
  explicit ShellPipe(std::string content, bool silent = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    writer_ = std::jthread([fd = fds[1], content = std::move(content), silent](std::stop_token stop) {
      if (silent) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
      }
      const std::size_t half = content.size() / 2;
      (void)!::write(fd, content.data(), half);
      (void)!::write(fd, content.data() + half, content.size() - half);
      ::close(fd);
    });
  }
  ~ShellPipe() {
    writer_.request_stop();
    writer_.join();
    ::close(read_);
  }
  fs::path Name() const { return "/proc/self/fd/" + std::to_string(read_); }

 private:
  int read_ = -1;
  std::jthread writer_;
};

TEST(ReadRegularFileOrPipeTest, ReadsAPipeToItsEnd) {
  ShellPipe pipe("header.payload.signature\n");
  auto content = ReadRegularFileOrPipe(pipe.Name(), 1024, 10s);
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(*content, "header.payload.signature\n");
}

TEST(ReadRegularFileOrPipeTest, PipeFailures) {
  {
    ShellPipe pipe(std::string(2048, 'x'));
    auto content = ReadRegularFileOrPipe(pipe.Name(), 1024, 10s);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().Text(), "read " + pipe.Name().string() + ": file is larger than 1024 bytes");
    EXPECT_TRUE(content.error().Is(ErrorCondition::kInvalidInput));
  }
  {
    ShellPipe pipe("never sent", /*silent=*/true);
    auto content = ReadRegularFileOrPipe(pipe.Name(), 1024, 50ms);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().Text(), "read " + pipe.Name().string() + ": no data within 50 ms");
    EXPECT_TRUE(content.error().Is(ErrorCondition::kDeadlineExceeded));
  }
}

TEST(ReadRegularFileOrPipeTest, AFifoWithoutWriterIsEmptyAndDevicesAreStillRefused) {
  korvel::testing::TempDir dir{"korvel-pipe-read"};
  const fs::path fifo = dir / "planted.token";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto empty = ReadRegularFileOrPipe(fifo, 1024, 10s);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");

  const fs::path zero = dir / "zero.token";
  fs::create_symlink("/dev/zero", zero);
  auto device = ReadRegularFileOrPipe(zero, 1024, 10s);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Text(), "read " + zero.string() + ": not a regular file");
  auto directory = ReadRegularFileOrPipe(dir.path(), 1024, 10s);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.str() + ": is a directory");

  // The plain reader keeps refusing pipes.
  ShellPipe pipe("token\n");
  auto plain = ReadRegularFile(pipe.Name(), 1024);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "read " + pipe.Name().string() + ": not a regular file");
}

}  // namespace
}  // namespace korvel
