/*
 * Checks the text format of held job status signals and the store that keeps them in a file. A
 * signal is written as one line: eight hex digits of CRC-32, a space, a JSON object and a line
 * feed. The format tests feed good and damaged text to DecodeHeldSignals and compare both the
 * signals kept and the reasons given for dropped records. The store tests work in a temporary
 * directory, where Open loads and repairs the file, TakeLoaded hands the signals over once, Append
 * adds a record and Replace rewrites the whole.
 */
#include "jobs/held_signal_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/testing.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::jobs {
namespace {

using domain::job::StatusSignal;
using korvel::testing::FileMode;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

const StatusSignal kProcessing{"j1", "processing", ""};
const StatusSignal kCompleted{"j1", "completed", ""};
// The quotes and the line feed in this text have to be escaped in the JSON, or the record would
// not stay on one line.
const StatusSignal kFailed{"j2", "failed", "no ink: \"ribbon\"\n"};

std::string Encode(const std::vector<StatusSignal>& signals) {
  std::string out;
  for (const auto& s : signals) out += EncodeHeldSignal(s);
  return out;
}

// A record whose CRC-32 is right for its text, whatever the text says.
std::string Checked(const std::string& json) {
  // Bitwise CRC-32 with the reflected polynomial: start from all ones, shift out eight bits for
  // each byte, invert at the end. Being separate from the encoder, it can confirm the encoder's
  // sums and also give a matching sum to text that is not a proper record.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : json) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  // Eight hex digits, the space and the terminating null make ten bytes.
  char head[10];
  std::snprintf(head, sizeof head, "%08x ", crc ^ 0xFFFFFFFFu);
  return head + json + "\n";
}

TEST(HeldSignalFormat, EncodedRecordsDecodeToTheSameSignals) {
  const std::string text = Encode({kProcessing, kCompleted, kFailed});
  const auto decoded = DecodeHeldSignals(text);
  EXPECT_EQ(decoded.signals, (std::vector<StatusSignal>{kProcessing, kCompleted, kFailed}));
  EXPECT_TRUE(decoded.dropped.empty());
  // One line per record, the status text's own line break escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // An empty status text is left out of the JSON instead of being written as an empty member.
  EXPECT_EQ(Checked(R"({"id":"j1","status":"processing"})"), EncodeHeldSignal(kProcessing));
}

TEST(HeldSignalFormat, TornAndCorruptedRecordsAreDroppedTheRestKept) {
  const std::string one = EncodeHeldSignal(kProcessing);
  const std::string two = EncodeHeldSignal(kCompleted);
  std::string flipped = two;
  // Nine bytes of checksum and space come first, so offset 20 is byte 11 of the JSON, the quote
  // that opens "status". Choosing between two letters makes sure the byte changes whatever stands
  // there.
  flipped[20] = flipped[20] == 'x' ? 'y' : 'x';
  struct Case {
    const char* name;
    std::string content;
    std::vector<StatusSignal> kept;
    std::vector<std::string> dropped;
  };
  // The line feed is part of the record: one that is complete but for it still counts as torn.
  // Damage in one line does not spoil the next. A matching checksum is not enough either, as the
  // JSON must be an object with a non-empty id, a status and, if present, a status text that is a
  // string.
  const std::vector<Case> cases = {
      {"empty file", "", {}, {}},
      {"torn tail", one + two.substr(0, two.size() / 2), {kProcessing}, {"record 2: torn (no end of line)"}},
      {"tail without its line end", one + two.substr(0, two.size() - 1), {kProcessing}, {"record 2: torn"}},
      {"a flipped byte", one + flipped, {kProcessing}, {"record 2: checksum mismatch"}},
      {"a corrupted record in the middle", flipped + one, {kProcessing}, {"record 1: checksum mismatch"}},
      {"no checksum", "{\"id\":\"j1\",\"status\":\"completed\"}\n" + one, {kProcessing}, {"record 1: no checksum"}},
      {"zeroed block", std::string(64, '\0') + "\n" + one, {kProcessing}, {"record 1: no checksum"}},
      {"an empty line", "\n" + one, {kProcessing}, {"record 1: no checksum"}},
      {"checked but not JSON", Checked("{\"id\":") + one, {kProcessing}, {"record 1: not a JSON object"}},
      {"checked JSON without a status", Checked(R"({"id":"j9"})"), {}, {"record 1: no job identifier or status"}},
      {"an empty identifier", Checked(R"({"id":"","status":"failed"})"), {}, {"record 1: no job identifier"}},
      {"a status text that is a number",
       Checked(R"({"id":"j9","status":"failed","status_text":7})"),
       {},
       {"record 1: status text is not a string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = DecodeHeldSignals(c.content);
    EXPECT_EQ(decoded.signals, c.kept);
    ASSERT_EQ(decoded.dropped.size(), c.dropped.size());
    for (std::size_t i = 0; i < c.dropped.size(); ++i) {
      EXPECT_NE(decoded.dropped[i].find(c.dropped[i]), std::string::npos) << decoded.dropped[i];
    }
  }
}

TEST(HeldSignalFormat, BoundsOnRecordsAndRecordLength) {
  HeldSignalLimits limits;
  limits.max_records = 2;
  // The processing record takes 43 bytes and the completed one 42, so both fit; the 100 letters
  // alone put record 2 over. A record dropped for its length does not use up one of the two
  // places, so record 3 is kept and record 4 is one too many.
  limits.max_record_bytes = 80;
  const StatusSignal long_text{"j3", "failed", std::string(100, 'e')};
  const auto decoded = DecodeHeldSignals(Encode({kProcessing, long_text, kCompleted, kFailed}), limits);
  EXPECT_EQ(decoded.signals, (std::vector<StatusSignal>{kProcessing, kCompleted}));
  ASSERT_EQ(decoded.dropped.size(), 2u);
  EXPECT_NE(decoded.dropped[0].find("record 2: longer than 80 bytes"), std::string::npos);
  EXPECT_NE(decoded.dropped[1].find("record 4: more than 2 records"), std::string::npos);
}

class HeldSignalStoreTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<HeldSignalStore>> Open(HeldSignalLimits limits = {}) {
    return HeldSignalStore::Open(dir_.path(), capture_->NewLogger(), limits);
  }
  std::filesystem::path File() const { return dir_ / std::string(HeldSignalStore::kFileName); }

  TempDir dir_{"korvel-held"};
  std::shared_ptr<logging::testing::CapturingHandler> capture_ = logging::testing::CapturingHandler::Create();
};

TEST_F(HeldSignalStoreTest, AppendedSignalsAreLoadedByTheNextOpenAndGoWhenReplaced) {
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_TRUE((*store)->TakeLoaded().empty());
  EXPECT_FALSE(std::filesystem::exists(File())) << "nothing held, no file";
  for (const auto& s : {kProcessing, kFailed, kCompleted}) ASSERT_TRUE((*store)->Append(s));
  EXPECT_EQ((*store)->Records(), 3u);
  EXPECT_EQ(FileMode(File()), 0600);
  // Destroys the first store, so the second Open has only the file to learn from.
  store->reset();

  auto again = Open();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->TakeLoaded(), (std::vector<StatusSignal>{kProcessing, kFailed, kCompleted}));
  EXPECT_TRUE((*again)->TakeLoaded().empty()) << "taken once";
  EXPECT_TRUE(capture_->Contains(logging::Level::kInfo, "Restored held job status signals"));

  auto written = (*again)->Replace({kFailed});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(ReadFile(File()), EncodeHeldSignal(kFailed));
  EXPECT_EQ(FileMode(File()), 0600);
  ASSERT_TRUE((*again)->Append(kCompleted)) << "appends follow the rewritten file";
  EXPECT_EQ(ReadFile(File()), Encode({kFailed, kCompleted}));
  ASSERT_TRUE((*again)->Replace({}));
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ((*again)->Records(), 0u);
}

TEST_F(HeldSignalStoreTest, ATornTailIsDroppedWithALogLineAndTheFileRepaired) {
  const std::string torn = EncodeHeldSignal(kCompleted);
  // Twelve bytes are the checksum, the space and three characters of JSON.
  WriteFile(File(), EncodeHeldSignal(kProcessing) + torn.substr(0, 12));
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->TakeLoaded(), (std::vector<StatusSignal>{kProcessing}));
  EXPECT_TRUE(capture_->Contains(logging::Level::kWarn, "Dropped a held job signal record"));
  EXPECT_EQ(ReadFile(File()), EncodeHeldSignal(kProcessing)) << "the next record starts on a line of its own";
  EXPECT_EQ(FileMode(File()), 0600);
  ASSERT_TRUE((*store)->Append(kCompleted));
  const auto decoded = DecodeHeldSignals(ReadFile(File()));
  EXPECT_EQ(decoded.signals, (std::vector<StatusSignal>{kProcessing, kCompleted}));
  EXPECT_TRUE(decoded.dropped.empty());
}

TEST_F(HeldSignalStoreTest, AnOversizedFileIsDroppedNotTrusted) {
  HeldSignalLimits limits;
  // The first two records take 85 bytes and the third passes 100. The whole file is given up, not
  // just the record that crosses the limit.
  limits.max_bytes = 100;
  WriteFile(File(), Encode({kProcessing, kCompleted, kFailed}));
  auto store = Open(limits);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_TRUE((*store)->TakeLoaded().empty());
  EXPECT_TRUE(capture_->Contains(logging::Level::kError, "Dropped held job signals file"));
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(HeldSignalStoreTest, AFullFileRefusesAppendsUntilReplacedKeepingEachJobsBeginning) {
  HeldSignalLimits limits;
  limits.max_records = 2;
  auto store = Open(limits);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Append(kProcessing));
  ASSERT_TRUE((*store)->Append(kCompleted));
  auto full = (*store)->Append(kFailed);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrorCondition::kUnavailable));
  EXPECT_NE(full.error().Text().find("held job signals file is full"), std::string::npos) << full.error().Text();

  // Replaced with fewer it takes appends again; more than fit are cut.
  auto written = (*store)->Replace({kFailed});
  ASSERT_TRUE(written);
  // After the replacement one of two places is taken, so this append fits and fills the file
  // again.
  ASSERT_TRUE((*store)->Append(kProcessing));
  written = (*store)->Replace({kProcessing, kCompleted, kFailed});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 2u);
  EXPECT_FALSE((*store)->Append(kFailed)) << "the file is behind the held signals";
  EXPECT_EQ(ReadFile(File()), Encode({kProcessing, kCompleted}));
}

TEST_F(HeldSignalStoreTest, AnUnreadableFileFailsOpen) {
  // A directory in the file's place cannot be read as a file by any user, root included, so the
  // failure does not depend on who runs the test.
  std::filesystem::create_directory(File());
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().Text().find("held job signals could not"), std::string::npos) << store.error().Text();
}

// A full disk in the middle of a record: the part that reached the file is
// cut off again, so the file stays a sequence of whole records. The limit
// on the file size (RLIMIT_FSIZE) stands in for the disk, in a child
// process so that the test runner keeps its own limits.
TEST_F(HeldSignalStoreTest, AWriteCutShortByAFullDiskLeavesWholeRecords) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Append(kProcessing));
  }
  const std::string before = ReadFile(File());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes stay free after the first record, too few for another. With SIGXFSZ ignored, a
    // write past the limit is cut short or fails with an error instead of killing the child.
    const rlimit limit{before.size() + 10, before.size() + 10};
    // _exit skips the exit handlers inherited from the test runner. Each step has a code of its
    // own, so the parent's comparison with 0 shows which one failed.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    auto store = HeldSignalStore::Open(dir_.path(), logging::Logger());
    if (!store) ::_exit(11);
    auto appended = (*store)->Append(kFailed);
    if (appended || !appended.error().Is(ErrorCondition::kUnavailable)) ::_exit(12);
    if ((*store)->Append(kCompleted)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(File()), before);
}

}  // namespace
}  // namespace korvel::jobs
