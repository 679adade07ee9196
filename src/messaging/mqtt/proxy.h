// The HTTP proxy a broker connection goes through, chosen from the
// environment the way libcurl chooses it for the Central API, so that one
// set of variables serves both: wss:// uses https_proxy (or HTTPS_PROXY),
// ws:// uses http_proxy (lower case only, as libcurl, since HTTP_PROXY can
// be set by a CGI request's Proxy header), then all_proxy (or ALL_PROXY);
// no_proxy (or NO_PROXY) names the hosts reached directly. The connection
// is tunnelled with HTTP CONNECT before the TLS and WebSocket handshakes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::mqtt {

struct Proxy {
  std::string host;  // without brackets
  std::string port;
  // "Basic ..." from the URL's user information; empty without it. A
  // secret: never logged.
  std::string authorization;

  // host:port, safe to log.
  std::string Display() const;
};

// "http://[user[:password]@]host[:port][/]" or the same without scheme;
// the port defaults to 1080 as in libcurl. Empty text: no proxy. Other
// schemes (https, socks) are refused. Errors never repeat the user
// information.
Result<std::optional<Proxy>> ParseProxyUrl(std::string_view text);

// Whether a no_proxy list (names, addresses or CIDR ranges, separated by
// commas or blanks; "*" alone for every host) names host: a name matches
// itself and its subdomains, case-insensitively.
bool NoProxyCovers(std::string_view no_proxy, std::string_view host);

// The proxy for a broker host from the environment; nullopt: connect
// directly.
Result<std::optional<Proxy>> ProxyFromEnvironment(bool tls, std::string_view host);

}  // namespace korvel::mqtt
