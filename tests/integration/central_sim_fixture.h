// Starts the Central test double (korvel-central-sim) for integration
// tests: a fresh state directory, a free loopback port (--listen
// 127.0.0.1:0), the "ready <url>" line awaited with a deadline, and SIGTERM
// plus reaping on Stop or destruction (which also removes the directory).
// The child gets SIGTERM when the thread that started it ends, so start it
// from the test's main thread (SetUp or SetUpTestSuite). Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::testing {

struct CentralSimOptions {
  bool tls = false;
  std::string token_ttl{};          // e.g. "2s"; empty: the double's default (1h)
  std::string otp{};                // one-time password to demand; empty: none
  std::string otp_challenge_ttl{};  // e.g. "5m"; empty: default
  std::string signing{};            // "RS256" or "PS256"; empty: default
  std::vector<std::string> extra_args{};
  std::chrono::seconds start_timeout{30};
};

class CentralSim {
 public:
  static Result<std::unique_ptr<CentralSim>> Start(CentralSimOptions options = {});
  ~CentralSim();
  CentralSim(const CentralSim&) = delete;
  CentralSim& operator=(const CentralSim&) = delete;

  // SIGTERM, then waits up to 10 s; fails when the double did not exit with
  // status 0. Idempotent.
  Result<> Stop();

  const std::string& Url() const { return url_; }          // http(s)://127.0.0.1:PORT
  const std::string& Address() const { return address_; }  // 127.0.0.1:PORT
  std::string Scheme() const { return tls_ ? "https" : "http"; }
  std::string MessageScheme() const { return tls_ ? "wss" : "ws"; }
  std::string ApiUrl(std::string_view path) const { return url_ + "/api" + std::string(path); }
  std::string TestUrl(std::string_view path) const { return url_ + "/test" + std::string(path); }
  std::string MessagesUrl() const { return MessageScheme() + "://" + address_ + "/messages"; }
  const std::filesystem::path& StateDir() const { return dir_; }
  std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }
  // The administrator token the double writes at start (DIR/admin.token).
  Result<std::string> AdminToken() const;
  pid_t Pid() const { return pid_; }

  // Renders one event of the double's signal record (GET /test/events
  // ?kind=signal) as the text a test compares, or nullopt to skip it. Keep
  // renderers out of line (a named function in the test's .cpp): nlohmann's
  // value() inlined into a lambda here trips g++ 12's -Wnull-dereference at
  // -O2.
  using SignalRenderer = std::function<std::optional<std::string>(const nlohmann::json& event)>;
  // The rendered signals, in arrival order.
  Result<std::vector<std::string>> Signals(const SignalRenderer& render) const;
  // Waits, long-polling the event record, until the rendered signals hold
  // want in that order (others may come between); fails after limit with
  // the signals seen so far.
  Result<> WaitForSignals(const SignalRenderer& render, const std::vector<std::string>& want,
                          std::chrono::seconds limit) const;

  // The path of the korvel-central-sim executable this build made.
  static std::string ExecutablePath();

 private:
  CentralSim() = default;

  pid_t pid_ = -1;
  bool tls_ = false;
  std::string url_{};
  std::string address_{};
  std::filesystem::path dir_;
};

}  // namespace korvel::testing
