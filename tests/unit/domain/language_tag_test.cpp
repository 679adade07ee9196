/*
 * Runs IsValidLanguageTag over a table of tags and compares the exact error text. A tag is
 * accepted, empty, not well-formed, or well-formed with an unknown subtag, which the message then
 * names. Two helpers build very long tags to show that length alone does not decide: a long
 * private-use part passes, a great number of variants does not.
 */
#include "domain/language_tag.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel::domain {
namespace {

// Gives 80,004 characters: 4 for en-x and 4 for each of the 20,000 rounds. Subtags after the x are
// private use, where repeats are allowed, unlike repeated variants.
std::string LongPrivateUse() {
  std::string tag = "en-x";
  for (int i = 0; i < 20000; ++i) tag += "-abc";
  return tag;
}

// Distinct variants ("v0000", "w0000", ...): each one is well-formed.
std::string ManyVariants(int count) {
  std::string tag = "en";
  for (int i = 0; i < count; ++i) {
    tag += '-';
    // The letter moves on after every 10,000 entries: 0 to 9999 get v, 10000 to 19999 get w. It
    // reaches z in the fifth block, so count must not exceed 50,000.
    tag += static_cast<char>('v' + i / 10000);
    // Adding 10000 and cutting the first digit pads with zeros: 7 becomes 10007, then 0007, and
    // the subtag is v0007. The five characters matter, as a variant that begins with a letter
    // needs at least that many.
    tag += std::to_string(10000 + i % 10000).substr(1);
  }
  return tag;
}

TEST(LanguageTagTest, Tags) {
  struct Case {
    const char* label;
    // A std::string and not a C string, so that the case with the NUL byte keeps its third
    // character.
    std::string tag;
    const char* error;  // nullptr: valid
  };
  // Known does not mean current: the deprecated iw and the withdrawn BU pass, as do private-use
  // codes such as qaa and QM. A subtag holds at most eight characters, so abcdefghi with nine
  // fails by its form, as does the huge tag, a single run of 10,485,760 letters. The variants
  // followed by a private-use part show that the cap still applies when more subtags come after
  // them.
  const Case cases[] = {
      {"language", "en", nullptr},
      {"language and region", "de-DE", nullptr},
      {"any case", "EN-us", nullptr},
      {"script", "sr-Latn-RS", nullptr},
      {"traditional Chinese", "zh-Hant-TW", nullptr},
      {"UN M.49 area", "es-419", nullptr},
      {"extension", "en-US-u-ca-gregory", nullptr},
      {"private use only", "x-private", nullptr},
      {"private-use language", "qaa", nullptr},
      {"private-use region", "en-QM", nullptr},
      {"undetermined", "und", nullptr},
      {"deprecated language", "iw", nullptr},
      {"withdrawn region", "en-BU", nullptr},
      {"three-letter alias", "eng", nullptr},
      {"extended language", "zh-yue-HK", nullptr},
      {"legacy irregular", "i-klingon", nullptr},
      {"legacy irregular with region", "en-GB-oed", nullptr},
      {"legacy regular", "zh-min-nan", nullptr},
      {"legacy sign language", "sgn-BE-FR", nullptr},
      {"legacy any case", "ART-LOJBAN", nullptr},
      {"registered variant", "de-1901", nullptr},
      {"two registered variants", "sl-rozaj-biske", nullptr},
      {"variant after a region", "en-US-fonipa", nullptr},
      {"variant in any case", "ca-VALENCIA", nullptr},
      {"unregistered variant", "en-abcde", "invalid language tag: subtag \"abcde\" is well-formed but unknown"},
      {"unregistered variant after a registered one", "sl-rozaj-zzzzz",
       "invalid language tag: subtag \"zzzzz\" is well-formed but unknown"},
      {"empty", "", "empty language tag"},
      {"character outside the syntax", "en-$", "invalid language tag: tag is not well-formed"},
      {"underscore", "en_US", "invalid language tag: tag is not well-formed"},
      {"empty subtag", "en--US", "invalid language tag: tag is not well-formed"},
      {"trailing hyphen", "de-", "invalid language tag: tag is not well-formed"},
      {"subtag too long", "en-abcdefghi", "invalid language tag: tag is not well-formed"},
      {"repeated variant", "en-1994-1994", "invalid language tag: tag is not well-formed"},
      {"repeated extension", "en-a-bbb-a-ccc", "invalid language tag: tag is not well-formed"},
      {"empty extension", "en-u", "invalid language tag: tag is not well-formed"},
      {"NUL byte", std::string("en\0", 3), "invalid language tag: tag is not well-formed"},
      {"non-ASCII", "d\u00E9", "invalid language tag: tag is not well-formed"},
      {"unregistered language", "xq", "invalid language tag: subtag \"xq\" is well-formed but unknown"},
      {"unregistered script", "en-Abcd", "invalid language tag: subtag \"Abcd\" is well-formed but unknown"},
      {"unregistered region", "en-AB", "invalid language tag: subtag \"AB\" is well-formed but unknown"},
      {"huge tag", std::string(10 << 20, 'a'), "invalid language tag: tag is not well-formed"},
      {"long private use", LongPrivateUse(), nullptr},
      // Refused before ICU, which would take minutes over it.
      {"twenty thousand variants", ManyVariants(20000), "invalid language tag: tag is not well-formed"},
      {"variants beyond the cap, private use after", ManyVariants(200) + "-x-abc",
       "invalid language tag: tag is not well-formed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = IsValidLanguageTag(c.tag);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // Fatal, because the next line reads an error that an accepted tag would not have.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvel::domain
