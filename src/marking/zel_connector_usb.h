// ZelConnectorUsb: one exchange with a USB-attached printer per request,
// through its usbmisc node found by vendor, product identifiers (tried in
// order) and serial number. Without handle reuse the node is found and
// opened for every request and closed after it. Requests and Stop are
// serialised by the connector's own mutex.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "marking/usb_file.h"
#include "marking/zel_connector.h"

namespace korvel::marking {

class ZelConnectorUsb final : public ZelConnector {
 public:
  // An io_timeout of 0 or less becomes 100 ms.
  static std::unique_ptr<ZelConnectorUsb> New(std::string vid, std::vector<std::string> pids, std::string serial_number,
                                              std::string display_name, std::chrono::nanoseconds io_timeout,
                                              bool reuse_handle);

  SendDataResult SendData(const SendDataParams& params) override;
  void Start(const logging::LoggerFactory& factory) override;
  void Stop() override;

  const std::string& DeviceId() const { return device_id_; }

 private:
  ZelConnectorUsb() = default;

  std::string vid_;
  std::vector<std::string> pids_;
  std::string serial_number_;
  std::string display_name_;
  std::string device_id_;
  logging::Logger logger_;
  std::chrono::nanoseconds io_timeout_{0};
  bool reuse_handle_ = false;
  std::mutex mu_;
  std::unique_ptr<UsbFile> usb_file_;  // kept only with reuse_handle_
  const logging::LoggerFactory* factory_ = nullptr;
  LogOnce log_once_;
};

// Simulates an idle printer for devices with neither a host name nor a
// serial number: a state query gets "Y-000000N" after a short delay.
class ZelConnectorDummy final : public ZelConnector {
 public:
  explicit ZelConnectorDummy(std::chrono::nanoseconds delay = std::chrono::milliseconds(200)) : delay_(delay) {}
  SendDataResult SendData(const SendDataParams& params) override;
  void Start(const logging::LoggerFactory& factory) override;
  void Stop() override {}

 private:
  std::chrono::nanoseconds delay_;
  logging::Logger logger_;
};

}  // namespace korvel::marking
