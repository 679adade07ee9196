// The marking configuration in memory: payload types, printers with their
// polling intervals and the marking application's folders, the defaults of
// a new configuration, the table of printer types with the predicates that
// decide how a printer is attached, and the logger-name rule of the
// marking module. Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::marking {

using PayloadContentType = std::string;
inline constexpr char kLavoPayloadContentType[] = "application/vnd.lavo+xml";

using OutputDeviceType = std::string;
inline constexpr char kTypeUnknown[] = "unknown";
inline constexpr char kTypeZelK1[] = "ZEL K1";
inline constexpr char kTypeZelK2[] = "ZEL K2";
inline constexpr char kTypeZelK3[] = "ZEL K3";
inline constexpr char kTypeZelK4[] = "ZEL K4";
inline constexpr char kTypeZelK5[] = "ZEL K5";
inline constexpr char kTypeZelK6[] = "ZEL K6";
inline constexpr char kTypeZelK7[] = "ZEL K7";
inline constexpr char kTypeZelK8[] = "ZEL K8";
inline constexpr char kTypeRv1[] = "RV1";
inline constexpr char kTypeRv2[] = "RV2";
inline constexpr char kTypeRv3[] = "RV3";

// Every type name, "unknown" included, in table order.
std::span<const std::string_view> AllTypes();
std::span<const std::string_view> ZelTypes();
std::span<const std::string_view> RvxTypes();

// The USB vendor identifier of the ZEL printers.
inline constexpr char kZelUsbVendorId[] = "0985";
// The USB product identifiers of a type, in the order they are tried;
// empty for types that are never attached by USB.
std::vector<std::string> UsbProductIds(std::string_view type);

struct OutputDeviceConfig {
  std::string name{};
  OutputDeviceType device_type{};
  std::string device_id{};
  std::string serial_number{};
  std::string host_name{};  // "host:port"; empty for USB
  std::optional<std::chrono::nanoseconds> polling_interval{};

  bool IsKnownType() const;
  bool IsZelType() const;
  bool IsRvxType() const;
  // A non-blank host name always means the LAN, whatever the serial number.
  bool IsLanDevice() const;
  bool IsUsbDevice() const;

  friend bool operator==(const OutputDeviceConfig&, const OutputDeviceConfig&) = default;
};

struct MarkingConfig {
  std::vector<PayloadContentType> payload_types{};
  friend bool operator==(const MarkingConfig&, const MarkingConfig&) = default;
};

struct OutputDevicesConfig {
  std::chrono::nanoseconds polling_interval{0};
  std::vector<OutputDeviceConfig> configs{};
  friend bool operator==(const OutputDevicesConfig&, const OutputDevicesConfig&) = default;
};

struct LabrixproConfig {
  std::string bin_folder{};
  std::string spooler_folder{};
  std::string auto_print_folder{};
  std::chrono::nanoseconds spooler_projects_timeout{0};
  friend bool operator==(const LabrixproConfig&, const LabrixproConfig&) = default;
};

struct MarkingPrintConfig {
  bool is_enabled = false;
  MarkingConfig marking{};
  OutputDevicesConfig output_devices{};
  LabrixproConfig labrix_pro{};
  friend bool operator==(const MarkingPrintConfig&, const MarkingPrintConfig&) = default;
};

inline constexpr std::chrono::nanoseconds kDefaultPollingInterval = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kDefaultSpoolerProjectsTimeout = std::chrono::seconds(30);

// The configuration of a machine without a marking file: disabled, the
// lavo payload type, a 1 s polling interval, no devices, no folders, 30 s
// spooler time-out.
MarkingPrintConfig DefaultMarkingPrintConfig();

// The name of a component's logger: " ", "(", ")", "-" and "." become "_",
// "_" is trimmed from the name, the prefix (as given) and "_" go in front,
// the whole is lower-cased and runs of "_" collapse into one.
// MakeLoggerName("a", "ZEL K1 (Hall-2)") == "a_zel_k1_hall_2".
std::string MakeLoggerName(std::string_view prefix, std::string_view name);

}  // namespace korvel::marking
