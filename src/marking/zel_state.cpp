#include "marking/zel_state.h"

#include <array>
#include <charconv>
#include <utility>

#include "domain/device.h"

namespace korvel::marking {
namespace {

constexpr std::array<std::pair<char, std::string_view>, 39> kZelStateMap = {{
    {'-', "NoError"},
    {'A', "ApplicatorError"},
    {'a', "ApplicatorDidNotReachTheUpperPosition"},
    {'B', "ProtocolErrorOrInvalidBarcodeData"},
    {'b', "ApplicatorDidNotReachTheLowerPosition"},
    {'C', "MemoryCardError"},
    {'c', "VacuumPlateIsEmpty"},
    {'D', "PrintHeadOrPinchRollerOpen"},
    {'d', "LabelNotDeposited"},
    {'E', "SynchronizationError"},
    {'e', "HostStopOrError"},
    {'F', "OutOfRibbon"},
    {'f', "ReflectiveSensorBlocked"},
    {'G', "PppReloadRequired"},
    {'g', "TampPad90DegreesError"},
    {'H', "HeatingVoltageProblem"},
    {'h', "TampPad0DegreesError"},
    {'M', "CutterJammed"},
    {'i', "TableNotInFrontPosition"},
    {'N', "LabelMaterialTooThick"},
    {'j', "TableNotInRearPosition"},
    {'O', "OutOfMemory"},
    {'k', "HeadLifted"},
    {'P', "OutOfPaper"},
    {'l', "HeadDown"},
    {'R', "RibbonDectectedInThermalDirectMode"},
    {'m', "ScanResultNegative"},
    {'S', "RibonSaverMalfunction"},
    {'n', "GlobalNetworkError"},
    {'V', "InputBufferOverflow"},
    {'o', "CompressedAirError"},
    {'W', "PrintHeadOverheated"},
    {'r', "RfidError"},
    {'X', "ExternalIoError"},
    {'s', "SystemFault"},
    {'Y', "PrintHeadError"},
    {'u', "UsbError"},
    {'Z', "PrintHeadDamaged"},
    {'x', "StackerFull"},
}};

}  // namespace

std::optional<std::string_view> ZelStateForChar(char c) {
  for (const auto& [ch, name] : kZelStateMap) {
    if (ch == c) return name;
  }
  return std::nullopt;
}

std::size_t ZelStateCharCount() { return kZelStateMap.size(); }

ZelStateQueryResult ZelStateQueryResult::FromAnswer(std::string_view raw) {
  ZelStateQueryResult r;
  for (char c : raw) {
    if (c != '\r' && c != '\n') r.raw_state.push_back(c);
  }
  if (r.raw_state.size() != kZelStateLength) {
    r.state = kCommInvalid;
  } else if (auto name = ZelStateForChar(r.raw_state[1])) {
    r.state = std::string(*name);
  } else {
    r.state = kCommUnknownStatusChar;
  }
  return r;
}

std::int64_t ZelStateQueryResult::LabelsToPrintFromChars() const {
  if (raw_state.size() != kZelStateLength) return 0;
  std::int64_t value = 0;
  const char* first = raw_state.data() + 2;
  const char* last = raw_state.data() + 8;
  for (const char* p = first; p != last; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  for (const char* p = first; p != last; ++p) value = value * 10 + (*p - '0');
  return value;
}

std::string GetDeviceStatus(const std::optional<ZelStateQueryResult>& r) {
  namespace device = domain::device;
  if (!r) return device::kUnknown;
  if (r->state == kCommNotConnected) return device::kOffline;
  if (r->state != kStateNoError) return device::kError;
  if (r->Online() && !r->Interpreting()) return device::kReady;
  return device::kBusy;
}

std::string GetDeviceStatusText(const std::optional<ZelStateQueryResult>& r) {
  if (!r || r->state == kCommNotConnected) return "";
  if (r->state != kStateNoError) return r->state;
  if (r->Online() && !r->Interpreting()) return "";
  if (!r->Online()) return kCommNotOnline;
  return kCommInterpreterIsActive;
}

std::string GetJScriptQueryBytes(std::string_view command) {
  const auto replace = [](std::string text, std::string_view from, char to) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, from.size(), from) == 0) {
        out.push_back(to);
        i += from.size();
      } else {
        out.push_back(text[i++]);
      }
    }
    return out;
  };
  std::string bytes = replace(std::string(command), "ESC", '\x1b');
  bytes = replace(std::move(bytes), "CR", '\r');
  return replace(std::move(bytes), "LF", '\n');
}

}  // namespace korvel::marking
