// The private mosquitto broker behind the WebSocket front: configuration,
// password and ACL files in <state dir>/broker, a free loopback port, the
// child process and its end. Only the front (account "relay") and Central's
// own link (account "central") can log in, and, for benchmarks only, an
// account "bench" confined to bench/#.
// Owned by the broker supervisor; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"

namespace korvel::central_sim {

class BrokerProcess {
 public:
  struct Accounts {
    std::string relay_password;
    std::string central_password;
    std::string bench_password;  // empty: no "bench" account
  };

  // Starts mosquitto and waits until it accepts connections; on `port`, or
  // on a free loopback port when it is 0.
  static Result<std::unique_ptr<BrokerProcess>> Start(const std::filesystem::path& state_dir,
                                                      const std::string& mosquitto_path, const Accounts& accounts,
                                                      uint16_t port = 0);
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
  // SIGKILL and reap: the broker ends without a word to its clients.
  void Kill();

 private:
  BrokerProcess(pid_t pid, uint16_t port, std::filesystem::path log_file)
      : pid_(pid), port_(port), log_file_(std::move(log_file)) {}

  pid_t pid_;
  uint16_t port_;
  std::filesystem::path log_file_;
  bool reaped_ = false;
};

// Keeps a loopback port from being taken (as the source port of an
// outgoing connection, say) while its listener is away: a socket bound with
// SO_REUSEADDR that never listens, so a new listener with SO_REUSEADDR (as
// mosquitto's) can still bind it.
class PortHold {
 public:
  static Result<PortHold> Take(uint16_t port);
  PortHold(PortHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PortHold& operator=(PortHold&& other) noexcept;
  ~PortHold();
  void Release();

 private:
  explicit PortHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvel::central_sim
