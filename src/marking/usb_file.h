// The USB side of the printer connectors: discovery of USB printer-class
// interfaces in sysfs and their usbmisc device nodes ("lp*"), and a device
// file with deadline-bounded, non-blocking reads and writes through poll.
//
// Two environment variables, read only here, point the layer elsewhere so
// that tests can stand a fake sysfs tree and a pseudo-terminal in for a
// printer:
//   KORVEL_USB_SYSFS_ROOT  the folder listing the USB devices
//                          (default "/sys/bus/usb/devices")
//   KORVEL_USB_DEV_DIR     the folder of the printer nodes (default "/dev/usb")
// A UsbFile is used by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "logging/logger_factory.h"
#include "marking/zel_connector.h"
#include "util/safe_fs.h"

namespace korvel::marking {

inline constexpr char kUsbSysfsRootEnv[] = "KORVEL_USB_SYSFS_ROOT";
inline constexpr char kUsbDevDirEnv[] = "KORVEL_USB_DEV_DIR";

class UsbFile {
 public:
  virtual ~UsbFile() = default;
  virtual void Close() = 0;
  // One read of what is there, waiting for data until deadline.
  virtual Result<ReadChunk> Read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline) = 0;
  // Writes data within timeout; the count is what got written, also on error.
  virtual std::pair<std::size_t, Result<>> Write(std::string_view data, std::chrono::nanoseconds timeout) = 0;
};

class UnixUsbFile final : public UsbFile {
 public:
  UnixUsbFile(util::File file, logging::Logger logger) : file_(std::move(file)), logger_(std::move(logger)) {}
  void Close() override { file_ = util::File(); }
  Result<ReadChunk> Read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline) override;
  std::pair<std::size_t, Result<>> Write(std::string_view data, std::chrono::nanoseconds timeout) override;

 private:
  util::File file_;
  logging::Logger logger_;
};

struct UsbPrinter {
  std::string dev_path;
  std::string vendor;
  std::string product;
  std::string serial;
};

// Every printer-class interface with a device node, in sysfs name order.
Result<std::vector<UsbPrinter>> GetAllPrinters();
// The node of the first printer with this vendor and product and, unless
// serial is empty, this serial (all compared without regard to case).
// "No printer found" when there is none.
Result<std::string> GetUsbPath(std::string_view vid, std::string_view pid, std::string_view serial);

// Opens the first printer found for the product identifiers in order.
// "unable to open USB devices <nodes>" when nodes were found but none
// opened, else "no USB device found for VID %s and PIDs [%s] with serial
// number %s".
Result<std::unique_ptr<UsbFile>> NewUsbFile(const std::vector<std::string>& pids, std::string_view vid,
                                            std::string_view serial, const logging::LoggerFactory* factory);

}  // namespace korvel::marking
