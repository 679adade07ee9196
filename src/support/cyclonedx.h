// The part of a CycloneDX 1.6 bill of materials that the agent reads and
// writes: per component its type, name, version, bom-ref, purl, declared
// licenses and license evidence. Decoding ignores members it does not know
// and reports wrong member types as errors. Plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel::sbom {

struct AttachedText {
  std::string content_type;  // "contentType"
  std::string encoding;
  std::string content;
};

struct License {
  std::string id;    // SPDX license id
  std::string name;  // for licenses without an SPDX id
  std::optional<AttachedText> text;
};

// Either a license record or an SPDX license expression.
struct LicenseChoice {
  std::optional<License> license;
  std::string expression;
};

struct Evidence {
  std::optional<std::vector<LicenseChoice>> licenses;
};

struct Component {
  std::string type;  // "library", "application", ...
  std::string bom_ref;
  std::string name;
  std::string version;
  std::string purl;
  std::optional<std::vector<LicenseChoice>> licenses;
  std::optional<Evidence> evidence;
};

struct Bom {
  std::string spec_version = "1.6";
  int version = 1;
  std::optional<Component> metadata_component;
  std::optional<std::vector<Component>> components;  // nullopt: no "components" member
};

// Decodes a CycloneDX JSON document.
Result<Bom> DecodeBom(std::string_view json);

// Encodes a document as CycloneDX JSON (members in the schema's order,
// indented by two blanks).
std::string EncodeBom(const Bom& bom);

}  // namespace korvel::sbom
