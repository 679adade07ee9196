// Starts zel-printer-sim for a marking test: a fresh store directory, free
// loopback ports for the printer and its control port, the "ready" line
// awaited with a deadline, and SIGTERM plus reaping on destruction.
// Command sends one control line and returns the reply. Kill pulls the
// printer's plug; a new one may then be started on the same address. Not
// thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "test_support/temp_dir.h"

namespace korvel::testing {

class PrinterSimProcess {
 public:
  // listen: the printer's address, "127.0.0.1:0" for a free port.
  static Result<std::unique_ptr<PrinterSimProcess>> Start(std::chrono::seconds timeout = std::chrono::seconds(20),
                                                          const std::string& listen = "127.0.0.1:0");
  ~PrinterSimProcess();
  PrinterSimProcess(const PrinterSimProcess&) = delete;
  PrinterSimProcess& operator=(const PrinterSimProcess&) = delete;

  const std::string& Address() const { return printer_; }  // 127.0.0.1:PORT
  const std::filesystem::path& StoreDir() const { return store_.path(); }

  // The reply line without its line break ("ok ..." or "error: ...").
  Result<std::string> Command(const std::string& line);
  // Command, failing unless the reply starts with "ok".
  Result<std::string> Must(const std::string& line);

  // Ends the simulator with SIGKILL, as a printer whose power or cable is
  // pulled: connections under way are reset, new ones refused. Waits until
  // it is gone; later commands fail.
  void Kill();

 private:
  PrinterSimProcess() = default;

  TempDir store_{"zel-sim"};
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::string printer_;
  std::string control_;
};

}  // namespace korvel::testing
