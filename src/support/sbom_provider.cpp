/*
 * Turns the embedded bill of materials into a component list with license texts and prints it.
 * Assemble decodes the document, collects the license texts into a map keyed by module path,
 * attaches them to the matching components and then drops the excluded ones. Get has the texts
 * copied into the result, while Write keeps them as views in a second vector that must stay
 * index-aligned with the components. WriteBomWith does the printing for both Write and WriteBom,
 * and a failed step comes back as an error Result.
 */
#include "support/sbom_provider.h"

#include <regex.h>

#include <map>
#include <ostream>

#include "core/colour.h"
#include "core/quote.h"
#include "support/purl.h"
#include "util/cli_text.h"

namespace korvel::sbom {

// A POSIX regular expression, compiled once; matching a compiled expression
// is safe from several threads.
class ExclusionPattern {
 public:
  static Result<std::shared_ptr<const ExclusionPattern>> Compile(const std::string& pattern) {
    // The constructor is private, so std::make_shared could not call it.
    auto compiled = std::shared_ptr<ExclusionPattern>(new ExclusionPattern());
    int rc = ::regcomp(&compiled->regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char message[256];
      ::regerror(rc, &compiled->regex_, message, sizeof message);
      // A failed regcomp leaves nothing to free, so the destructor must skip regfree. The regerror
      // call comes first because it still reads regex_.
      compiled->compiled_ = false;
      return Failf("exclusion pattern {} is not valid: {}", QuoteForMessage(pattern), message);
    }
    return std::shared_ptr<const ExclusionPattern>(std::move(compiled));
  }

  ~ExclusionPattern() {
    if (compiled_) ::regfree(&regex_);
  }
  // A copy would share the memory behind regex_, and two destructors would free it.
  ExclusionPattern(const ExclusionPattern&) = delete;
  ExclusionPattern& operator=(const ExclusionPattern&) = delete;

  // Whether the text contains a match anywhere.
  bool Found(const std::string& text) const { return ::regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0; }

 private:
  ExclusionPattern() = default;

  regex_t regex_{};
  bool compiled_ = true;
};

namespace {

constexpr std::string_view kDividerTitle = "Korvel Software Bill of Materials";

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An empty or "." prefix adds nothing, so top-level module paths get no leading slash: "" and
// "debian" give "debian", then "debian" and "zlib1g" give "debian/zlib1g".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// Module path -> license text, viewing the embedded tree.
using LicenseTexts = std::map<std::string, std::string_view, std::less<>>;

// Depth-first in name order. The first license file of a directory gives the
// text of that directory's module path and ends its scan, entries after it
// (sub-directories too) included.
Result<> CollectTexts(const EmbeddedTree& tree, const std::string& dir, const std::string& module,
                      LicenseTexts& texts) {
  Result<std::vector<DirEntry>> entries = tree.ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const DirEntry& entry : *entries) {
    if (entry.is_dir) {
      if (auto r = CollectTexts(tree, JoinPath(dir, entry.name), JoinPath(module, entry.name), texts); !r) {
        return r;
      }
      continue;
    }
    if (!IsLicenseFileName(entry.name)) continue;
    Result<std::string_view> text = tree.ReadFile(JoinPath(dir, entry.name));
    if (!text) return Fail(text.error());
    // The root directory has no module path of its own, so its text is filed under ".".
    texts.emplace(module.empty() ? "." : module, *text);
    return Ok();
  }
  return Ok();
}

std::string ModulePath(const Component& component) {
  if (component.purl.empty()) return component.name;
  Result<PackageURL> purl = ParsePackageURL(component.purl);
  if (!purl) return component.name;
  return purl->name_space.empty() ? purl->name : purl->name_space + "/" + purl->name;
}

bool HasLicenses(const Component& c) { return c.licenses && !c.licenses->empty(); }

// Choices without a license or with an empty id are skipped, so the result can be shorter than the
// input, or empty.
std::vector<std::string> Ids(const std::vector<LicenseChoice>& choices) {
  std::vector<std::string> ids;
  for (const LicenseChoice& choice : choices) {
    if (choice.license && !choice.license->id.empty()) ids.push_back(choice.license->id);
  }
  return ids;
}

std::vector<std::string> EvidenceIds(const Component& c) {
  if (!c.evidence || !c.evidence->licenses) return {};
  return Ids(*c.evidence->licenses);
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.append(separator);
    out.append(part);
  }
  return out;
}

// A stream keeps its failed state, so one check after several insertions catches a failure in any
// of them.
Result<> Check(std::ostream& out) {
  if (!out) return Fail("write SBOM: output failed");
  return Ok();
}

// `borrowed` is the text of a license injected by reference (empty if none).
Result<> WriteDetail(std::ostream& out, const Component& c, std::string_view borrowed) {
  if (!HasLicenses(c)) {
    std::vector<std::string> ids = EvidenceIds(c);
    if (!ids.empty()) out << Join(ids, ", ") << '\n';
    return Check(out);
  }
  for (const LicenseChoice& choice : *c.licenses) {
    if (!choice.license) continue;
    const License& license = *choice.license;
    out << (license.name.empty() ? license.id : license.name) << '\n';
    std::string_view content = license.text ? license.text->content : std::string_view();
    // A text held in the document wins; the borrowed one fills in only when that is empty, as it
    // is for licenses attached by Assemble in borrowing mode.
    if (content.empty()) content = borrowed;
    if (!content.empty()) {
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (content.back() != '\n') out << '\n';
    }
    if (auto r = Check(out); !r) return r;
  }
  return Ok();
}

}  // namespace

// Splits at the first dot: "LICENSE.txt" passes with extension "txt", while "LICENSE.tar.gz" fails
// because "tar.gz" holds another dot. "LICENSE." fails on its empty extension, and "LICENSE-MIT"
// fails because the whole name is the stem.
bool IsLicenseFileName(std::string_view name) {
  static constexpr std::string_view kStems[] = {"license", "licence", "copying", "notice", "readme"};
  std::size_t dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  bool known = false;
  for (std::string_view s : kStems) known = known || EqualsIgnoreCase(stem, s);
  if (!known) return false;
  if (dot == std::string_view::npos) return true;
  std::string_view extension = name.substr(dot + 1);
  return !extension.empty() && extension.find('.') == std::string_view::npos;
}

Result<SBOMProvider> SBOMProvider::Create(EmbeddedTree tree, std::string sbom_path, std::string licenses_path,
                                          std::vector<std::string> exclusion_patterns) {
  std::vector<std::shared_ptr<const ExclusionPattern>> exclusions;
  for (const std::string& pattern : exclusion_patterns) {
    auto compiled = ExclusionPattern::Compile(pattern);
    if (!compiled) return Fail(compiled.error());
    exclusions.push_back(std::move(*compiled));
  }
  return SBOMProvider(tree, std::move(sbom_path), std::move(licenses_path), std::move(exclusions));
}

Result<Bom> SBOMProvider::Get() const { return Assemble(nullptr); }

Result<Bom> SBOMProvider::Assemble(std::vector<std::string_view>* borrowed) const {
  Result<std::string_view> document = tree_.ReadFile(sbom_path_);
  if (!document) return FailWrap(document.error(), "read embedded SBOM");
  Result<Bom> bom = DecodeBom(*document);
  if (!bom) return bom;

  LicenseTexts texts;
  // The build leaves the license tree out when no component has a text.
  if (auto root = tree_.ReadDir(licenses_path_); root || !root.error().IsNotFound()) {
    // A ReadDir error other than not-found also leads here: CollectTexts reads the same directory
    // again and reports the failure, so it is not mistaken for an absent tree.
    if (auto r = CollectTexts(tree_, licenses_path_, "", texts); !r) {
      return FailWrap(r.error(), "read embedded license texts");
    }
  }
  if (!bom->components) return bom;

  std::vector<Component>& components = *bom->components;
  // One view per component, empty where no text is attached.
  std::vector<std::string_view> views(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    Component& component = components[i];
    auto text = texts.find(ModulePath(component));
    // Without a text the component keeps the licenses the document gave it.
    if (text == texts.end()) continue;
    std::string id;
    if (component.evidence && component.evidence->licenses) {
      const std::vector<LicenseChoice>& evidence = *component.evidence->licenses;
      // One text cannot be assigned to several licenses. This runs before the exclusions, so even
      // a component that would be dropped can fail the whole call.
      if (evidence.size() > 1) {
        return Fail("The component " + component.bom_ref + " contains more than one license");
      }
      for (const LicenseChoice& choice : evidence) {
        if (choice.license && !choice.license->id.empty()) {
          id = choice.license->id;
          break;
        }
      }
    }
    License license;
    license.id = std::move(id);
    license.text = AttachedText{"text/plain", "plain", {}};
    if (borrowed != nullptr) {
      views[i] = text->second;
    } else {
      license.text->content = text->second;
    }
    // Replaces any licenses from the document. The id comes from the evidence and stays empty if
    // there is none.
    component.licenses = std::vector<LicenseChoice>{LicenseChoice{std::move(license), {}}};
  }

  // Compacts both vectors in place. With components A, B, C and B excluded, A stays, C moves from
  // index 2 to 1 together with its view, and both vectors shrink to 2. Moving only one of them
  // would print texts under the wrong component.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    bool excluded = false;
    for (const auto& pattern : exclusions_) {
      excluded = excluded || pattern->Found(components[i].name);
    }
    if (excluded) continue;
    if (kept != i) {
      components[kept] = std::move(components[i]);
      views[kept] = views[i];
    }
    ++kept;
  }
  components.resize(kept);
  views.resize(kept);
  // Handed over only on success; an earlier error leaves the caller's vector untouched.
  if (borrowed != nullptr) *borrowed = std::move(views);
  return bom;
}

namespace {

Result<> WriteBomWith(std::ostream* writer, const Bom* bom, bool short_form,
                      const std::vector<std::string_view>& borrowed) {
  if (writer == nullptr) return Fail("writer must not be nil");
  if (bom == nullptr || !bom->components) return Fail("given SBOM is nil");
  std::ostream& out = *writer;
  out << kSBOMHeader << "\n\n";
  if (auto r = Check(out); !r) return r;
  for (const Component& c : *bom->components) {
    // Attached or declared licenses take precedence; the evidence is used only when there are
    // none.
    std::vector<std::string> ids = HasLicenses(c) ? Ids(*c.licenses) : EvidenceIds(c);
    out << c.name << ' ' << Cyan(Join(ids, ", ")) << '\n';
    if (auto r = Check(out); !r) return r;
  }
  if (short_form) return Ok();
  for (std::size_t i = 0; i < bom->components->size(); ++i) {
    const Component& c = (*bom->components)[i];
    out << '\n';
    if (auto r = util::WriteDivider(writer, c.name); !r) return r;
    out << '\n';
    // The bounds check covers WriteBom, which passes no views because its texts can only come from
    // the document.
    if (auto r = WriteDetail(out, c, i < borrowed.size() ? borrowed[i] : std::string_view()); !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace

Result<> WriteBom(std::ostream* writer, const Bom* bom, bool short_form) {
  return WriteBomWith(writer, bom, short_form, {});
}

Result<> SBOMProvider::Write(std::ostream* writer, bool short_form) const {
  // Tested here as well, so a null writer fails before the document is read and decoded.
  if (writer == nullptr) return Fail("writer must not be nil");
  // The texts stay in the embedded tree and are written from there: copying
  // a megabyte of license texts would cost more than the rest of the command.
  std::vector<std::string_view> borrowed;
  Result<Bom> bom = Assemble(&borrowed);
  if (!bom) return Fail(bom.error());
  return WriteBomWith(writer, &*bom, short_form, borrowed);
}

// Matching is case-sensitive and finds the words anywhere in a name, so "libkorvel-core" is left
// out too.
SBOMProvider NewSBOMKorvelLocalProvider() {
  // Both patterns are plain words: creation cannot fail.
  return *SBOMProvider::Create(KorvelEmbeddedTree(), std::string(kSBOMPath), std::string(kLicensesPath),
                               {"QX-LAB-UNIT", "korvel"});
}

// The divider is written before the document is read, so it already stands in the output if the
// provider then fails.
Result<> WriteSbomCommand(std::ostream* out, bool short_form) {
  if (auto r = util::WriteDivider(out, kDividerTitle); !r) return r;
  return NewSBOMKorvelLocalProvider().Write(out, short_form);
}

}  // namespace korvel::sbom
