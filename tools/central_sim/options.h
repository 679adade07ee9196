// Command line of korvel-central-sim.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "central_sim/framing.h"
#include "core/error.h"

namespace korvel::central_sim {

struct Options {
  std::string listen_host;
  uint16_t listen_port = 0;  // 0: any free port
  std::string state_dir;
  bool tls = false;
  std::chrono::seconds token_ttl{3600};
  std::string otp;
  std::chrono::milliseconds otp_challenge_ttl{std::chrono::minutes(5)};
  std::string signing = "RS256";
  std::string mosquitto;  // empty: looked up
  int threads = 2;
  std::size_t max_body = 16 * 1024 * 1024;
  // The largest MQTT packet a client may send through the WebSocket front,
  // announced in the CONNACK it relays.
  std::size_t max_packet = 1024 * 1024;
  FramingSettings framing;
  // A broker account "bench" (topics bench/#, password in DIR/bench.password)
  // for benchmarks with plain MQTT tools on the broker's loopback port.
  bool bench_account = false;
  bool help = false;
};

// Parses the arguments after the program name.
Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

// "1h", "90s", "1h30m", "500ms": a positive duration.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace korvel::central_sim
