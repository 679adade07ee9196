/*
 * Checks a request's answer mode, logs recurring problems a single time, and gathers a printer's
 * answer from a transport passed in as a function. ReadResponse calls that function in a loop and
 * appends fragments until the mode's end condition, a time-out, a closed stream or an error ends
 * it. The connectors run CheckResponseReadMode before they open or write anything, because
 * ReadResponse does not check the mode or the length again.
 */
#include "marking/zel_connector.h"

#include <array>

namespace korvel::marking {

Result<> SendDataParams::CheckResponseReadMode() const {
  if (response_read_mode == kReadNone || response_read_mode == kReadUntilCr ||
      response_read_mode == kReadUntilTimeout) {
    return Ok();
  }
  if (response_read_mode == kReadExact) {
    if (exact_response_len <= 0) return Failf("invalid expected response length: {}", exact_response_len);
    if (exact_response_len > kMaxExactResponseLen) {
      return Failf("expected response length too large: {}", exact_response_len);
    }
    return Ok();
  }
  return Failf("unsupported response read mode: {}", response_read_mode);
}

void LogOnce::Log(const logging::Logger& logger, logging::Level level, std::string_view key, bool reset,
                  std::string_view message, std::vector<logging::Attr> attrs) {
  // Another level returns before keys_ is touched, so it neither uses up nor clears a key.
  if (level != logging::Level::kDebug && level != logging::Level::kInfo && level != logging::Level::kWarn &&
      level != logging::Level::kError) {
    return;
  }
  const auto it = keys_.find(key);
  // Erasing the key arms it again. The calls fail, fail, reset, reset, fail on one key give three
  // lines: the first failure, the first reset and the last failure.
  if (reset) {
    if (it == keys_.end()) return;
    keys_.erase(it);
    logger.Log(level, message, std::move(attrs));
    return;
  }
  if (it != keys_.end()) return;
  keys_.emplace(key);
  std::string text(message);
  if (text.empty() || text.back() != '.') text += '.';
  text += " This warning will only be logged once";
  logger.Log(level, text, std::move(attrs));
}

Result<std::string> ReadResponse(const logging::Logger& logger, std::string_view transport, const ReadFn& read,
                                 std::string_view mode, std::int64_t exact_len, std::chrono::nanoseconds io_timeout) {
  if (mode == kReadNone) return std::string();
  const bool until_timeout = mode == kReadUntilTimeout;
  // Fixed once for the whole answer, so fragments that trickle in do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + io_timeout;
  std::array<char, kAnswerBufferSize> buffer{};
  std::string answer;
  const std::string fragment_message = fmt::format("readResponse {}: received response fragment", transport);
  for (std::int64_t fragment = 1;; ++fragment) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Running out of time is the normal end in this mode, and whatever has arrived, even
      // nothing, is the answer.
      if (until_timeout) return answer;
      return Fail("timeout occurred while reading response");
    }
    if (fragment >= 2) logger.Info("Reading response in multiple fragments", logging::Int("fragment", fragment));
    auto chunk = read(buffer, deadline);
    if (!chunk) return Fail(chunk.error());
    if (chunk->timed_out) {
      if (until_timeout) return answer;
      return Fail("timeout occurred while reading response");
    }
    const std::string_view got(buffer.data(), chunk->count);
    if (mode == kReadExact) {
      const auto total = static_cast<std::int64_t>(answer.size() + got.size());
      // Tested before the append, so answer never grows past exact_len: with 8 of 10 bytes held, a
      // fragment of 3 makes 11 and fails.
      if (total > exact_len) return Failf("response is larger than expected: {} > {} => discard it", total, exact_len);
      answer.append(got);
      if (static_cast<std::int64_t>(answer.size()) == exact_len) return answer;
    } else if (mode == kReadUntilCr) {
      for (std::size_t i = 0; i < got.size(); ++i) {
        answer.push_back(got[i]);
        // The CR stays in the answer and must be the last byte of its fragment: "OK\r" is
        // returned, "OK\rX" fails with 1 byte following.
        if (got[i] == '\r') {
          if (i + 1 == got.size()) return answer;
          return Failf("response is larger than expected: {} bytes of data is following the CR => discard it",
                       got.size() - i - 1);
        }
      }
    } else {
      answer.append(got);
    }
    // Tested after the append, so bytes delivered together with the end of the stream still count.
    if (chunk->closed) {
      if (until_timeout) return answer;
      return Fail("connection closed before the whole response was received");
    }
    if (!got.empty()) {
      logger.Debug(fragment_message, logging::String("response", answer),
                   logging::Int("length", static_cast<std::int64_t>(got.size())), logging::Int("fragment", fragment));
    }
  }
}

}  // namespace korvel::marking
