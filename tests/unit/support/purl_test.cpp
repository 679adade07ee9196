/*
 * Parses package URLs and pins both outcomes: the fields and canonical text of accepted input, and
 * the exact message for refused input. Accepted input makes a round trip: it is parsed, written
 * with ToString and parsed again, and the second value must equal the first. The canonical text
 * may differ from the input, so each row states both.
 */
#include "support/purl.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel::sbom {
namespace {

TEST(PackageURLTest, ParsesValidForms) {
  struct Case {
    const char* name;
    const char* input;
    // The braces list type, namespace, name, version, qualifiers and subpath; an empty string
    // stands for a part that is absent.
    PackageURL want;
    const char* canonical;
  };
  // A literal "+" in a version is kept as a plus when read and written as %2B, while the ":" of an
  // epoch stays as it is. Qualifiers are written in key order, so arch comes before distro. In a
  // subpath "." and ".." are dropped, not resolved: "api/../annotations" keeps "api".
  const Case cases[] = {
      {"debian",
       "pkg:deb/debian/libc6@2.36-9+deb12u10",
       {"deb", "debian", "libc6", "2.36-9+deb12u10", {}, ""},
       "pkg:deb/debian/libc6@2.36-9%2Bdeb12u10"},
      {"debian_epoch_and_qualifiers",
       "pkg:deb/debian/libicu72@1:72.1-3?distro=bookworm&arch=amd64",
       {"deb", "debian", "libicu72", "1:72.1-3", {{"arch", "amd64"}, {"distro", "bookworm"}}, ""},
       "pkg:deb/debian/libicu72@1:72.1-3?arch=amd64&distro=bookworm"},
      {"go_module_namespace",
       "pkg:golang/github.com/spf13/cobra@v1.8.0",
       {"golang", "github.com/spf13", "cobra", "v1.8.0", {}, ""},
       "pkg:golang/github.com/spf13/cobra@v1.8.0"},
      {"npm_scope_encoded",
       "pkg:npm/%40angular/animation@12.3.1",
       {"npm", "@angular", "animation", "12.3.1", {}, ""},
       "pkg:npm/%40angular/animation@12.3.1"},
      {"no_namespace_no_version", "pkg:generic/openssl", {"generic", "", "openssl", "", {}, ""}, "pkg:generic/openssl"},
      {"subpath_cleaned",
       "pkg:golang/google.golang.org/genproto#/googleapis/./api/../annotations/",
       {"golang", "google.golang.org", "genproto", "", {}, "googleapis/api/annotations"},
       "pkg:golang/google.golang.org/genproto#googleapis/api/annotations"},
      {"type_and_scheme_case_and_slashes",
       "PKG://Maven/org.apache.commons/io@1.3.4",
       {"maven", "org.apache.commons", "io", "1.3.4", {}, ""},
       "pkg:maven/org.apache.commons/io@1.3.4"},
      {"deb_names_lower_case",
       "pkg:deb/Debian/LibFoo@1.0",
       {"deb", "debian", "libfoo", "1.0", {}, ""},
       "pkg:deb/debian/libfoo@1.0"},
      {"pypi_name_normalised",
       "pkg:pypi/Django_Rest@1.0",
       {"pypi", "", "django-rest", "1.0", {}, ""},
       "pkg:pypi/django-rest@1.0"},
      {"encoded_name_and_empty_qualifier_dropped",
       "pkg:generic/a%20b%2Fc@1.0?empty=&key=x%26y",
       {"generic", "", "a b/c", "1.0", {{"key", "x&y"}}, ""},
       "pkg:generic/a%20b%2Fc@1.0?key=x%26y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PackageURL> got = ParsePackageURL(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->ToString(), c.canonical);
    Result<PackageURL> again = ParsePackageURL(got->ToString());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, *got);
  }
}

TEST(PackageURLTest, RejectsInvalidForms) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  // "pkg:/libc6" is reported as lacking a name, not a type, because the slash after the scheme
  // does not count and one lone part remains, as in "pkg:deb". Qualifier keys are lowered before
  // they are compared, so "a" and "A" clash and the message says "a". A bad escape is quoted with
  // up to two characters after the percent sign, fewer where the text ends: "%zz", "%4", "%".
  const Case cases[] = {
      {"empty", "", "purl is missing the required \"pkg\" scheme component"},
      {"wrong_scheme", "http:deb/debian/libc6", "purl is missing the required \"pkg\" scheme component"},
      {"no_type", "pkg:/libc6", "purl is missing the required name component"},
      {"no_name", "pkg:deb", "purl is missing the required name component"},
      {"empty_name", "pkg:deb/debian/@1.0", "purl is missing the required name component"},
      {"type_starts_with_digit", "pkg:9deb/x", "purl type \"9deb\" is not valid"},
      {"type_bad_char", "pkg:de_b/x", "purl type \"de_b\" is not valid"},
      {"qualifier_without_value_sign", "pkg:deb/x?arch", "purl qualifier \"arch\" is not of the form key=value"},
      {"qualifier_bad_key", "pkg:deb/x?1arch=amd64", "purl qualifier key \"1arch\" is not valid"},
      {"qualifier_duplicated", "pkg:deb/x?a=1&A=2", "purl qualifier key \"a\" is duplicated"},
      {"bad_hex_in_name", "pkg:deb/debian/lib%zzc6", "purl name: invalid percent-encoding \"%zz\""},
      {"truncated_escape_in_version", "pkg:deb/debian/libc6@1.0%4", "purl version: invalid percent-encoding \"%4\""},
      {"lone_percent_in_namespace", "pkg:deb/deb%ian/libc6", "purl namespace: invalid percent-encoding \"%ia\""},
      {"bad_escape_in_qualifier", "pkg:deb/x?arch=%G1", "purl qualifier arch: invalid percent-encoding \"%G1\""},
      {"bad_escape_in_subpath", "pkg:deb/x#a/%", "purl subpath: invalid percent-encoding \"%\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PackageURL> got = ParsePackageURL(c.input);
    // If the parser wrongly accepts a row, the message shows what it made of the input. The ASSERT
    // also keeps the next line from asking a successful result for its error.
    ASSERT_FALSE(got.has_value()) << got->ToString();
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace korvel::sbom
