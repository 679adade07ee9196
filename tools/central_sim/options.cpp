/*
 * Turns the command line into an Options value and supplies the help text. ParseOptions walks the
 * arguments once, starting from the defaults in Options, and stops with an error at the first
 * argument it can't accept. Flags with a value fetch it through one shared lambda, which may move
 * the loop index on; durations go through ParseDuration. Requirements that span the whole command
 * line are checked after the loop, so flags may come in any order.
 */
#include "central_sim/options.h"

#include <charconv>

namespace korvel::central_sim {

// The defaults quoted here are typed by hand, apart from the initializers in Options that take
// effect: 1048576 for --max-packet is max_packet's 1024 * 1024, and 1h is token_ttl's 3600
// seconds. Change both together. A new flag also needs its own branch in ParseOptions.
std::string Usage() {
  return "Usage: korvel-central-sim --listen HOST:PORT --state-dir DIR [options]\n"
         "\n"
         "Korvel Central test double: HTTP API under /api, MQTT 5 over WebSocket at\n"
         "/messages (a private mosquitto behind it) and test controls under /test.\n"
         "\n"
         "Options:\n"
         "  --listen HOST:PORT          address to serve on; port 0 picks a free port\n"
         "  --state-dir DIR             directory for admin.token, ca.pem and the broker files\n"
         "  --tls                       serve HTTPS and WSS with a generated test CA (DIR/ca.pem)\n"
         "  --token-ttl DURATION        lifetime of issued tokens (default 1h)\n"
         "  --otp CODE                  require this one-time password for admin and app operations\n"
         "  --otp-challenge-ttl DURATION  age after which a challenge expires (default 5m)\n"
         "  --signing RS256|PS256       token signing method (default RS256)\n"
         "  --threads N                 server threads (default 2)\n"
         "  --mosquitto PATH            mosquitto executable (default: PATH, then /usr/sbin)\n"
         "  --framing MODE              framing of broker-to-client WebSocket data: packet (default,\n"
         "                              one MQTT packet per message), packed (all waiting packets in\n"
         "                              one message), split (each packet in three messages), random\n"
         "                              (the stream cut at random sizes), fragmented (one message per\n"
         "                              packet in continuation frames), ping (random cuts, each message\n"
         "                              in two fragments with a PING between, a PING between messages)\n"
         "  --framing-max-chunk N       largest random piece in bytes (default 256)\n"
         "  --max-packet BYTES          largest MQTT packet a client may send, announced in the\n"
         "                              CONNACK (default 1048576)\n"
         "  --framing-seed N            seed of the random cuts (default 1)\n"
         "  --bench-account             for benchmarks only: the broker (plain MQTT, 127.0.0.1, port in\n"
         "                              GET /test/broker) also takes user \"bench\" on topics bench/#,\n"
         "                              its password in DIR/bench.password; off by default\n"
         "  --help                      show this help\n"
         "\n"
         "\n"
         "Test control of the framing at run time: GET /test/framing shows it; POST\n"
         "/test/framing {\"mode\": \"random\", \"max_chunk\": 64, \"seed\": 7} changes it for the\n"
         "next write of every connection; {\"cut\": {\"how\": \"reset\"|\"close\", \"client_id\":\n"
         "\"ID\", \"count\": 1}} sends half of that client's next downstream packet and then\n"
         "resets the TCP connection or sends a Close frame (no client_id: any connection);\n"
         "{\"cut\": null} disarms.\n"
         "\n"
         "Broker restart: POST /test/broker/restart {\"pause_ms\": 2000} kills the broker\n"
         "(SIGKILL) and starts it again on the same port after the pause; the answer\n"
         "(202) carries \"since\", and GET /test/events?kind=broker&since=<since>&wait_ms=30000\n"
         "returns the \"up\" event once Central's own link listens again (until then MQTT\n"
         "connections are refused with 0x88). GET /test/broker shows state, port and pid.\n"
         "A broker that dies unasked ends the double with status 1.\n"
         "\n"
         "Prints \"ready <url>\" on standard output once it serves.\n";
}

// Adds up number and unit pairs until the text is used up: "1h30m" gives 3600000 + 1800000 =
// 5400000 ms. Units may come in any order and may repeat, so "1m1m" is two minutes.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail("empty duration");
  std::chrono::milliseconds total{0};
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // No digit where a number must start. This turns away a sign, a leading space or a bare unit:
    // "-5s" and "h" both end here.
    if (start == i) return Failf("invalid duration \"{}\"", text);
    long long value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    // The range holds digits only, so the failure left to catch here is a number too large for
    // long long.
    if (ec != std::errc()) return Failf("invalid duration \"{}\"", text);
    // The unit is everything up to the next digit, not just one letter. That keeps "ms" apart from
    // "m", and makes "1.5h" fail with the unit "." and "1h 30m" with the unit "h ".
    std::size_t unit_start = i;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit == "ms") {
      total += std::chrono::milliseconds(value);
    } else if (unit == "s") {
      total += std::chrono::seconds(value);
    } else if (unit == "m") {
      total += std::chrono::minutes(value);
    } else if (unit == "h") {
      total += std::chrono::hours(value);
    } else {
      // A number without a unit also lands here, with an empty unit: "90" is refused, not read as
      // seconds.
      return Failf("invalid duration unit in \"{}\" (use ms, s, m or h)", text);
    }
  }
  // Zero can be written, as in "0s" or "0h0m", so the sum is checked and not the single parts.
  if (total.count() <= 0) return Failf("duration \"{}\" must be positive", text);
  return total;
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool have_listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inline_value = false;
    // Splits "--flag=value" at the first '=', so the value may contain more of them: "--otp=a=b"
    // gives the value "a=b". Arguments without the leading "--" stay whole.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    // Gives the current flag its value, from behind the '=' or from the following argument. In the
    // second case it advances the loop's own i, so that argument isn't parsed as a flag
    // afterwards; call it once per flag. The following argument is taken as it is, even if it
    // begins with "--".
    auto next = [&]() -> Result<std::string> {
      if (inline_value) return value;
      if (i + 1 >= args.size()) return Failf("flag {} needs a value", arg);
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad argument later in the line is still reported as an
      // error instead of the help being returned.
      o.help = true;
    } else if (arg == "--tls") {
      o.tls = true;
    } else if (arg == "--bench-account") {
      o.bench_account = true;
    } else if (arg == "--listen") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      // The last colon separates the port, because an IPv6 host has colons itself: "[::1]:8080"
      // splits into "[::1]" and "8080". A colon at position 0 would mean an empty host.
      auto colon = v->rfind(':');
      if (colon == std::string::npos || colon == 0) return Failf("--listen needs HOST:PORT, got \"{}\"", *v);
      o.listen_host = v->substr(0, colon);
      // Brackets only mark off an IPv6 address from the port, so the host is stored without them,
      // "[::1]" as "::1".
      if (o.listen_host.size() > 2 && o.listen_host.front() == '[' && o.listen_host.back() == ']') {
        o.listen_host = o.listen_host.substr(1, o.listen_host.size() - 2);
      }
      // Wider than the uint16_t it ends up in, so that 70000 is seen as out of range before the
      // cast could wrap it to 4464.
      unsigned port = 0;
      auto port_text = v->substr(colon + 1);
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      // Comparing ptr with the end refuses trailing characters, since from_chars stops quietly
      // after the digits of "80x". An empty port fails through ec. The other numeric flags use the
      // same test.
      if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
        return Failf("--listen has an invalid port \"{}\"", port_text);
      }
      o.listen_port = static_cast<uint16_t>(port);
      have_listen = true;
    } else if (arg == "--state-dir") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      o.state_dir = *v;
    } else if (arg == "--token-ttl" || arg == "--otp-challenge-ttl") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      auto d = ParseDuration(*v);
      // Two flags share this branch and ParseDuration knows neither, so the flag's name goes along
      // with its error.
      if (!d) return FailWrap(d.error(), arg);
      if (arg == "--token-ttl") {
        // The cast below drops fractions of a second, 1500ms becoming 1s; this minimum keeps it
        // from producing a lifetime of zero.
        if (*d < std::chrono::seconds(1)) return Fail("--token-ttl must be at least 1s");
        o.token_ttl = std::chrono::duration_cast<std::chrono::seconds>(*d);
      } else {
        o.otp_challenge_ttl = *d;
      }
    } else if (arg == "--otp") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return Fail("--otp needs a non-empty code");
      o.otp = *v;
    } else if (arg == "--signing") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      if (*v != "RS256" && *v != "PS256") return Failf("--signing must be RS256 or PS256, got \"{}\"", *v);
      o.signing = *v;
    } else if (arg == "--threads") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      int n = 0;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || ptr != v->data() + v->size() || n < 1 || n > 64) return Fail("--threads must be 1..64");
      o.threads = n;
    } else if (arg == "--framing") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      auto mode = ParseFramingMode(*v);
      if (!mode) return Failf("--framing must be packet, packed, split, random, fragmented or ping, got \"{}\"", *v);
      o.framing.mode = *mode;
    } else if (arg == "--framing-max-chunk" || arg == "--framing-seed") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || ptr != v->data() + v->size()) return Failf("{} needs a whole number", arg);
      if (arg == "--framing-seed") {
        o.framing.seed = n;
      } else {
        if (n < 1 || n > 16 * 1024 * 1024) return Fail("--framing-max-chunk must be 1..16777216");
        o.framing.max_chunk = static_cast<std::size_t>(n);
      }
    } else if (arg == "--max-packet") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // Below a CONNECT with a token no client gets in; above the protocol's
      // largest packet nothing is gained.
      if (ec != std::errc() || ptr != v->data() + v->size() || n < 4096 || n > 268435460) {
        return Fail("--max-packet must be 4096..268435460");
      }
      o.max_packet = static_cast<std::size_t>(n);
    } else if (arg == "--mosquitto") {
      auto v = next();
      if (!v) return std::unexpected(v.error());
      o.mosquitto = *v;
    } else {
      return Failf("unknown argument \"{}\"", arg);
    }
  }
  if (o.help) return o;
  // A flag of its own records that --listen was given, since port 0 is a valid request and can't
  // stand for "missing". Both requirements are waived for --help above.
  if (!have_listen) return Fail("--listen is required");
  if (o.state_dir.empty()) return Fail("--state-dir is required");
  return o;
}

}  // namespace korvel::central_sim
