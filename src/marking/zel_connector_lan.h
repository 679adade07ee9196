// ZelConnectorLan: one TCP exchange with a network printer per request (a
// fresh connection each time, closed when the exchange ends), bounded by
// the connect time-out and by an I/O deadline for the write and for the
// answer. Non-blocking sockets with poll; writes never raise SIGPIPE.
// Called by one communicator under its device lock.
#pragma once

#include <chrono>
#include <string>

#include "marking/zel_connector.h"

namespace korvel::marking {

class ZelConnectorLan final : public ZelConnector {
 public:
  // hostname is "host:port" as configured ("[v6]:port" for IPv6).
  ZelConnectorLan(std::string hostname, std::chrono::nanoseconds conn_timeout, std::chrono::nanoseconds io_timeout);

  SendDataResult SendData(const SendDataParams& params) override;
  void Start(const logging::LoggerFactory& factory) override;
  void Stop() override {}

 private:
  std::string hostname_;
  std::chrono::nanoseconds conn_timeout_;
  std::chrono::nanoseconds io_timeout_;
  logging::Logger logger_;
  LogOnce log_once_;
};

}  // namespace korvel::marking
