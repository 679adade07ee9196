// The private mosquitto broker behind the WebSocket front: configuration,
// password and ACL files in <state dir>/broker, a free loopback port, the
// child process and its end. Only the front (account "relay") and Central's
// own link (account "central") can log in.
// Owned by main; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace korvel::central_sim {

class BrokerProcess {
 public:
  struct Accounts {
    std::string relay_password;
    std::string central_password;
  };

  // Starts mosquitto and waits until it accepts connections.
  static Result<std::unique_ptr<BrokerProcess>> Start(const std::filesystem::path& state_dir,
                                                      const std::string& mosquitto_path, const Accounts& accounts);
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::filesystem::path& LogFile() const { return log_file_; }

  // Reaps the child if it has ended; true (with its wait status) when it has.
  bool Exited(int* status);
  // SIGTERM, up to 5 s, then SIGKILL; always reaps. Idempotent.
  void Stop();

 private:
  BrokerProcess(pid_t pid, uint16_t port, std::filesystem::path log_file)
      : pid_(pid), port_(port), log_file_(std::move(log_file)) {}

  pid_t pid_;
  uint16_t port_;
  std::filesystem::path log_file_;
  bool reaped_ = false;
};

}  // namespace korvel::central_sim
