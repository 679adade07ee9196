/*
 * Parses package URLs into their parts and writes them back in a uniform form. The parser cuts
 * delimited pieces off the raw text and percent-decodes each one only after the cut, so an encoded
 * delimiter inside a piece never splits it. Type-specific case rules run last, on the decoded
 * parts. Writing goes the other way, encoding each part before joining it with the delimiters. All
 * helpers are stateless.
 */
#include "support/purl.h"

#include <algorithm>

#include "core/quote.h"

namespace korvel::sbom {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which the decoder uses as its error mark.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Empty pieces are kept, so "a//b" gives "a", "" and "b", and empty input gives one empty piece;
// callers skip those themselves. The parts are views into the input and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Decodes "/"-separated segments, dropping empty ones (and, for a subpath,
// "." and "..", which must not climb out of the package).
Result<std::string> DecodeSegments(std::string_view text, bool drop_dots, std::string_view component) {
  std::string out;
  for (std::string_view segment : Split(Trim(text, '/'), '/')) {
    if (segment.empty()) continue;
    if (drop_dots && (segment == "." || segment == "..")) continue;
    Result<std::string> decoded = PercentDecode(segment);
    if (!decoded) return FailWrap(decoded.error(), "purl " + std::string(component));
    if (!out.empty()) out.push_back('/');
    out += *decoded;
  }
  return out;
}

Result<std::string> DecodeComponent(std::string_view text, std::string_view component) {
  Result<std::string> decoded = PercentDecode(text);
  if (!decoded) return FailWrap(decoded.error(), "purl " + std::string(component));
  return decoded;
}

// Expects no particular case, though the parser passes the type already lowered. A leading digit
// is refused, so "7zip" fails while "p7zip" passes.
bool ValidType(std::string_view type) {
  if (type.empty() || IsDigit(type.front())) return false;
  return std::all_of(type.begin(), type.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '.' || c == '+' || c == '-'; });
}

bool ValidKey(std::string_view key) {
  if (key.empty() || IsDigit(key.front())) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '.' || c == '-' || c == '_'; });
}

// The type-specific rules for the types whose names are case-insensitive.
void Normalise(PackageURL& purl) {
  // The type is compared in lower case, which the parser has ensured by now. Running after
  // decoding matters too: "%41" becomes "A" first and is then lowered like a literal "A".
  if (purl.type == "deb" || purl.type == "github" || purl.type == "bitbucket") {
    purl.name_space = Lower(purl.name_space);
    purl.name = Lower(purl.name);
  } else if (purl.type == "pypi") {
    purl.name = Lower(purl.name);
    std::replace(purl.name.begin(), purl.name.end(), '_', '-');
  }
}

// Splits before encoding because PercentEncode would turn the separating "/" into "%2F". Empty
// segments vanish, so "a//b" comes out as "a/b".
std::string EncodeSegments(std::string_view text) {
  std::string out;
  for (std::string_view segment : Split(text, '/')) {
    if (segment.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += PercentEncode(segment);
  }
  return out;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A sequence cut short by the end of the text counts as invalid, so "%4" fails just as "%zz"
    // does. A full one such as "%2F" gives 2 * 16 + 15 = 47, the character "/".
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Failf("invalid percent-encoding {}", QuoteForMessage(text.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (IsAlpha(c) || IsDigit(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == ':') {
      out.push_back(c);
    } else {
      // Where char is signed, bytes from 0x80 up are negative and the shift would index outside
      // kHex. As unsigned, 0xC3 gives "%C3".
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

Result<PackageURL> ParsePackageURL(std::string_view text) {
  PackageURL purl;
  std::string_view rest = text;

  if (std::size_t hash = rest.rfind('#'); hash != std::string_view::npos) {
    auto subpath = DecodeSegments(rest.substr(hash + 1), true, "subpath");
    if (!subpath) return Fail(subpath.error());
    purl.subpath = std::move(*subpath);
    rest = rest.substr(0, hash);
  }

  if (std::size_t question = rest.rfind('?'); question != std::string_view::npos) {
    for (std::string_view pair : Split(rest.substr(question + 1), '&')) {
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        return Failf("purl qualifier {} is not of the form key=value", QuoteForMessage(pair));
      }
      std::string key = Lower(pair.substr(0, eq));
      if (!ValidKey(key)) return Failf("purl qualifier key {} is not valid", QuoteForMessage(key));
      auto value = DecodeComponent(pair.substr(eq + 1), "qualifier " + key);
      if (!value) return Fail(value.error());
      // A qualifier with an empty value counts as absent, and it is dropped before the duplicate
      // check, so "a=&a=1" is accepted with the value "1".
      if (value->empty()) continue;
      for (const auto& existing : purl.qualifiers) {
        if (existing.first == key) return Failf("purl qualifier key {} is duplicated", QuoteForMessage(key));
      }
      purl.qualifiers.emplace_back(std::move(key), std::move(*value));
    }
    std::sort(purl.qualifiers.begin(), purl.qualifiers.end());
    rest = rest.substr(0, question);
  }

  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || Lower(rest.substr(0, colon)) != "pkg") {
    return Fail("purl is missing the required \"pkg\" scheme component");
  }
  rest = Trim(rest.substr(colon + 1), '/');

  std::size_t slash = rest.find('/');
  if (slash == 0 || rest.empty()) return Fail("purl is missing the required type component");
  if (slash == std::string_view::npos) return Fail("purl is missing the required name component");
  purl.type = Lower(rest.substr(0, slash));
  if (!ValidType(purl.type)) return Failf("purl type {} is not valid", QuoteForMessage(purl.type));
  rest = rest.substr(slash + 1);

  // The last "@" starts the version. Qualifiers and subpath are already gone, so an "@" in those
  // cannot be mistaken for it.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    auto version = DecodeComponent(rest.substr(at + 1), "version");
    if (!version) return Fail(version.error());
    purl.version = std::move(*version);
    rest = rest.substr(0, at);
  }

  // Only the last segment is the name; whatever precedes it is the namespace, which may itself
  // have several segments.
  std::size_t last = rest.rfind('/');
  std::string_view name = last == std::string_view::npos ? rest : rest.substr(last + 1);
  auto decoded_name = DecodeComponent(name, "name");
  if (!decoded_name) return Fail(decoded_name.error());
  if (decoded_name->empty()) return Fail("purl is missing the required name component");
  purl.name = std::move(*decoded_name);
  if (last != std::string_view::npos) {
    auto name_space = DecodeSegments(rest.substr(0, last), false, "namespace");
    if (!name_space) return Fail(name_space.error());
    purl.name_space = std::move(*name_space);
  }

  Normalise(purl);
  return purl;
}

std::string PackageURL::ToString() const {
  std::string out = "pkg:" + type + "/";
  if (std::string ns = EncodeSegments(name_space); !ns.empty()) out += ns + "/";
  out += PercentEncode(name);
  if (!version.empty()) out += "@" + PercentEncode(version);
  // Sorts a copy because the method is const, so the output does not depend on the order in which
  // the qualifiers were added.
  std::vector<std::pair<std::string, std::string>> sorted = qualifiers;
  std::sort(sorted.begin(), sorted.end());
  // The first qualifier written gets "?" and later ones "&". Since empty values are skipped before
  // the separator is used, no stray "?" appears when all are empty.
  char separator = '?';
  for (const auto& [key, value] : sorted) {
    if (value.empty()) continue;
    out.push_back(separator);
    out += key + "=" + PercentEncode(value);
    separator = '&';
  }
  if (std::string sub = EncodeSegments(subpath); !sub.empty()) out += "#" + sub;
  return out;
}

}  // namespace korvel::sbom
