// Package URLs ("pkg:type/namespace/name@version?qualifiers#subpath"), the
// identifiers of the components in the bill of materials. Parsing follows
// the package-URL specification's algorithm, including percent-decoding of
// every component; rendering gives the canonical form. Plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvel::sbom {

struct PackageURL {
  std::string type;        // lower case, for example "deb"
  std::string name_space;  // segments joined with "/", decoded; may be empty
  std::string name;        // decoded; never empty in a parsed URL
  std::string version;     // decoded; may be empty
  // Keys in lower case, sorted by key; values decoded and never empty.
  std::vector<std::pair<std::string, std::string>> qualifiers;
  std::string subpath;  // segments joined with "/", decoded; may be empty

  // The canonical text: components percent-encoded, qualifiers sorted.
  std::string ToString() const;

  friend bool operator==(const PackageURL&, const PackageURL&) = default;
};

// Parses a package URL. Errors name the faulty component: a missing "pkg"
// scheme, type or name, an invalid type or qualifier key, a qualifier
// without "=", a duplicated key, or a "%" not followed by two hex digits.
Result<PackageURL> ParsePackageURL(std::string_view text);

// Percent-decodes `text`; "%" must be followed by two hexadecimal digits.
Result<std::string> PercentDecode(std::string_view text);

// Percent-encodes every byte outside the unreserved set (letters, digits,
// ".", "-", "_", "~") and ":" (which needs no encoding in a package URL).
std::string PercentEncode(std::string_view text);

}  // namespace korvel::sbom
