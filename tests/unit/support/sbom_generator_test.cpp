#include "support/sbomgen/sbom_generator.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/purl.h"

namespace korvel::sbomgen {
namespace {

TEST(SbomGeneratorTest, ParsesLddOutput) {
  // Covers three line shapes: the vdso, which the kernel supplies and which has no file to report;
  // names resolved with an arrow, where the right side is taken; and the loader itself, a bare
  // path without an arrow. The load address is dropped in each case.
  constexpr char kOutput[] =
      "\tlinux-vdso.so.1 (0x00007ffd5a3f2000)\n"
      "\tlibcurl.so.4 => /lib/x86_64-linux-gnu/libcurl.so.4 (0x00007f0c1a1e1000)\n"
      "\tlibstdc++.so.6 => /lib/x86_64-linux-gnu/libstdc++.so.6 (0x00007f0c19e00000)\n"
      "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0c1a2f5000)\n";
  Result<std::vector<std::string>> paths = ParseLddOutput(kOutput);
  ASSERT_TRUE(paths.has_value()) << paths.error().Text();
  EXPECT_EQ(*paths, (std::vector<std::string>{"/lib/x86_64-linux-gnu/libcurl.so.4",
                                              "/lib/x86_64-linux-gnu/libstdc++.so.6", "/lib64/ld-linux-x86-64.so.2"}));

  // ldd prints this for a static executable. It counts as success with no libraries, not as a
  // failure.
  EXPECT_TRUE(ParseLddOutput("\tnot a dynamic executable\n")->empty());
  // One unresolved library fails the whole parse, so a component cannot silently drop out of the
  // result.
  Result<std::vector<std::string>> missing = ParseLddOutput("\tlibgone.so.1 => not found\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "library libgone.so.1 is not found by the dynamic loader");
}

// The names a program hands to dlopen are whole C strings of its data; text
// that merely mentions a library is not one.
TEST(SbomGeneratorTest, FindsLibraryNamesAmongStrings) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, where a plain C string would stop at the first. Control
  // bytes also end a string, so libsecret-1.so.0 is found behind \x01. Rejected are a trailing
  // space, an empty stem (lib.so.1), an empty version part (libx.so. and libx.so.1.) and
  // libtail.so.2, which no NUL ends. The second libcurl.so.4 is dropped, and the order is that of
  // first appearance.
  const std::string data =
      "\x7f\x01libsecret-1.so.0\0load {}: {}\0libcurl.so.4\0libz.so\0libstdc++.so.6.0.30\0"
      "cannot load libfoo.so.1\0libbar.so.1 \0lib.so.1\0libx.so.\0libx.so.1.\0libcurl.so.4\0libtail.so.2"s;
  EXPECT_EQ(LibraryNamesIn(data),
            (std::vector<std::string>{"libsecret-1.so.0", "libcurl.so.4", "libz.so", "libstdc++.so.6.0.30"}));
  EXPECT_TRUE(LibraryNamesIn("").empty());
}

// This test program opens nothing at run time, but the names it holds in
// its data are found: the literal below is one.
TEST(SbomGeneratorTest, RunTimeLibraryNamesComeFromTheExecutablesData) {
  // Serves both halves of the test, so it must match no installed library: it is found as a
  // string, then fails to resolve.
  static const char* const kOpened = "libkorvel-sbomgen-test.so.7";
  auto names = RunTimeLibraryNames("/proc/self/exe");
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), kOpened), names->end());

  auto missing = ResolveLibrary(kOpened);
  ASSERT_FALSE(missing.has_value());
  // rfind at position 0 is a prefix test. The detail after the colon is not compared, as it may
  // differ between systems.
  EXPECT_EQ(missing.error().Text().rfind("library libkorvel-sbomgen-test.so.7 is not found by the dynamic loader: ", 0),
            0u)
      << missing.error().Text();
  auto found = ResolveLibrary("libc.so.6");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // The directory depends on the distribution and architecture, so only an absolute path that
  // contains the name is required.
  EXPECT_EQ(found->front(), '/');
  EXPECT_NE(found->find("libc.so.6"), std::string::npos) << *found;
}

TEST(SbomGeneratorTest, ParsesDpkgSearchOutput) {
  // The colon in libc6:amd64 belongs to the package name and does not end it. Diversion lines name
  // no owner of the file and are skipped, and a file owned by several packages is credited to the
  // first one listed.
  constexpr char kOutput[] =
      "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6\n"
      "diversion by dash from: /bin/sh\n"
      "libfoo1:amd64, libfoo1:i386: /usr/lib/libfoo.so.1\n"
      "zlib1g:amd64: /usr/lib/x86_64-linux-gnu/libz.so.1\n";
  std::map<std::string, std::string> owners = ParseDpkgSearchOutput(kOutput);
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{"/lib/x86_64-linux-gnu/libc.so.6", "libc6:amd64"},
                                                        {"/usr/lib/libfoo.so.1", "libfoo1:amd64"},
                                                        {"/usr/lib/x86_64-linux-gnu/libz.so.1", "zlib1g:amd64"}}));
  // Drops the architecture suffix; a name without one passes through unchanged.
  EXPECT_EQ(PackageName("libc6:amd64"), "libc6");
  EXPECT_EQ(PackageName("zlib1g"), "zlib1g");
}

TEST(SbomGeneratorTest, CandidatePathsCoverTheMergedUsr) {
  // With a merged /usr, /lib and /usr/lib are the same directory, but dpkg knows a file only by
  // the path its package shipped. Both spellings are therefore offered, the given one first. Paths
  // that do not exist keep the host's own links out of the result.
  std::vector<std::string> candidates = DpkgCandidatePaths("/nonexistent/lib/libx.so.1");
  EXPECT_EQ(candidates, (std::vector<std::string>{"/nonexistent/lib/libx.so.1", "/usr/nonexistent/lib/libx.so.1"}));
  candidates = DpkgCandidatePaths("/usr/lib/nonexistent.so");
  EXPECT_EQ(candidates, (std::vector<std::string>{"/usr/lib/nonexistent.so", "/lib/nonexistent.so"}));
}

TEST(SbomGeneratorTest, DebianLicenseNamesToSpdx) {
  struct Case {
    const char* name;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"GPL-2", "GPL-2.0-only"},
      {"GPL-2+", "GPL-2.0-or-later"},
      {"LGPL-2.1+", "LGPL-2.1-or-later"},
      {"lgpl-3", "LGPL-3.0-only"},
      {"AGPL-3+", "AGPL-3.0-or-later"},
      {"GFDL-1.2", "GFDL-1.2-only"},
      {"GPL-2.0+", "GPL-2.0-or-later"},
      {"Expat", "MIT"},
      {"BSD-3-clause", "BSD-3-Clause"},
      {"Zlib", "Zlib"},
      {"curl", "curl"},
      {"OpenLDAP-2.8", "OLDAP-2.8"},
      {"Apache-2.0", "Apache-2.0"},
      {"GPL", ""},
      {"GPL-x", ""},
      {"public-domain", ""},
      {"Janik-permissive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpdxIdForDebianName(c.name).value_or(""), c.want);
  }
}

TEST(SbomGeneratorTest, LicenseEvidenceFromCopyrightFiles) {
  struct Case {
    const char* name;
    const char* copyright;
    // In each row that expects a license, exactly one of id, license_name and expression is set: a
    // known single license, text kept verbatim, or a translated combination.
    const char* id;            // license record id
    const char* license_name;  // license record name
    const char* expression;
    bool none = false;
  };
  const Case cases[] = {
      {"files_star",
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: zlib\n\n"
       "Files: debian/*\nCopyright: someone\nLicense: GPL-2+\n\n"
       "Files: *\nCopyright: Jean-loup Gailly\nLicense: Zlib\n text of the license\n .\n more\n",
       "Zlib", "", ""},
      {"header_license",
       "Format: http://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "License: Expat\n\nFiles: src/*\nLicense: GPL-3\n",
       "MIT", "", ""},
      {"first_files_paragraph",
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
       "Files: lib/*\nLicense: ISC\n\nFiles: doc/*\nLicense: GFDL-1.3\n",
       "ISC", "", ""},
      {"disjunction", "Format: x\n\nFiles: *\nLicense: GPL-2+ or LGPL-3+\n", "", "",
       "GPL-2.0-or-later OR LGPL-3.0-or-later"},
      {"with_exception", "Format: x\n\nFiles: *\nLicense: GPL-3+ with GCC-exception\n", "", "",
       "GPL-3.0-or-later WITH GCC-exception-3.1"},
      {"unknown_name_kept", "Format: x\n\nFiles: *\nLicense: Expat with embedded exception\n", "",
       "Expat with embedded exception", ""},
      {"comma_kept", "Format: x\n\nFiles: *\nLicense: GPL-2+ or Artistic, and BSD-3-clause\n", "",
       "GPL-2+ or Artistic, and BSD-3-clause", ""},
      {"dangling_operator", "Format: x\n\nFiles: *\nLicense: MIT or\n", "", "MIT or", ""},
      {"comment_lines_skipped", "Format: x\n# a comment\n\nFiles: *\n# another\nLicense: ISC\n", "ISC", "", ""},
      {"free_form",
       "This is the Debian prepackaged version of the GNU C Library.\n"
       "License: LGPL-2.1\n",
       "", "", "", true},
      {"machine_readable_without_license", "Format: x\n\nFiles: *\nCopyright: nobody\n", "", "", "", true},
      {"empty", "", "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sbom::LicenseChoice> got = LicenseFromCopyright(c.copyright);
    if (c.none) {
      EXPECT_FALSE(got.has_value());
      // The checks below dereference the result, which is empty for these rows.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->expression, c.expression);
    if (std::string(c.expression).empty()) {
      ASSERT_TRUE(got->license.has_value());
      EXPECT_EQ(got->license->id, c.id);
      EXPECT_EQ(got->license->name, c.license_name);
    }
  }
}

TEST(SbomGeneratorTest, ComponentsAndEmbeddedTree) {
  std::vector<Package> packages = {
      {"zlib1g:amd64", "zlib1g", "1:1.2.13.dfsg-1", "Format: x\n\nFiles: *\nLicense: Zlib\n"},
      {"libnodoc1:amd64", "libnodoc1", "2.0+really1.9", std::nullopt},
  };
  sbom::Component zlib = ComponentFor(packages[0]);
  EXPECT_EQ(zlib.name, "zlib1g");
  EXPECT_EQ(zlib.version, "1:1.2.13.dfsg-1");
  // The purl takes the name without its architecture and keeps the colon of the Debian epoch as it
  // is.
  EXPECT_EQ(zlib.purl, "pkg:deb/debian/zlib1g@1:1.2.13.dfsg-1");
  EXPECT_EQ(zlib.bom_ref, zlib.purl);
  ASSERT_TRUE(zlib.evidence && zlib.evidence->licenses);
  EXPECT_EQ((*zlib.evidence->licenses)[0].license->id, "Zlib");

  sbom::Component nodoc = ComponentFor(packages[1]);
  // Compared after parsing, so the test does not fix how the plus sign is written inside the purl,
  // only that it comes back intact.
  EXPECT_EQ(sbom::ParsePackageURL(nodoc.purl)->version, "2.0+really1.9");
  EXPECT_FALSE(nodoc.evidence.has_value());

  std::vector<GeneratedFile> files = EmbeddedFilesFor(packages);
  // One license text plus the document; libnodoc1 adds no file of its own.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "embedded/korvel_agent/licenses/debian/zlib1g/LICENSE");
  EXPECT_EQ(files[0].content, *packages[0].copyright);
  EXPECT_EQ(files[1].path, "embedded/korvel_agent/sbom.json");
  Result<sbom::Bom> bom = sbom::DecodeBom(files[1].content);
  ASSERT_TRUE(bom.has_value()) << bom.error().Text();
  ASSERT_EQ(bom->components->size(), 2u);
  EXPECT_EQ((*bom->components)[1].name, "libnodoc1");
  EXPECT_EQ(bom->spec_version, "1.6");
}

TEST(SbomGeneratorTest, CppStringLiteralEscapesEverything) {
  EXPECT_EQ(CppStringLiteral(""), "\"\"");
  EXPECT_EQ(CppStringLiteral("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  // Each newline closes the literal and opens another on an indented line, which the compiler
  // joins again. A newline at the very end opens no empty piece.
  EXPECT_EQ(CppStringLiteral("one\ntwo\n"), "\"one\\n\"\n    \"two\\n\"");
  // Octal escapes always have three digits, so a following digit stays apart.
  EXPECT_EQ(CppStringLiteral("\xc3\xa9"
                             "1"),
            "\"\\303\\2511\"");
  // The explicit length of 2 is needed, as a view built from the pointer alone would end at the
  // NUL.
  EXPECT_EQ(CppStringLiteral(std::string_view("\0"
                                              "7",
                                              2)),
            "\"\\0007\"");
  EXPECT_EQ(CppStringLiteral("?\?="), "\"\\?\\?=\"");
}

TEST(SbomGeneratorTest, BuildConstantsSource) {
  EXPECT_EQ(BasicUtcTime(0), "19700101T000000Z");
  // The start of 2026 is 1767225600; the remaining 30108153 seconds are 348 days, which gives 15
  // December, and 40953 seconds, which is 11:22:33.
  EXPECT_EQ(BasicUtcTime(1797333753), "20261215T112233Z");

  RevisionState state = ParseRevisionState("release=v1.0.0\ncommit=abc\ndirty=dirty\ncheckout=yes\n");
  EXPECT_EQ(state.release, "v1.0.0");
  EXPECT_EQ(state.commit, "abc");
  EXPECT_EQ(state.dirty, "dirty");
  EXPECT_TRUE(state.checkout);
  std::string source = BuildConstantsSource(state, "20261215T112233Z");
  // Searching for all four lines at once pins their order, commas and indentation as well as the
  // values.
  EXPECT_NE(source.find("\"v1.0.0\",\n        \"abc\",\n        \"dirty\",\n        \"20261215T112233Z\""),
            std::string::npos)
      << source;

  // Outside a checkout nothing is recorded, the time included.
  std::string outside =
      BuildConstantsSource(ParseRevisionState("release=\ncommit=\ndirty=\ncheckout=\n"), "20261215T112233Z");
  // The year stands for the whole time passed in, so the generated source must not contain 2026
  // for any other reason.
  EXPECT_EQ(outside.find("2026"), std::string::npos) << outside;
}

}  // namespace
}  // namespace korvel::sbomgen
