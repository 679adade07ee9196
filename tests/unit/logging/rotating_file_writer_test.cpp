/*
 * Runs RotatingFileWriter against a fresh temporary directory and a clock moved by hand, so that
 * rotation moments and backup names can be compared exactly. Tests fix the limits through
 * Options(), write lines of a known size, and then read back the live file and the backups found
 * in the directory. The writer holds a callable that shares its counter with clock_, so Advance()
 * between two writes decides the stamp of the next backup. Directory creation and the sharing of
 * one writer per path are tested at the end.
 */
#include "logging/rotating_file_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "log_test_util.h"

namespace korvel::logging {
namespace {

using namespace std::chrono_literals;
using test::FixedTime;
using test::ReadFile;
using test::TempDir;

// A clock the test moves by hand.
struct ManualClock {
  // The count sits behind a shared pointer so that a callable already handed to a writer sees
  // later Advance() calls.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(FixedTime().time_since_epoch()).count());
  std::function<std::chrono::system_clock::time_point()> Fn() const {
    // Capturing the pointer, not this, keeps the callable usable after the clock object is gone.
    auto p = ms;
    return [p] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void Advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // Zero for backups or age sets no limit: the size test below keeps three backups with both at
  // zero.
  RotationOptions Options(std::int64_t max_bytes, int backups = 0, int age_days = 0) {
    RotationOptions o;
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age_days;
    o.clock = clock_.Fn();
    return o;
  }

  // Backup file names in the directory, oldest first.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const auto name = e.path().filename().string();
      if (name != "korvel.log" && name.starts_with("korvel-")) names.push_back(name);
    }
    // Directory order is unspecified. The stamps have a fixed width, so sorting by name also sorts
    // by time.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Line(int i) {
    // Padding to 29 characters plus the newline gives exactly 30 bytes, which the size limits in
    // the tests rely on.
    std::string s = "line " + std::to_string(i);
    s.resize(29, '.');
    return s + "\n";
  }

  TempDir dir_;
  ManualClock clock_;
  // Initialized from dir_, so it must stay declared after it.
  std::filesystem::path file_ = dir_.path() / "korvel.log";
};

TEST_F(RotatingFileWriterTest, BackupNamesCarryAUtcTimeStamp) {
  // The stamp goes before the last extension, so "korvel.error.log" keeps "korvel.error" together;
  // a name without extension gets it at the end.
  EXPECT_EQ(RotatingFileWriter::BackupName("korvel.error.log", FixedTime()),
            "korvel.error-2024-05-01T14-03-07.250.log");
  EXPECT_EQ(RotatingFileWriter::BackupName("plain", FixedTime()), "plain-2024-05-01T14-03-07.250");
}

TEST_F(RotatingFileWriterTest, RotatesBeforeALineWouldExceedTheLimit) {
  RotatingFileWriter w(file_, Options(100));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(w.Write(Line(i)).has_value());
    clock_.Advance(1s);
  }
  // 30-byte lines, 100-byte files: three lines per file.
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  std::string all;
  for (const auto& b : backups) {
    const auto text = ReadFile(dir_.path() / b);
    EXPECT_EQ(text.size(), 90u) << b;
    all += text;
  }
  all += ReadFile(file_);
  std::string want;
  for (int i = 0; i < 10; ++i) want += Line(i);
  // Backups in name order followed by the live file must give back the ten lines, none lost,
  // doubled or reordered.
  EXPECT_EQ(all, want);
  // Stamped when moved aside: after the third, sixth and ninth second.
  EXPECT_EQ(backups,
            (std::vector<std::string>{"korvel-2024-05-01T14-03-10.250.log", "korvel-2024-05-01T14-03-13.250.log",
                                      "korvel-2024-05-01T14-03-16.250.log"}));
}

TEST_F(RotatingFileWriterTest, PrunesBeyondMaxBackupsKeepingTheNewest) {
  RotatingFileWriter w(file_, Options(30, 2));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(w.Write(Line(i)).has_value());
    clock_.Advance(1s);
  }
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(ReadFile(dir_.path() / backups[0]), Line(3));
  EXPECT_EQ(ReadFile(dir_.path() / backups[1]), Line(4));
  EXPECT_EQ(ReadFile(file_), Line(5));
}

TEST_F(RotatingFileWriterTest, PrunesBackupsOlderThanMaxAge) {
  RotatingFileWriter w(file_, Options(30, 0, 7));
  // Someone else's file with a similar name is left alone.
  { std::ofstream(dir_.path() / "korvel-notes.log") << "keep"; }
  ASSERT_TRUE(w.Write(Line(0)).has_value());
  ASSERT_TRUE(w.Write(Line(1)).has_value());  // backup stamped day 0
  clock_.Advance(std::chrono::days(3));
  ASSERT_TRUE(w.Write(Line(2)).has_value());  // backup stamped day 3
  // Two stamped backups plus korvel-notes.log, which passes the prefix filter in Backups().
  ASSERT_EQ(Backups().size(), 3u);
  clock_.Advance(std::chrono::days(5));
  ASSERT_TRUE(w.Write(Line(3)).has_value());  // day 8: the day-0 backup is too old
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0], "korvel-2024-05-04T14-03-07.250.log");
  EXPECT_EQ(backups[1], "korvel-2024-05-09T14-03-07.250.log");
  // Sorts last because letters follow digits.
  EXPECT_EQ(backups[2], "korvel-notes.log");
}

// Ages beyond the clock's reach mean "keep for ever", never "all too old".
TEST_F(RotatingFileWriterTest, HugeMaxAgeKeepsEveryBackup) {
  // 200,000 days are about 547 years, while a 64-bit count of nanoseconds spans about 292 years on
  // either side of its epoch.
  for (int age : {200'000, 999'999, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(age);
    // A directory per round keeps the backups of one age out of the next count.
    TempDir dir;
    RotatingFileWriter w(dir.path() / "korvel.log", Options(30, 0, age));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.Write(Line(i)).has_value());
      clock_.Advance(std::chrono::days(400));
    }
    std::size_t backups = 0;
    // The comparison adds one for each entry other than the live file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      backups += e.path().filename() != "korvel.log";
    EXPECT_EQ(backups, 2u);
  }
}

TEST_F(RotatingFileWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingFileWriter w(file_, Options(30));  // the clock never moves
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write(Line(i)).has_value());
  const auto backups = Backups();
  // A stamp already taken moves on by one millisecond, so .250 is followed by .251 and .252 and no
  // backup is overwritten.
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0], "korvel-2024-05-01T14-03-07.250.log");
  EXPECT_EQ(backups[1], "korvel-2024-05-01T14-03-07.251.log");
  EXPECT_EQ(backups[2], "korvel-2024-05-01T14-03-07.252.log");
}

TEST_F(RotatingFileWriterTest, OversizedLineIsWrittenNotLost) {
  RotatingFileWriter w(file_, Options(10));
  const std::string big(50, 'x');
  // 51 bytes exceed the limit of 10, but an empty file is not rotated. The backup appears with the
  // next write.
  ASSERT_TRUE(w.Write(big + "\n").has_value());
  ASSERT_TRUE(w.Write("next\n").has_value());
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ReadFile(dir_.path() / Backups()[0]), big + "\n");
  EXPECT_EQ(ReadFile(file_), "next\n");
}

TEST_F(RotatingFileWriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  { std::ofstream(file_) << std::string(80, 'o') << "\n"; }
  RotatingFileWriter w(file_, Options(100));
  ASSERT_TRUE(w.Write("short\n").has_value());  // 81 + 6 fits
  EXPECT_TRUE(Backups().empty());
  // Without the 81 bytes found at opening, 6 + 30 would fit into 100 and nothing would rotate.
  ASSERT_TRUE(w.Write(Line(0)).has_value());  // 87 + 30 does not
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ReadFile(file_), Line(0));
}

TEST_F(RotatingFileWriterTest, OpensLazilyAndCreatesPrivateDirectories) {
  const auto nested = dir_.path() / "a" / "b" / "app.log";
  RotatingFileWriter w(nested, Options(100));
  // Constructing the writer touches nothing on disk; the first Write() creates the directories and
  // the file.
  EXPECT_FALSE(std::filesystem::exists(nested.parent_path()));
  ASSERT_TRUE(w.Write("x\n").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileWriterTest, MakeDirectoriesReportsTheFailingPath) {
  { std::ofstream(dir_.path() / "file") << "x"; }
  const auto r = MakeDirectories(dir_.path() / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  // The error names "file", the path element that is no directory, and not the "sub" that was
  // asked for.
  EXPECT_EQ(r.error().Text(), "mkdir " + (dir_.path() / "file").string() + ": not a directory");
  EXPECT_TRUE(MakeDirectories(dir_.path() / "x" / "y").has_value());
  // Repeating the call on existing directories succeeds.
  EXPECT_TRUE(MakeDirectories(dir_.path() / "x" / "y").has_value());
}

TEST_F(RotatingFileWriterTest, OneWriterPerPath) {
  auto a = SharedFileWriter(file_, Options(100));
  // Another spelling of the same path, and other options, still yield the first writer.
  auto b = SharedFileWriter(dir_.path() / "." / "korvel.log", Options(200));
  auto c = SharedFileWriter(dir_.path() / "other.log", Options(100));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace korvel::logging
