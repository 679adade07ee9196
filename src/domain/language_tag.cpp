#include "domain/language_tag.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/uscript.h>

namespace korvel::domain {
namespace {

// Tags of the old registry that the BCP 47 grammar does not produce or that
// map to whole other tags; accepted as they are (compared case-insensitively).
constexpr std::array<std::string_view, 26> kGrandfathered = {
    "en-gb-oed",   "i-ami",  "i-bnn",  "i-default", "i-enochian", "i-hak",     "i-klingon",  "i-lux",     "i-mingo",
    "i-navajo",    "i-pwn",  "i-tao",  "i-tay",     "i-tsu",      "sgn-be-fr", "sgn-be-nl",  "sgn-ch-de", "art-lojban",
    "cel-gaulish", "no-bok", "no-nyn", "zh-guoyu",  "zh-hakka",   "zh-min",    "zh-min-nan", "zh-xiang"};

// Region subtags of the registry that ICU's ISO 3166 data does not list:
// the UN M.49 area codes and the exceptionally reserved or withdrawn codes.
constexpr std::array<std::string_view, 38> kExtraRegions = {
    "001", "002", "003", "005", "009", "011", "013", "014", "015", "017", "018", "019", "021",
    "029", "030", "034", "035", "039", "053", "054", "057", "061", "142", "143", "145", "150",
    "151", "154", "155", "202", "419", "AC",  "CP",  "DD",  "EU",  "EZ",  "TA",  "UN"};

// Variant subtags of the IANA language subtag registry, lower case and
// sorted. ICU keeps no list of variants, so this table is the registry's;
// a new registration needs a line here.
constexpr std::array<std::string_view, 118> kVariants = {
    "1606nict", "1694acad", "1901",     "1959acad", "1994",     "1996",     "abl1943",  "akhmimic", "akuapem",
    "alalc97",  "aluku",    "anpezo",   "ao1990",   "aranes",   "arevela",  "arevmda",  "arkaika",  "asante",
    "auvern",   "baku1926", "balanka",  "barla",    "basiceng", "bauddha",  "bciav",    "bcizbl",   "biscayan",
    "biske",    "blasl",    "bohoric",  "boont",    "bornholm", "cisaup",   "colb1945", "cornu",    "creiss",
    "dajnko",   "ekavsk",   "emodeng",  "fascia",   "fodom",    "fonipa",   "fonkirsh", "fonnapa",  "fonupa",
    "fonxsamp", "gallo",    "gascon",   "gherd",    "grclass",  "grital",   "grmistr",  "hepburn",  "heploc",
    "hognorsk", "hsistemo", "ijekavsk", "itihasa",  "ivanchov", "jauer",    "jyutping", "kkcor",    "kociewie",
    "kscor",    "laukika",  "lemosin",  "lengadoc", "lipaw",    "ltg1929",  "ltg2007",  "luna1918", "metelko",
    "monoton",  "ndyuka",   "nedis",    "newfound", "nicard",   "njiva",    "nulik",    "osojs",    "oxendict",
    "pahawh2",  "pahawh3",  "pahawh4",  "pamaka",   "peano",    "petr1708", "pinyin",   "polyton",  "provenc",
    "puter",    "rigik",    "rozaj",    "rumgr",    "scotland", "scouse",   "simple",   "solba",    "sotav",
    "spanglis", "surmiran", "sursilv",  "sutsilv",  "synnejyl", "tarask",   "tongyong", "tunumiit", "uccor",
    "ucrcor",   "ulster",   "unifon",   "vaidika",  "valencia", "vallader", "vecdruka", "vivaraup", "wadegile",
    "xsistemo"};

bool IsRegisteredVariant(std::string_view variant) {
  return std::binary_search(kVariants.begin(), kVariants.end(), variant);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

const std::unordered_set<std::string_view>& ISOLanguages() {
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string_view>();
    for (const char* const* p = uloc_getISOLanguages(); *p != nullptr; ++p) s->insert(*p);
    return s;
  }();
  return *set;
}

const std::unordered_set<std::string_view>& ISORegions() {
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string_view>(kExtraRegions.begin(), kExtraRegions.end());
    for (const char* const* p = uloc_getISOCountries(); *p != nullptr; ++p) s->insert(*p);
    return s;
  }();
  return *set;
}

bool InRange(std::string_view s, std::string_view lo, std::string_view hi) {
  return s.size() == lo.size() && s >= lo && s <= hi;
}

bool IsRegisteredLanguage(const std::string& lang) {
  if (ISOLanguages().contains(lang)) return true;
  if (InRange(lang, "qaa", "qtz")) return true;  // private use
  // Deprecated codes (iw, in, mo, ...) are absent from the list but known.
  return uloc_getISO3Language(lang.c_str())[0] != '\0';
}

bool IsRegisteredScript(const std::string& script) {
  if (InRange(script, "Qaaa", "Qabx")) return true;  // private use
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode codes[4];
  int32_t count = uscript_getCode(script.c_str(), codes, 4, &status);
  return U_SUCCESS(status) && count > 0;
}

bool IsRegisteredRegion(const std::string& region) {
  if (ISORegions().contains(region)) return true;
  if (region == "AA" || region == "ZZ" || InRange(region, "QM", "QZ") || InRange(region, "XA", "XZ")) {
    return true;  // private use
  }
  // Withdrawn codes (BU, YU, ...) are absent from the list but known.
  std::string locale_id = "und_" + region;
  return uloc_getISO3Country(locale_id.c_str())[0] != '\0';
}

Error Unknown(const std::string& subtag) { return Error("subtag \"" + subtag + "\" is well-formed but unknown"); }

constexpr std::size_t kMaxTagCoreLength = 1024;

// The tag up to its private-use part ("-x-..."), or all of it.
std::string_view TagCore(std::string_view tag) {
  if (tag.size() >= 2 && (tag[0] == 'x' || tag[0] == 'X') && tag[1] == '-') return {};
  for (std::size_t i = 0; i + 2 < tag.size(); ++i) {
    if (tag[i] == '-' && (tag[i + 1] == 'x' || tag[i + 1] == 'X') && tag[i + 2] == '-') return tag.substr(0, i);
  }
  return tag;
}

Result<> ParseTag(std::string_view tag) {
  // The grammar is ASCII letters, digits and hyphens only; refusing anything
  // else here keeps NUL bytes and other encodings away from ICU.
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return Fail("tag is not well-formed");
    }
  }
  for (std::string_view legacy : kGrandfathered) {
    if (EqualsIgnoreCase(tag, legacy)) return Ok();
  }
  // ICU compares each variant and extension with every earlier one, so its
  // time grows with the square of their number: one hostile tag of a
  // megabyte would hold a CPU for minutes. Real tags are a few dozen
  // characters; the part before the private use (which ICU takes in one
  // piece) is capped far above that.
  if (TagCore(tag).size() > kMaxTagCoreLength) return Fail("tag is not well-formed");
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return Fail("tag is not well-formed");
  std::string lang = locale.getLanguage();
  std::string script = locale.getScript();
  std::string region = locale.getCountry();
  if (!lang.empty() && !IsRegisteredLanguage(lang)) return std::unexpected(Unknown(lang));
  if (!script.empty() && !IsRegisteredScript(script)) return std::unexpected(Unknown(script));
  if (!region.empty() && !IsRegisteredRegion(region)) return std::unexpected(Unknown(region));
  // ICU gives the variants upper-cased and joined by "_".
  std::string variants = locale.getVariant();
  for (char& c : variants) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t start = 0; start < variants.size();) {
    std::size_t end = variants.find('_', start);
    if (end == std::string::npos) end = variants.size();
    const std::string variant = variants.substr(start, end - start);
    if (!variant.empty() && !IsRegisteredVariant(variant)) return std::unexpected(Unknown(variant));
    start = end + 1;
  }
  return Ok();
}

}  // namespace

Result<> IsValidLanguageTag(std::string_view tag) {
  if (tag.empty()) return Fail("empty language tag");
  auto parsed = ParseTag(tag);
  if (!parsed) return FailWrap(parsed.error(), "invalid language tag");
  return Ok();
}

}  // namespace korvel::domain
