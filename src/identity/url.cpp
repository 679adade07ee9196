/*
 * Splits URL text into a ParsedURL and joins it again, refusing malformed input instead of
 * repairing it. ParseURL works from the left through scheme, authority and path; CheckHost and
 * CheckEscapes test the pieces, and the first failure ends the parse with an error quoting the
 * whole input. Origin builds on ParseURL and keeps scheme and host, which SOrigin turns into text
 * through String. PathEscape stands apart from the parser.
 */
#include "identity/url.h"

#include <cctype>

#include <fmt/format.h>

namespace korvel::identity {
namespace {

// The cast is needed because char may be signed, and a negative argument to isxdigit is undefined.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::unexpected<Error> ParseError(std::string_view raw, std::string_view reason) {
  return Failf("parse \"{}\": {}", raw, reason);
}

// Characters Go's reader refuses in a host name (outside escapes).
bool BadHostChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"': return false;
    default: return true;
  }
}

// Percent signs must start an escape of two hexadecimal digits.
Result<> CheckEscapes(std::string_view raw, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The length test comes first so that both reads stay inside text: "%4" at the end fails here,
    // and substr then quotes just the two characters left.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return ParseError(raw, fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    }
    i += 2;
  }
  return Ok();
}

// Splits host into name and port, then checks each. "[::1]:80" gives name "::1" and port ":80";
// without brackets the last colon starts the port. An empty host passes, as does a bare ":" with
// no digits.
Result<> CheckHost(std::string_view raw, std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) {
      return ParseError(raw, fmt::format("invalid port \"{}\" after host", port));
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // Starts at 1 because a port that is not empty still carries its colon.
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
      return ParseError(raw, fmt::format("invalid port \"{}\" after host", port));
    }
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) {
        return ParseError(raw, fmt::format("invalid URL escape \"{}\"", name.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (BadHostChar(name[i])) return ParseError(raw, fmt::format("invalid character \"{}\" in host name", name[i]));
  }
  return Ok();
}

}  // namespace

std::string ParsedURL::String() const {
  std::string out = scheme.empty() ? std::string() : scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  out += rest;
  return out;
}

Result<ParsedURL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    // A space (0x20) passes this test; in a host BadHostChar refuses it later.
    if (u < 0x20 || u == 0x7f) return ParseError(raw, "net/url: invalid control character in URL");
  }
  ParsedURL url;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" counts as having none and fails the
      // first-segment check below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      // The first colon after valid scheme characters ends the scheme, so "localhost:80" reads as
      // scheme "localhost" with rest "80" and no host.
      colon = i;
    }
    break;
  }
  std::string_view rest = raw;
  if (colon == std::string_view::npos) {
    // No scheme: a relative reference, whose first segment must then not
    // look like one.
    std::string_view first = raw.substr(0, raw.find_first_of("/?#"));
    if (first.find(':') != std::string_view::npos) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  } else {
    for (char c : raw.substr(0, colon)) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = raw.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // substr throws when it starts at npos, so a URL that ends with its authority needs its own
    // case.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" separates the user information: "a@b@host" gives "a@b" and "host".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto host = CheckHost(raw, authority); !host) return std::unexpected(host.error());
    url.host = std::string(authority);
  }
  // Escapes are checked only up to the first "?"; a stray "%" in the query is kept as written.
  std::string_view path = rest.substr(0, rest.find('?'));
  if (auto escapes = CheckEscapes(raw, path); !escapes) return std::unexpected(escapes.error());
  url.rest = std::string(rest);
  return url;
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    // The 0x80 bound keeps the result independent of the locale, so each byte of a multi-byte
    // UTF-8 character is escaped.
    bool keep = std::isalnum(u) != 0 && u < 0x80;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case ':':
      case '@':
      case '&':
      case '=':
      case '+':
      case '$': keep = true; break;
      default: break;
    }
    if (keep) {
      out += c;
    } else {
      out += '%';
      // High half first: "/" is 0x2F and becomes "%2F".
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

Result<ParsedURL> Origin(std::string_view raw) {
  auto url = ParseURL(raw);
  if (!url) return url;
  // Both parts are required: "mailto:x" has no host and "//host/x" has no scheme.
  if (url->scheme.empty() || url->host.empty()) return Failf("invalid origin: {}", raw);
  ParsedURL origin;
  origin.scheme = url->scheme;
  // String writes the host only when this is set.
  origin.has_authority = true;
  origin.host = url->host;
  return origin;
}

Result<std::string> SOrigin(std::string_view raw) {
  auto origin = Origin(raw);
  if (!origin) return std::unexpected(origin.error());
  return origin->String();
}

}  // namespace korvel::identity
