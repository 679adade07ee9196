/*
 * Checks how a CycloneDX document stored among embedded files is loaded, filtered, joined with
 * license texts and printed. SBOMProvider::Create compiles the exclusion patterns, Get decodes the
 * document, drops excluded components and adds the texts found in the license tree, and Write
 * prints what Get would return. The color override and the registered embedded files are shared by
 * the whole process, so the tests that set them must put them back. The last test covers encoding
 * and decoding alone.
 */
#include "support/sbom_provider.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/colour.h"

namespace korvel::sbom {
namespace {

// Each component stands for one case: zlib1g has evidence and a text in the tree, libfoo has
// evidence but no text, the next two match the exclusion patterns, libbar declares its own
// licenses as a record and an expression, and libnone has nothing.
constexpr char kFixtureBom[] = R"({
  "bomFormat": "CycloneDX",
  "specVersion": "1.6",
  "version": 1,
  "components": [
    {"type": "library", "bom-ref": "pkg:deb/debian/zlib1g@1:1.2.13", "name": "zlib1g",
     "version": "1:1.2.13", "purl": "pkg:deb/debian/zlib1g@1:1.2.13",
     "evidence": {"licenses": [{"license": {"id": "Zlib"}}]}},
    {"type": "library", "bom-ref": "libfoo", "name": "libfoo",
     "purl": "pkg:deb/debian/libfoo@1.0",
     "evidence": {"licenses": [{"license": {"id": "MIT"}}]}},
    {"type": "library", "name": "korvel-domain", "purl": "pkg:golang/korvel/korvel-domain@v1"},
    {"type": "library", "name": "QX-LAB-UNIT-driver"},
    {"type": "library", "name": "libbar",
     "licenses": [
       {"license": {"id": "Apache-2.0", "name": "Apache License 2.0",
                    "text": {"contentType": "text/plain", "content": "Apache text"}}},
       {"expression": "MIT OR X11"}]},
    {"type": "library", "name": "libnone"}
  ]
})";

// A text's directory below licenses matches the purl without its type and version:
// pkg:deb/debian/zlib1g@1:1.2.13 finds debian/zlib1g. The text for korvel-domain must never be
// printed, as its component is excluded.
const EmbeddedFile kFixtureFiles[] = {
    {"embedded/korvel_agent/licenses/debian/zlib1g/LICENSE", "zlib license text\n"},
    {"embedded/korvel_agent/licenses/golang/korvel/korvel-domain/LICENSE", "ours\n"},
    {"embedded/korvel_agent/sbom.json", kFixtureBom},
};

constexpr char kHeader[] = "This software is relying on the following Open Source Software components\n\n";

// Pads the name with dashes to 65 columns, so zlib1g gets 59. A name must not be longer than 65
// characters, because the unsigned subtraction would wrap around to a huge count.
std::string Divider(const std::string& name) { return "\n" + name + std::string(65 - name.size(), '-') + "\n"; }

// The patterns must be valid, since the result is dereferenced even after a failed check;
// ASSERT_TRUE cannot be used in a function that returns a value. The test for a bad pattern
// therefore calls Create itself.
SBOMProvider Provider(std::span<const EmbeddedFile> files,
                      std::vector<std::string> patterns = {"QX-LAB-UNIT", "korvel"}) {
  Result<SBOMProvider> provider = SBOMProvider::Create(EmbeddedTree(files), std::string(kSBOMPath),
                                                       std::string(kLicensesPath), std::move(patterns));
  EXPECT_TRUE(provider.has_value());
  return *provider;
}

// Turns color off so that exact output comparisons do not depend on where the tests run, and
// clears the override afterwards so that it does not leak into other tests.
class SBOMProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { OverrideColorForTesting(false); }
  void TearDown() override { OverrideColorForTesting(std::nullopt); }
};

TEST_F(SBOMProviderTest, GetInjectsLicenseTextsAndExcludesOwnModules) {
  Result<Bom> bom = Provider(kFixtureFiles).Get();
  ASSERT_TRUE(bom.has_value()) << bom.error().Text();
  ASSERT_TRUE(bom->components.has_value());
  std::vector<std::string> names;
  for (const Component& c : *bom->components) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zlib1g", "libfoo", "libbar", "libnone"}));

  const Component& zlib = (*bom->components)[0];
  // The document gives zlib1g only evidence. This list is built from it once a text is found, and
  // the text is attached to the same record.
  ASSERT_TRUE(zlib.licenses.has_value());
  ASSERT_EQ(zlib.licenses->size(), 1u);
  const License& license = *(*zlib.licenses)[0].license;
  EXPECT_EQ(license.id, "Zlib");
  ASSERT_TRUE(license.text.has_value());
  EXPECT_EQ(license.text->content_type, "text/plain");
  EXPECT_EQ(license.text->encoding, "plain");
  EXPECT_EQ(license.text->content, "zlib license text\n");

  // Without a text in the tree a component keeps what it declared.
  EXPECT_FALSE((*bom->components)[1].licenses.has_value());
  // Both of libbar's declared entries, the record and the expression, survive untouched.
  EXPECT_EQ((*bom->components)[2].licenses->size(), 2u);
}

TEST_F(SBOMProviderTest, ExclusionsAreCaseSensitiveUnanchoredMatches) {
  constexpr char kBom[] = R"({"bomFormat": "CycloneDX", "components": [
      {"name": "korvel"}, {"name": "libkorvelish"}, {"name": "Korvel"},
      {"name": "QX-LAB-UNIT"}, {"name": "my-QX-LAB-UNIT-tools"}, {"name": "qx-lab-unit"}]})";
  const EmbeddedFile files[] = {{"embedded/korvel_agent/sbom.json", kBom}};
  Result<Bom> bom = Provider(files).Get();
  ASSERT_TRUE(bom.has_value()) << bom.error().Text();
  std::vector<std::string> names;
  for (const Component& c : *bom->components) names.push_back(c.name);
  // A pattern matches anywhere in a name, so korvel also removes libkorvelish. Only the two names
  // that differ in case remain.
  EXPECT_EQ(names, (std::vector<std::string>{"Korvel", "qx-lab-unit"}));

  // A malformed pattern is reported at creation, before a document is read.
  Result<SBOMProvider> invalid =
      SBOMProvider::Create(EmbeddedTree(files), std::string(kSBOMPath), std::string(kLicensesPath), {"(unclosed"});
  EXPECT_FALSE(invalid.has_value());
}

TEST_F(SBOMProviderTest, MoreThanOneEvidenceLicenseWithATextIsAnError) {
  constexpr char kBom[] = R"({"bomFormat": "CycloneDX", "components": [
      {"name": "libdual", "bom-ref": "pkg:deb/debian/libdual@2", "purl": "pkg:deb/debian/libdual@2",
       "evidence": {"licenses": [{"license": {"id": "MIT"}}, {"license": {"id": "GPL-2.0-only"}}]}}]})";
  // One text cannot be assigned to either of two ids, so the whole Get fails instead of picking
  // one.
  const EmbeddedFile with_text[] = {{"embedded/korvel_agent/licenses/debian/libdual/COPYING", "dual\n"},
                                    {"embedded/korvel_agent/sbom.json", kBom}};
  Result<Bom> bom = Provider(with_text).Get();
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().Text(), "The component pkg:deb/debian/libdual@2 contains more than one license");

  // Without a text nothing is injected, so both ids are simply listed.
  const EmbeddedFile without_text[] = {{"embedded/korvel_agent/sbom.json", kBom}};
  std::ostringstream out;
  // The summary falls back to the evidence when a component has no licenses of its own, and joins
  // several ids with a comma.
  ASSERT_TRUE(Provider(without_text).Write(&out, true).has_value());
  EXPECT_EQ(out.str(), std::string(kHeader) + "libdual MIT, GPL-2.0-only\n");
}

TEST_F(SBOMProviderTest, LicenseTreeWalkTakesTheFirstLicenseFileOfEachDirectory) {
  constexpr char kBom[] = R"({"bomFormat": "CycloneDX", "components": [
      {"name": "mod/a"}, {"name": "mod/a/sub"}, {"name": "mod/b"}, {"name": "mod/b/AAA"},
      {"name": "mod/c"}, {"name": "mod/d"}]})";
  // Paths are in byte order, which decides what counts as first. In mod/a the license file
  // precedes sub, so the walk leaves the directory and sub gets nothing. In mod/b the directory
  // AAA sorts before LICENSE, so both are collected. In mod/c the name with two extensions is
  // passed over for licence.md, and in mod/d README wins over readme.txt.
  const EmbeddedFile files[] = {
      {"embedded/korvel_agent/licenses/mod/a/COPYING.txt", "a text"},
      {"embedded/korvel_agent/licenses/mod/a/sub/LICENSE", "skipped: after the license file"},
      {"embedded/korvel_agent/licenses/mod/b/AAA/LICENSE", "nested text"},
      {"embedded/korvel_agent/licenses/mod/b/LICENSE", "b text"},
      {"embedded/korvel_agent/licenses/mod/c/LICENSE.md.bak", "two extensions"},
      {"embedded/korvel_agent/licenses/mod/c/licence.md", "c text"},
      {"embedded/korvel_agent/licenses/mod/c/notes.txt", "not a license"},
      {"embedded/korvel_agent/licenses/mod/d/README", "d text"},
      {"embedded/korvel_agent/licenses/mod/d/readme.txt", "second license file"},
      {"embedded/korvel_agent/sbom.json", kBom},
  };
  Result<Bom> bom = Provider(files).Get();
  ASSERT_TRUE(bom.has_value()) << bom.error().Text();
  std::vector<std::string> texts;
  for (const Component& c : *bom->components) {
    // The dash marks a component that received no license. These components have no purl, so they
    // are matched by name, and they get a record even without evidence.
    texts.push_back(c.licenses ? (*c.licenses)[0].license->text->content : "-");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a text", "-", "b text", "nested text", "c text", "d text"}));
}

TEST_F(SBOMProviderTest, LicenseFileNames) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {{"LICENSE", true},      {"license.txt", true}, {"Licence.md", true},  {"COPYING", true},
                        {"NOTICE.rst", true},   {"README", true},      {"copyright", false},  {"LICENSE.", false},
                        {"LICENSE.a.b", false}, {"LICENSES", false},   {"my-LICENSE", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLicenseFileName(c.name), c.want);
  }
}

TEST_F(SBOMProviderTest, WriteShortIsHeaderAndSummary) {
  std::ostringstream out;
  ASSERT_TRUE(Provider(kFixtureFiles).Write(&out, true).has_value());
  // Only ids are listed, so the expression of libbar does not appear. A component without a
  // license still gets its line, with the space after the name.
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "zlib1g Zlib\n"
                           "libfoo MIT\n"
                           "libbar Apache-2.0\n"
                           "libnone \n");
}

TEST_F(SBOMProviderTest, WriteLongAddsDividersAndLicenseTexts) {
  std::ostringstream out;
  ASSERT_TRUE(Provider(kFixtureFiles).Write(&out, false).has_value());
  // After the summary each component gets a divider and its licenses. A license is headed by its
  // name if it has one, as with Apache License 2.0, and by its id otherwise. libfoo shows only the
  // heading because it has no text, and libnone ends at its divider.
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "zlib1g Zlib\n"
                           "libfoo MIT\n"
                           "libbar Apache-2.0\n"
                           "libnone \n" +
                           "\n" + Divider("zlib1g") + "\n" + "Zlib\nzlib license text\n" + "\n" + Divider("libfoo") +
                           "\n" + "MIT\n" + "\n" + Divider("libbar") + "\n" + "Apache License 2.0\nApache text\n" +
                           "\n" + Divider("libnone") + "\n");
}

TEST_F(SBOMProviderTest, SummaryIdsAreCyanOnATerminal) {
  // Replaces the value from SetUp; TearDown clears it again. The escape codes enclose the id
  // alone, leaving the name and the line end plain.
  OverrideColorForTesting(true);
  std::ostringstream out;
  ASSERT_TRUE(Provider(kFixtureFiles).Write(&out, true).has_value());
  EXPECT_NE(out.str().find("zlib1g \x1b[36mZlib\x1b[0m\n"), std::string::npos) << out.str();
}

TEST_F(SBOMProviderTest, DocumentsThatCannotBeWritten) {
  constexpr char kNoComponents[] = R"({"bomFormat": "CycloneDX", "specVersion": "1.6"})";
  const EmbeddedFile no_components[] = {{"embedded/korvel_agent/sbom.json", kNoComponents}};
  std::ostringstream out;
  // A document without a components key differs from one with an empty list and is refused before
  // anything is written, so the stream stays empty.
  Result<> result = Provider(no_components).Write(&out, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "given SBOM is nil");
  EXPECT_EQ(out.str(), "");

  Result<> empty_tree = Provider({}).Write(&out, false);
  ASSERT_FALSE(empty_tree.has_value());
  // A missing document has its own kind of error, which callers can tell from one that fails to
  // decode.
  EXPECT_TRUE(empty_tree.error().IsNotFound()) << empty_tree.error().Text();

  const EmbeddedFile malformed[] = {{"embedded/korvel_agent/sbom.json", "{\"components\": ["}};
  EXPECT_EQ(Provider(malformed).Get().error().Text(), "decode SBOM: malformed JSON");

  // The message gives the path to the offending value, including its index in the list.
  const EmbeddedFile wrong_type[] = {
      {"embedded/korvel_agent/sbom.json", R"({"bomFormat": "CycloneDX", "components": [{"name": 5}]})"}};
  EXPECT_EQ(Provider(wrong_type).Get().error().Text(), "decode SBOM: bom.components[0].name: expected a string");

  EXPECT_EQ(Provider(kFixtureFiles).Write(nullptr, true).error().Text(), "writer must not be nil");
  EXPECT_EQ(WriteBom(&out, nullptr, true).error().Text(), "given SBOM is nil");

  // A stream without a buffer starts in a failed state, so every write to it fails and Write has
  // to report that.
  std::ostream broken(nullptr);
  EXPECT_FALSE(Provider(kFixtureFiles).Write(&broken, false).has_value());
}

TEST_F(SBOMProviderTest, CommandWritesTheDividerFirst) {
  RegisterEmbeddedFiles(kFixtureFiles);
  std::ostringstream out;
  Result<> result = WriteSbomCommand(&out, true);
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and would
  // keep the fixture registered for later tests. No patterns are passed here, so the command
  // itself must exclude the project's own components.
  RegisterEmbeddedFiles({});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(out.str(), Divider("Korvel Software Bill of Materials") + kHeader +
                           "zlib1g Zlib\nlibfoo MIT\nlibbar Apache-2.0\nlibnone \n");
}

TEST(CycloneDXTest, EncodeDecodeRoundTrip) {
  Bom bom;
  Component c;
  c.type = "library";
  c.bom_ref = "pkg:deb/debian/zlib1g@1:1.2.13";
  c.name = "zlib1g";
  c.version = "1:1.2.13";
  c.purl = c.bom_ref;
  // A LicenseChoice holds either a license record or an expression. This one sets the record and
  // leaves the expression empty; the one for libodd below does the reverse.
  c.evidence = Evidence{std::vector<LicenseChoice>{LicenseChoice{License{"Zlib", "", {}}, ""}}};
  Component d;
  d.name = "libodd";
  d.evidence = Evidence{std::vector<LicenseChoice>{LicenseChoice{{}, "MIT OR GPL-2.0-only"}}};
  bom.components = std::vector<Component>{c, d};
  Result<Bom> decoded = DecodeBom(EncodeBom(bom));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  ASSERT_EQ(decoded->components->size(), 2u);
  const Component& got = (*decoded->components)[0];
  EXPECT_EQ(got.bom_ref, c.bom_ref);
  EXPECT_EQ(got.purl, c.purl);
  EXPECT_EQ(got.version, c.version);
  EXPECT_EQ((*got.evidence->licenses)[0].license->id, "Zlib");
  EXPECT_EQ((*(*decoded->components)[1].evidence->licenses)[0].expression, "MIT OR GPL-2.0-only");
  // The test never sets the version, so it comes from the defaults or the encoder.
  EXPECT_EQ(decoded->spec_version, "1.6");
}

}  // namespace
}  // namespace korvel::sbom
