/*
 * Runs a printer exchange through a UsbFile, and provides a dummy connector that answers without a
 * device. SendData holds mu_ from validation to the answer, so Stop waits for a running exchange
 * before it closes the handle. With reuse_handle_ the open file stays in usb_file_ between
 * requests and is dropped after a failed write or read; otherwise it belongs to the single call.
 * Start comes before SendData, because it sets the logger and the factory pointer used there.
 */
#include "marking/zel_connector_usb.h"

#include <thread>

#include "marking/marking_config.h"

namespace korvel::marking {

std::unique_ptr<ZelConnectorUsb> ZelConnectorUsb::New(std::string vid, std::vector<std::string> pids,
                                                      std::string serial_number, std::string display_name,
                                                      std::chrono::nanoseconds io_timeout, bool reuse_handle) {
  // Uses new directly because make_unique cannot reach the private constructor.
  std::unique_ptr<ZelConnectorUsb> c(new ZelConnectorUsb());
  // Must precede the moves below, which empty vid and serial_number.
  c->device_id_ = vid + ":" + serial_number;
  c->vid_ = std::move(vid);
  c->pids_ = std::move(pids);
  c->serial_number_ = std::move(serial_number);
  c->display_name_ = std::move(display_name);
  c->io_timeout_ = io_timeout.count() <= 0 ? std::chrono::milliseconds(100) : io_timeout;
  c->reuse_handle_ = reuse_handle;
  return c;
}

void ZelConnectorUsb::Start(const logging::LoggerFactory& factory) {
  std::lock_guard lock(mu_);
  logger_ =
      factory.NewNamedLogger(MakeLoggerName("zel_connector_usb", display_name_.empty() ? device_id_ : display_name_));
  factory_ = &factory;
  // Starts with no remembered keys, so a problem that persists across a restart is logged again.
  log_once_ = LogOnce();
}

void ZelConnectorUsb::Stop() {
  std::lock_guard lock(mu_);
  // Null when no handle is kept, so a repeated Stop does nothing.
  if (usb_file_) usb_file_->Close();
  usb_file_.reset();
}

SendDataResult ZelConnectorUsb::SendData(const SendDataParams& params) {
  using logging::Level;
  std::lock_guard lock(mu_);
  if (auto valid = params.CheckResponseReadMode(); !valid) {
    log_once_.Log(logger_, Level::kError, "invalidArgs", false, "invalid params for ResponseReadMode",
                  {logging::Err(valid.error())});
    return {"", kClassInvalidArgs};
  }
  log_once_.Log(logger_, Level::kInfo, "invalidArgs", true, "params for ResponseReadMode are now valid");

  // Owns a newly opened file until it is handed to usb_file_ or the call ends; file is only a
  // borrowed pointer to whichever one is in use.
  std::unique_ptr<UsbFile> opened;
  UsbFile* file = usb_file_.get();
  if (!reuse_handle_ || file == nullptr) {
    auto made = NewUsbFile(pids_, vid_, serial_number_, factory_);
    if (!made) {
      log_once_.Log(logger_, Level::kWarn, "errorOpeningDevice", false, "Failed to open USB connection.",
                    {logging::String("warning", made.error().Text())});
      return {"", kClassOpenFailed};
    }
    log_once_.Log(logger_, Level::kInfo, "errorOpeningDevice", true, "USB connection opened again after error");
    opened = std::move(*made);
    file = opened.get();
  }
  // A failed exchange leaves the handle in an unknown state, so the next request must open a new
  // one. Without reuse this does nothing, as opened is released on return.
  const auto forget = [&] {
    if (reuse_handle_ && usb_file_) {
      usb_file_->Close();
      usb_file_.reset();
    }
  };
  // Moving the unique_ptr changes the owner but not the object's address, so file stays valid.
  if (reuse_handle_ && opened) usb_file_ = std::move(opened);

  auto [written, write_result] = file->Write(params.data, io_timeout_);
  if (!write_result) {
    logger_.Error("failed to write data to USB device", logging::Err(write_result.error()));
    forget();
    return {"", kClassWriteFailed};
  }
  if (written < params.data.size()) {
    logger_.Error("failed to write all data to USB device",
                  logging::Int("expected", static_cast<std::int64_t>(params.data.size())),
                  logging::Int("written", static_cast<std::int64_t>(written)));
    forget();
    return {"", kClassWriteFailed};
  }
  const ReadFn read = [file](std::span<char> buffer, std::chrono::steady_clock::time_point deadline) {
    return file->Read(buffer, deadline);
  };
  auto answer = ReadResponse(logger_, "USB", read, params.response_read_mode, params.exact_response_len, io_timeout_);
  if (!answer) {
    logger_.Error("failed to read data from USB device", logging::Err(answer.error()),
                  logging::String("readMode", params.response_read_mode));
    forget();
    return {"", kClassReadFailed};
  }
  return {std::move(*answer), kClassNone};
}

void ZelConnectorDummy::Start(const logging::LoggerFactory& factory) {
  logger_ = factory.NewNamedLogger(MakeLoggerName("", "zel_connector_dummy"));
}

SendDataResult ZelConnectorDummy::SendData(const SendDataParams& params) {
  logger_.Info("Simulating sending data to ZEL device (dummy)",
               logging::String("dataDescription", params.data_description));
  std::this_thread::sleep_for(delay_);
  // Only this exact description gets an answer; the read mode of the request is not consulted.
  if (params.data_description == "STATUS") return {"Y-000000N", kClassNone};
  return {"", kClassNone};
}

}  // namespace korvel::marking
