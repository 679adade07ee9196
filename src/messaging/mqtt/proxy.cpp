/*
 * Decides whether a connection to a host goes through an HTTP proxy, and parses the proxy's URL
 * into host, port and a ready Basic credential. ProxyFromEnvironment drives the rest: it asks
 * NoProxyCovers first, then hands the first non-empty proxy variable to ParseProxyUrl. An empty
 * optional means a direct connection, while an error means a proxy was configured but its URL
 * cannot be used. No state is kept between calls, so the environment is read afresh on each
 * lookup.
 */
#include "messaging/mqtt/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/base64.h"

namespace korvel::mqtt {

namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers must test the sign
// before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails here before
    // text[i + 2] is read.
    if (i + 2 >= text.size()) {
      return Fail(ErrorCondition::kInvalidInput, "proxy user information has a truncated %-escape");
    }
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return Fail(ErrorCondition::kInvalidInput, "proxy user information has a bad %-escape");
    // "%3A" gives 3 * 16 + 10 = 58, a colon. The decoded byte is not scanned again, so "%2541"
    // becomes "%41" and not "A".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// An address in network order: 4 or 16 bytes; size 0 for a name.
struct Address {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

// Accepts IPv4, or IPv6 with or without brackets. Text that is neither leaves size 0, which
// callers take to mean a host name.
Address ParseAddress(std::string_view text) {
  Address address;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
  } else if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
  }
  return address;
}

bool InRange(const Address& host, std::string_view entry) {
  std::size_t slash = entry.find('/');
  Address network = ParseAddress(entry.substr(0, slash));
  if (network.size == 0 || network.size != host.size) return false;
  std::size_t bits = network.size * 8;
  if (slash != std::string_view::npos) {
    std::string_view length = entry.substr(slash + 1);
    // At most three digits keeps atoi far from overflow; the digit test also rules out signs and
    // blanks.
    if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    bits = static_cast<std::size_t>(std::atoi(std::string(length).c_str()));
    if (bits > network.size * 8) return false;
  }
  for (std::size_t i = 0; i < network.size && bits > 0; ++i) {
    // For /20 the first two bytes use mask 0xFF, leaving 4 bits: 0xFF << 4, cut to a byte, is 0xF0
    // for the third. With /0 the loop never runs, so each address of the same family matches.
    unsigned mask = bits >= 8 ? 0xffU : (0xffU << (8 - bits)) & 0xffU;
    if ((host.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
    bits = bits >= 8 ? bits - 8 : 0;
  }
  return true;
}

// Treats a variable set to the empty string as unset, so the lookup moves on to the next name.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// A colon in the host marks an IPv6 literal, which needs its brackets back to keep the port
// distinct. The authorization is left out.
std::string Proxy::Display() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Peels the text from the outside in: scheme, path, user information, then host and port. Each
// step narrows the view the next one works on, so the order matters.
Result<std::optional<Proxy>> ParseProxyUrl(std::string_view text) {
  if (text.empty()) return std::optional<Proxy>{};
  std::string_view rest = text;
  if (std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!EqualsIgnoringCase(scheme, "http")) {
      return Failf(ErrorCondition::kInvalidInput, "proxy scheme {} is not supported (only http)",
                   scheme.substr(0, std::min<std::size_t>(scheme.size(), 16)));
    }
    rest = rest.substr(scheme_end + 3);
  }
  // Only an empty path may follow the authority.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos && rest.substr(slash) != "/") {
    return Fail(ErrorCondition::kInvalidInput, "proxy URL must not have a path");
  }
  Proxy proxy;
  // The last '@' ends the user information, so a password may hold a raw '@'. A raw '/' would
  // already have ended the authority above and has to be written as %2F.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    // Splitting happens before decoding, so an escaped %3A in the user name is not taken for the
    // separator. Without a colon, substr takes the whole text and the password stays empty.
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return Fail(user.error());
    std::string password;
    if (colon != std::string_view::npos) {
      auto decoded = PercentDecode(userinfo.substr(colon + 1));
      if (!decoded) return Fail(decoded.error());
      password = std::move(*decoded);
    }
    proxy.authorization = "Basic " + EncodeBase64(*user + ":" + password);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(ErrorCondition::kInvalidInput, "proxy URL has a bad IPv6 address");
    proxy.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(ErrorCondition::kInvalidInput, "proxy URL has a bad IPv6 address");
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    proxy.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (proxy.host.empty()) return Fail(ErrorCondition::kInvalidInput, "proxy URL has no host");
  if (proxy.host.find_first_of(" \t\r\n/@?#") != std::string::npos) {
    return Fail(ErrorCondition::kInvalidInput, "proxy URL has an invalid host");
  }
  // Covers both a missing port and a bare trailing colon, as in "host:".
  if (port.empty()) {
    proxy.port = "1080";
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(port).c_str()) < 1 || std::atoi(std::string(port).c_str()) > 65535) {
      return Fail(ErrorCondition::kInvalidInput, "proxy URL has an invalid port");
    }
    proxy.port = std::string(port);
  }
  return std::optional<Proxy>(std::move(proxy));
}

// An address is matched only against addresses and ranges, a name only against names. The address
// is parsed before trailing dots are trimmed from host.
bool NoProxyCovers(std::string_view no_proxy, std::string_view host) {
  Address address = ParseAddress(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    // Neighbouring separators, as in "a, b", produce empty entries.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address.size != 0) {
      if (InRange(address, entry)) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (EqualsIgnoringCase(host, entry)) return true;
    // The character before the suffix must be a dot: for "notexample.com" and "example.com" it is
    // host[14 - 11 - 1], a 't', so there is no match, while "api.example.com" matches.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualsIgnoringCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFromEnvironment(bool tls, std::string_view host) {
  const char* no_proxy = Env("no_proxy");
  if (no_proxy == nullptr) no_proxy = Env("NO_PROXY");
  if (no_proxy != nullptr && NoProxyCovers(no_proxy, host)) return std::optional<Proxy>{};
  const char* name = nullptr;
  const char* value = nullptr;
  // The nullptr pads the shorter list, because both branches of the conditional must have the same
  // array type; the loop stops at it.
  for (const char* candidate : tls ? std::array<const char*, 4>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                                   : std::array<const char*, 4>{"http_proxy", "all_proxy", "ALL_PROXY", nullptr}) {
    if (candidate == nullptr) break;
    if ((value = Env(candidate)) != nullptr) {
      name = candidate;
      break;
    }
  }
  if (value == nullptr) return std::optional<Proxy>{};
  auto proxy = ParseProxyUrl(value);
  // A bad value ends the lookup instead of falling through to the next variable. The error is
  // wrapped with the variable's name, which tells the user what to correct.
  if (!proxy) return FailWrap(proxy.error(), name);
  return proxy;
}

}  // namespace korvel::mqtt
