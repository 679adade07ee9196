// The state answer of a ZEL printer ("Y-000000N": online flag, status
// character, six digits of labels to print, interpreter flag) and the
// device status and text derived from it. Immutable values and pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::marking {

using ZelState = std::string;
inline constexpr char kStateNoError[] = "NoError";
inline constexpr char kCommNotConnected[] = "CommNotConnected";
inline constexpr char kCommIoError[] = "CommIoError";
inline constexpr char kCommUnknownError[] = "CommUnknownError";
inline constexpr char kCommInvalidDataReceived[] = "CommInvalidDataReceived";
inline constexpr char kCommInvalid[] = "CommInvalid";
inline constexpr char kCommUnknownStatusChar[] = "CommUnknownStatusChar";
inline constexpr char kCommNotOnline[] = "CommNotOnline";
inline constexpr char kCommInterpreterIsActive[] = "CommInterpreterIsActive";

inline constexpr std::size_t kZelStateLength = 9;

// The state name of a status character, or nullopt outside the table.
std::optional<std::string_view> ZelStateForChar(char c);
// The number of status characters the printers know.
std::size_t ZelStateCharCount();

struct ZelStateQueryResult {
  std::string raw_state{};  // the answer without CR and LF
  ZelState state{};

  // From an answer: CR and LF removed; nine characters give the state of
  // position 1 (or "CommUnknownStatusChar"), anything else "CommInvalid".
  static ZelStateQueryResult FromAnswer(std::string_view raw);
  // A communication state without answer.
  static ZelStateQueryResult Comm(std::string_view state) { return {"", std::string(state)}; }

  bool Online() const { return raw_state.size() == kZelStateLength && raw_state[0] == 'Y'; }
  bool Interpreting() const { return raw_state.size() == kZelStateLength && raw_state[8] == 'Y'; }
  bool IsConnected() const { return state != kCommNotConnected; }
  bool IsReady() const { return Online() && !Interpreting() && state == kStateNoError; }
  bool IsBusy() const { return state == kStateNoError && !(Online() && !Interpreting()); }
  bool IsError() const { return state != kStateNoError; }
  std::int64_t LabelsToPrintFromChars() const;

  friend bool operator==(const ZelStateQueryResult&, const ZelStateQueryResult&) = default;
};

// "unknown" without result; "offline", "error", "ready" or "busy".
std::string GetDeviceStatus(const std::optional<ZelStateQueryResult>& r);
// Empty, the state name for errors, "CommNotOnline" or "CommInterpreterIsActive".
std::string GetDeviceStatusText(const std::optional<ZelStateQueryResult>& r);

// The bytes of a command text: "ESC" becomes 27, then "CR" 13, then "LF" 10.
std::string GetJScriptQueryBytes(std::string_view command);

}  // namespace korvel::marking
