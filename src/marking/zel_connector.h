// What the ZEL printer connectors share: the request record with its
// answer read modes, the outcome classes, the connector interface, the
// time-outs of an exchange, LogOnce, and the answer reader used by the LAN
// and USB connectors. A connector serves one request at a time (its
// communicator calls it under the device lock); LogOnce belongs to one
// component and is not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logging/logger.h"
#include "logging/logger_factory.h"

namespace korvel::marking {

using ZelResponseReadMode = std::string;
inline constexpr char kReadNone[] = "None";
inline constexpr char kReadExact[] = "Exact";
inline constexpr char kReadUntilCr[] = "UntilCr";
inline constexpr char kReadUntilTimeout[] = "UntilTimeout";

inline constexpr std::int64_t kMaxExactResponseLen = 1048576;

struct SendDataParams {
  std::string data_description{};  // names the request in logs
  std::string data{};              // bytes sent unchanged
  ZelResponseReadMode response_read_mode{kReadNone};
  std::int64_t exact_response_len = 0;  // for "Exact"

  // "invalid expected response length: %d", "expected response length too
  // large: %d" (Exact only) or "unsupported response read mode: %v".
  Result<> CheckResponseReadMode() const;
};

using ZelErrorClass = std::string;
inline constexpr char kClassNone[] = "None";
inline constexpr char kClassInvalidArgs[] = "InvalidArgs";
inline constexpr char kClassOpenFailed[] = "OpenFailed";
inline constexpr char kClassWriteFailed[] = "WriteFailed";
inline constexpr char kClassReadFailed[] = "ReadFailed";

struct SendDataResult {
  std::string answer{};
  ZelErrorClass error_class{kClassNone};
};

// The time-outs and pauses of the printer protocol. The defaults are the
// protocol's; tests shorten them.
struct ZelTimings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds io_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds total_cancel_pause = std::chrono::seconds(5);
  std::chrono::nanoseconds ready_poll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds lock_retry = std::chrono::milliseconds(100);
  std::chrono::nanoseconds dummy_delay = std::chrono::milliseconds(200);
};

// Carries one request to a printer. Never throws: every outcome is an
// answer and a class, and problems are logged (most only once until they
// clear).
class ZelConnector {
 public:
  virtual ~ZelConnector() = default;
  virtual SendDataResult SendData(const SendDataParams& params) = 0;
  // factory is not owned and outlives Stop.
  virtual void Start(const logging::LoggerFactory& factory) = 0;
  virtual void Stop() = 0;
};

// Logs a problem once until it clears: the first Log of a key (reset
// false) logs message + " This warning will only be logged once"; repeats
// are silent; a Log with reset true logs its message only when the key was
// logged before, and forgets it.
class LogOnce {
 public:
  void Log(const logging::Logger& logger, logging::Level level, std::string_view key, bool reset,
           std::string_view message, std::vector<logging::Attr> attrs = {});
  bool Has(std::string_view key) const { return keys_.contains(std::string(key)); }

 private:
  std::set<std::string, std::less<>> keys_;
};

// One read of the transport under the reader: up to buffer.size() bytes,
// waiting until deadline at most.
struct ReadChunk {
  std::size_t count = 0;
  bool timed_out = false;
  bool closed = false;  // the peer ended the stream; nothing more will come
};
using ReadFn = std::function<Result<ReadChunk>(std::span<char> buffer, std::chrono::steady_clock::time_point deadline)>;

inline constexpr std::size_t kAnswerBufferSize = 2048;

// Reads the answer to a request in the given mode within io_timeout.
// transport ("LAN", "USB") names the fragment log line. A stream that ends
// before the answer is complete fails at once (modes other than
// UntilTimeout) instead of waiting for a deadline nothing can meet.
Result<std::string> ReadResponse(const logging::Logger& logger, std::string_view transport, const ReadFn& read,
                                 std::string_view mode, std::int64_t exact_len, std::chrono::nanoseconds io_timeout);

}  // namespace korvel::marking
