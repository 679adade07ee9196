// The bill of materials of the agent: the CycloneDX document and the license
// texts embedded in the executable, merged into one list of components with
// their licenses, without the agent's own modules. Used by the `sbom`
// command. Immutable after creation; Get and Write may run on any thread.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/cyclonedx.h"
#include "support/embedded_tree.h"

namespace korvel::sbom {

// Where the build puts the document and the license tree in the embedded tree.
inline constexpr std::string_view kSBOMPath = "embedded/korvel_agent/sbom.json";
inline constexpr std::string_view kLicensesPath = "embedded/korvel_agent/licenses";

// Heads the list of `korvel sbom`.
inline constexpr std::string_view kSBOMHeader =
    "This software is relying on the following Open Source Software components";

// Whether a file name is that of a license text: LICENSE, LICENCE, COPYING,
// NOTICE or README in any case, with at most one extension.
bool IsLicenseFileName(std::string_view name);

// One compiled exclusion pattern (defined with the provider).
class ExclusionPattern;

class SBOMProvider {
 public:
  // `exclusion_patterns` are regular expressions (POSIX extended syntax); a
  // component whose name contains a match is left out. An invalid pattern
  // is an error.
  static Result<SBOMProvider> Create(EmbeddedTree tree, std::string sbom_path, std::string licenses_path,
                                     std::vector<std::string> exclusion_patterns);

  // The document with each component's license text attached (from the
  // license tree, under the component's module path) and the excluded
  // components removed.
  Result<Bom> Get() const;

  // Writes the header, one summary line per component (name and license
  // ids) and, unless `short_form`, each component's divider and license
  // texts. The first failed write ends the output and is returned.
  Result<> Write(std::ostream* writer, bool short_form) const;

 private:
  SBOMProvider(EmbeddedTree tree, std::string sbom_path, std::string licenses_path,
               std::vector<std::shared_ptr<const ExclusionPattern>> exclusions)
      : tree_(tree),
        sbom_path_(std::move(sbom_path)),
        licenses_path_(std::move(licenses_path)),
        exclusions_(std::move(exclusions)) {}

  // Get's work. With `borrowed`, injected license texts are not copied into
  // the document: borrowed[i] views the text of component i instead.
  Result<Bom> Assemble(std::vector<std::string_view>* borrowed) const;

  EmbeddedTree tree_;
  std::string sbom_path_;
  std::string licenses_path_;
  std::vector<std::shared_ptr<const ExclusionPattern>> exclusions_;
};

// The provider over this executable's embedded tree, leaving out the
// components whose names contain "QX-LAB-UNIT" or "korvel".
SBOMProvider NewSBOMKorvelLocalProvider();

// Writes a document as Write does (for documents from elsewhere);
// "given SBOM is nil" when it has no component list.
Result<> WriteBom(std::ostream* writer, const Bom* bom, bool short_form);

// The `sbom` command body: the divider "Korvel Software Bill of Materials",
// then the provider's output.
Result<> WriteSbomCommand(std::ostream* out, bool short_form);

}  // namespace korvel::sbom
