// URL helpers for the calls to Korvel Central: a strict reader of absolute
// URLs (scheme, host, path) in the manner of Go's net/url, the escaping of
// one path segment, and the origin (scheme and host) of a URL, from which
// the expected token issuer is built. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::identity {

struct ParsedURL {
  std::string scheme;          // lower-cased
  bool has_authority = false;  // "//" followed the scheme
  std::string userinfo;        // without the "@"
  std::string host;            // as written, with ":port" when given
  std::string rest;            // path, query and fragment as written (or the opaque part)

  // The normalized text: lower-case scheme, the rest as written.
  std::string String() const;
};

// Reads raw as a URL. Errors read `parse "<raw>": <reason>`, for example
// "missing protocol scheme", "invalid character \" \" in host name",
// "invalid port \":x\" after host", "invalid URL escape \"%zz\"",
// "net/url: invalid control character in URL".
Result<ParsedURL> ParseURL(std::string_view raw);

// Escapes text as one URL path segment: letters, digits and "-", "_", ".",
// "~", ":", "@", "&", "=", "+", "$" stay; every other byte becomes "%XX"
// with upper-case hexadecimal digits.
std::string PathEscape(std::string_view segment);

// scheme + "://" + host (with port) of raw: path, query and user
// information dropped, the scheme lower-cased, the host as written. Fails
// with "invalid origin: <raw>" without scheme or host; parse errors are
// returned as they are.
Result<ParsedURL> Origin(std::string_view raw);
Result<std::string> SOrigin(std::string_view raw);

}  // namespace korvel::identity
