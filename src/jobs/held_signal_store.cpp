/*
 * Turns held job status signals into checksummed text lines and back, and keeps the file of those
 * lines in step with counters in memory. Open decodes the file, has Replace rewrite it if anything
 * was dropped, and leaves the good signals for TakeLoaded. Append and Replace share the record and
 * byte counts, the open handle and a broken flag, all under one mutex. Once an append fails the
 * flag refuses further ones, and only a Replace that writes every signal it was given clears it.
 */
#include "jobs/held_signal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvel::jobs {
namespace {

using domain::job::StatusSignal;
constexpr mode_t kPermission = 0600;
constexpr std::size_t kCrcDigits = 8;

// CRC-32 (IEEE 802.3, reflected), as zlib and PNG compute it.
std::uint32_t Crc32(std::string_view data) {
  // Built once, on the first call. Entry n is byte n after eight shift steps: 128 shifts down to 1
  // in seven, and the eighth yields 0xEDB88320.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Starting from all ones makes leading zero bytes change the result; from zero they would leave
  // it at zero. Empty data gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Takes exactly eight lowercase digits, as EncodeHeldSignal writes them, so the shifts never lose
// a bit: "0000001f" gives 1 * 16 + 15 = 31.
std::optional<std::uint32_t> ParseHex32(std::string_view text) {
  if (text.size() != kCrcDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// The signal of one line without its "\n", or why it is not one.
Result<StatusSignal> DecodeLine(std::string_view line) {
  // The length test must come first, since it keeps the index in range. "00000000 " passes here
  // and matches the checksum of empty text, but is then refused as JSON.
  if (line.size() < kCrcDigits + 1 || line[kCrcDigits] != ' ') return Fail("no checksum");
  const auto crc = ParseHex32(line.substr(0, kCrcDigits));
  if (!crc) return Fail("no checksum");
  const std::string_view text = line.substr(kCrcDigits + 1);
  if (Crc32(text) != *crc) return Fail("checksum mismatch");
  // With exceptions off, a syntax error yields a discarded value, which the object test below
  // refuses too.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return Fail("not a JSON object");
  auto text_member = [&json](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text_member("id");
  auto status = text_member("status");
  if (!id || id->empty() || !status || status->empty()) return Fail("no job identifier or status");
  StatusSignal signal{std::move(*id), std::move(*status), ""};
  // A missing member means an empty text, because the encoder leaves an empty one out; a null or a
  // number refuses the record.
  if (json.contains("status_text")) {
    auto status_text = text_member("status_text");
    if (!status_text) return Fail("status text is not a string");
    signal.status_text = std::move(*status_text);
  }
  return signal;
}

}  // namespace

std::string EncodeHeldSignal(const StatusSignal& signal) {
  nlohmann::ordered_json json{{"id", signal.id}, {"status", signal.status}};
  if (!signal.status_text.empty()) json["status_text"] = signal.status_text;
  // Invalid UTF-8 is replaced rather than thrown over.
  const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("{:08x} {}\n", Crc32(text), text);
}

DecodedHeldSignals DecodeHeldSignals(std::string_view content, const HeldSignalLimits& limits) {
  DecodedHeldSignals out;
  std::size_t record = 0;
  while (!content.empty()) {
    // Counts every line, dropped ones included, so the number in a reason is the line's place in
    // the file.
    ++record;
    const std::size_t end = content.find('\n');
    if (end == std::string_view::npos) {
      out.dropped.push_back(fmt::format("record {}: torn (no end of line)", record));
      break;
    }
    const std::string_view line = content.substr(0, end);
    // Moved on before the checks, so that each continue below goes to the next line.
    content.remove_prefix(end + 1);
    // The added 1 is the line break, so the bound measures the same bytes as in Append.
    if (line.size() + 1 > limits.max_record_bytes) {
      out.dropped.push_back(fmt::format("record {}: longer than {} bytes", record, limits.max_record_bytes));
      continue;
    }
    auto signal = DecodeLine(line);
    if (!signal) {
      out.dropped.push_back(fmt::format("record {}: {}", record, signal.error().Text()));
      continue;
    }
    // Tested after decoding, so that damaged lines do not use up the bound.
    if (out.signals.size() >= limits.max_records) {
      out.dropped.push_back(fmt::format("record {}: more than {} records", record, limits.max_records));
      continue;
    }
    out.signals.push_back(std::move(*signal));
  }
  return out;
}

Result<std::unique_ptr<HeldSignalStore>> HeldSignalStore::Open(const std::filesystem::path& dir, logging::Logger logger,
                                                               HeldSignalLimits limits) {
  auto root = util::SafeFS::Open(dir);
  if (!root) return FailWrap(root.error(), "held job signals could not be opened");
  std::unique_ptr<HeldSignalStore> store(new HeldSignalStore(std::move(*root), std::move(logger), limits));
  const std::string name(kFileName);
  auto info = store->dir_.Stat(name);
  if (!info) {
    if (info.error().IsNotFound()) return store;
    return FailWrap(info.error(), "held job signals could not be read");
  }
  // Anything but a regular file (no permission, a directory) must not be
  // overwritten blindly.
  if (!S_ISREG(info->st_mode)) {
    return Failf(ErrorCondition::kInvalidInput, "held job signals could not be read: {} is not a regular file",
                 (dir / name).string());
  }
  // Stays empty for an oversized file: nothing is decoded, and the repair then removes the file.
  Result<std::string> content = std::string();
  bool repair = false;
  if (static_cast<std::size_t>(info->st_size) > limits.max_bytes) {
    // Larger than this agent ever writes: not ours to trust.
    store->logger_.Error("Dropped held job signals file", logging::String("file", (dir / name).string()),
                         logging::Uint("bytes", static_cast<std::uint64_t>(info->st_size)));
    repair = true;
  } else {
    content = store->dir_.ReadFile(name, limits.max_bytes);
    if (!content) return FailWrap(content.error(), "held job signals could not be read");
  }
  DecodedHeldSignals decoded = DecodeHeldSignals(*content, limits);
  for (const std::string& reason : decoded.dropped) {
    store->logger_.Warn("Dropped a held job signal record", logging::String("file", (dir / name).string()),
                        logging::String("reason", reason));
  }
  repair = repair || !decoded.dropped.empty();
  // Nobody else holds the store yet; Replace takes the lock itself.
  if (repair) {
    auto replaced = store->Replace(decoded.signals);
    if (!replaced) return FailWrap(replaced.error(), "held job signals could not be repaired");
  } else {
    // With nothing dropped, each line is one signal, so these match the file; Replace sets both
    // itself in the other branch.
    store->records_ = decoded.signals.size();
    store->bytes_ = content->size();
  }
  store->loaded_ = std::move(decoded.signals);
  if (!store->loaded_.empty()) {
    store->logger_.Info("Restored held job status signals", logging::Uint("count", store->loaded_.size()));
  }
  return store;
}

std::vector<StatusSignal> HeldSignalStore::TakeLoaded() {
  std::lock_guard lock(mu_);
  return std::exchange(loaded_, {});
}

std::size_t HeldSignalStore::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// The caller holds mu_. O_APPEND puts each write at the current end, so after a cut the next one
// leaves no hole.
Result<> HeldSignalStore::OpenForAppendLocked() {
  if (file_.IsOpen()) return Ok();
  auto file = dir_.OpenFile(std::string(kFileName), O_WRONLY | O_APPEND | O_CREAT, kPermission);
  if (!file) return Fail(file.error());
  file_ = std::move(*file);
  return Ok();
}

Result<> HeldSignalStore::Append(const StatusSignal& signal) {
  const std::string record = EncodeHeldSignal(signal);
  std::lock_guard lock(mu_);
  if (broken_) return Fail(ErrorCondition::kUnavailable, "held job signals file is behind the held signals");
  if (record.size() > limits_.max_record_bytes) {
    // Set although the file is untouched: accepting later signals would leave a gap where this one
    // belongs.
    broken_ = true;
    return Failf(ErrorCondition::kUnavailable, "held job signal is longer than {} bytes", limits_.max_record_bytes);
  }
  // With 9999 records and a bound of 10000 one more fits; the next is refused.
  if (records_ + 1 > limits_.max_records || bytes_ + record.size() > limits_.max_bytes) {
    broken_ = true;
    return Failf(ErrorCondition::kUnavailable, "held job signals file is full ({} records, {} bytes)", records_,
                 bytes_);
  }
  auto fail = [this](Error error) -> Result<> {
    broken_ = true;
    // A part of the record may have reached the file: cut it off, so that
    // the next record starts on a line of its own.
    if (file_.IsOpen() && ::ftruncate(file_.Fd(), static_cast<off_t>(bytes_)) != 0) file_ = util::File();
    return FailWrap(std::move(error).WithCondition(ErrorCondition::kUnavailable), "held job signal not kept");
  };
  if (auto opened = OpenForAppendLocked(); !opened) return fail(opened.error());
  const std::string name = (dir_.Path() / kFileName).string();
  if (auto written = file_.WriteAll(record, name); !written) return fail(written.error());
  if (::fdatasync(file_.Fd()) != 0) return fail(Error::FromErrno(errno, "fdatasync " + name));
  ++records_;
  bytes_ += record.size();
  return Ok();
}

Result<std::size_t> HeldSignalStore::Replace(const std::vector<StatusSignal>& signals) {
  std::string content;
  std::size_t written = 0;
  for (const StatusSignal& signal : signals) {
    std::string record = EncodeHeldSignal(signal);
    // Stops rather than skips, so the file holds an unbroken beginning: if the third of five is
    // too long, two are written.
    if (record.size() > limits_.max_record_bytes) break;
    if (written + 1 > limits_.max_records || content.size() + record.size() > limits_.max_bytes) break;
    content += record;
    ++written;
  }
  std::lock_guard lock(mu_);
  const std::string name(kFileName);
  // A handle kept past a removal would append to a file no longer in the directory; the next
  // Append opens it by name.
  file_ = util::File();
  if (content.empty()) {
    if (auto removed = dir_.Remove(name); !removed && !removed.error().IsNotFound()) {
      broken_ = true;
      return FailWrap(removed.error(), "held job signals could not be removed");
    }
  } else if (auto saved = dir_.AtomicWrite(name, content, kPermission); !saved) {
    broken_ = true;
    return FailWrap(saved.error(), "held job signals could not be written");
  }
  records_ = written;
  bytes_ = content.size();
  // Signals left out keep Append refused, as a new record would follow the gap.
  broken_ = written < signals.size();
  return written;
}

}  // namespace korvel::jobs
