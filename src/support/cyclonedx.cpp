/*
 * Turns JSON text into a Bom and back. Decoding parses the whole text into a json tree, then walks
 * it from the document through the components down to their license choices, copying strings into
 * the records as it goes. The first failed check ends the walk, and member type errors name the
 * path built up on the way down. Encoding mirrors that walk with the ordered json type, whose
 * members come out in the order they are assigned. Nothing is kept between calls, and members
 * without a field in the records are lost in a round trip.
 */
#include "support/cyclonedx.h"

#include <nlohmann/json.hpp>

#include "core/quote.h"

namespace korvel::sbom {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reads members with their path in the document, so that an error tells
// where the document is wrong.
class Reader {
 public:
  // An absent member and an explicit null both give an empty string, so callers cannot tell them
  // from "". Another type fails with the joined path, for example "bom.components[2].name:
  // expected a string" for path "bom.components[2]" and key "name".
  static Result<std::string> String(const Json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Failf("{}.{}: expected a string", path, key);
    return it->get<std::string>();
  }

  // The pointer refers into the parsed document and is valid only while that lives. A null pointer
  // is a success that means absent or null, so callers test it before use.
  static Result<const Json*> Object(const Json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    if (!it->is_object()) return Failf("{}.{}: expected an object", path, key);
    return &*it;
  }

  static Result<const Json*> Array(const Json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    if (!it->is_array()) return Failf("{}.{}: expected an array", path, key);
    return &*it;
  }
};

// Stores the value of a Result or returns its error from the enclosing function, which must itself
// return a Result. The do/while wrapper makes each use a single statement. The expression is
// evaluated once, so passing a call is fine.
#define KORVEL_ASSIGN(target, expr)                           \
  do {                                                        \
    auto korvel_result_ = (expr);                             \
    if (!korvel_result_) return Fail(korvel_result_.error()); \
    target = std::move(*korvel_result_);                      \
  } while (false)

// Both id and name are kept when the document has both; the choice between them is made on
// encoding. The text stays nullopt unless the member is an object, so an empty object still yields
// an AttachedText with empty fields.
Result<License> DecodeLicense(const Json& j, const std::string& path) {
  License license;
  KORVEL_ASSIGN(license.id, Reader::String(j, "id", path));
  KORVEL_ASSIGN(license.name, Reader::String(j, "name", path));
  const Json* text = nullptr;
  KORVEL_ASSIGN(text, Reader::Object(j, "text", path));
  if (text != nullptr) {
    AttachedText attached;
    std::string text_path = path + ".text";
    KORVEL_ASSIGN(attached.content_type, Reader::String(*text, "contentType", text_path));
    KORVEL_ASSIGN(attached.encoding, Reader::String(*text, "encoding", text_path));
    KORVEL_ASSIGN(attached.content, Reader::String(*text, "content", text_path));
    license.text = std::move(attached);
  }
  return license;
}

// Keeps absent and empty apart: without the member the result is nullopt, while "[]" gives an
// engaged, empty vector. The encoder relies on this to leave the member out in the first case and
// write an empty array in the second.
Result<std::optional<std::vector<LicenseChoice>>> DecodeChoices(const Json& j, const char* key,
                                                                const std::string& path) {
  const Json* array = nullptr;
  KORVEL_ASSIGN(array, Reader::Array(j, key, path));
  if (array == nullptr) return std::optional<std::vector<LicenseChoice>>();
  std::vector<LicenseChoice> choices;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const Json& item = (*array)[i];
    std::string item_path = fmt::format("{}.{}[{}]", path, key, i);
    // Looking up a member in a non-object simply finds nothing, so without this check an item such
    // as 5 would pass as an empty choice.
    if (!item.is_object()) return Failf("{}: expected an object", item_path);
    LicenseChoice choice;
    const Json* license = nullptr;
    KORVEL_ASSIGN(license, Reader::Object(item, "license", item_path));
    if (license != nullptr) {
      KORVEL_ASSIGN(choice.license, DecodeLicense(*license, item_path + ".license"));
    }
    KORVEL_ASSIGN(choice.expression, Reader::String(item, "expression", item_path));
    choices.push_back(std::move(choice));
  }
  return std::optional<std::vector<LicenseChoice>>(std::move(choices));
}

Result<Component> DecodeComponent(const Json& j, const std::string& path) {
  // Elements of the components array arrive here unchecked, so the type test has to come before
  // the lookups, which would treat a number or string as an object without members.
  if (!j.is_object()) return Failf("{}: expected an object", path);
  Component c;
  KORVEL_ASSIGN(c.type, Reader::String(j, "type", path));
  KORVEL_ASSIGN(c.bom_ref, Reader::String(j, "bom-ref", path));
  KORVEL_ASSIGN(c.name, Reader::String(j, "name", path));
  KORVEL_ASSIGN(c.version, Reader::String(j, "version", path));
  KORVEL_ASSIGN(c.purl, Reader::String(j, "purl", path));
  KORVEL_ASSIGN(c.licenses, DecodeChoices(j, "licenses", path));
  const Json* evidence = nullptr;
  KORVEL_ASSIGN(evidence, Reader::Object(j, "evidence", path));
  if (evidence != nullptr) {
    Evidence e;
    KORVEL_ASSIGN(e.licenses, DecodeChoices(*evidence, "licenses", path + ".evidence"));
    c.evidence = std::move(e);
  }
  return c;
}

// Writes one form per item: a license record wins, and an expression beside it is not written.
// Within a record the id wins over the name, so a License with id "MIT" and some name yields only
// the id. An item without a license gets its expression even when that is empty.
OrderedJson EncodeChoices(const std::vector<LicenseChoice>& choices) {
  OrderedJson array = OrderedJson::array();
  for (const LicenseChoice& choice : choices) {
    OrderedJson item = OrderedJson::object();
    if (choice.license) {
      OrderedJson license = OrderedJson::object();
      if (!choice.license->id.empty()) {
        license["id"] = choice.license->id;
      } else {
        license["name"] = choice.license->name;
      }
      if (choice.license->text) {
        OrderedJson text = OrderedJson::object();
        // The content type and content are written even when empty; only the encoding is optional.
        text["contentType"] = choice.license->text->content_type;
        if (!choice.license->text->encoding.empty()) text["encoding"] = choice.license->text->encoding;
        text["content"] = choice.license->text->content;
        license["text"] = std::move(text);
      }
      item["license"] = std::move(license);
    } else {
      item["expression"] = choice.expression;
    }
    array.push_back(std::move(item));
  }
  return array;
}

// The statement order here is the member order of the output. Type and name are written for every
// component, with "library" standing in for an empty type; the other strings are left out when
// empty. Evidence without licenses becomes an empty object, which decodes to the same state.
OrderedJson EncodeComponent(const Component& c) {
  OrderedJson j = OrderedJson::object();
  j["type"] = c.type.empty() ? "library" : c.type;
  if (!c.bom_ref.empty()) j["bom-ref"] = c.bom_ref;
  j["name"] = c.name;
  if (!c.version.empty()) j["version"] = c.version;
  if (c.licenses) j["licenses"] = EncodeChoices(*c.licenses);
  if (!c.purl.empty()) j["purl"] = c.purl;
  if (c.evidence) {
    OrderedJson evidence = OrderedJson::object();
    if (c.evidence->licenses) evidence["licenses"] = EncodeChoices(*c.evidence->licenses);
    j["evidence"] = std::move(evidence);
  }
  return j;
}

// The json tree is a local variable and the pointers taken below refer into it. That works because
// the Bom receives copies, so nothing in the result depends on the tree after the return.
Result<Bom> DecodeDocument(std::string_view json) {
  // Only the json library throws here (on malformed UTF-8 in strings, for
  // example); it stays inside this function.
  try {
    Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
    // before the tree is used.
    if (document.is_discarded()) return Fail("malformed JSON");
    if (!document.is_object()) return Fail("expected a JSON object");
    std::string format;
    KORVEL_ASSIGN(format, Reader::String(document, "bomFormat", "bom"));
    if (format != "CycloneDX") return Failf("bomFormat {} is not CycloneDX", QuoteForMessage(format));
    Bom bom;
    KORVEL_ASSIGN(bom.spec_version, Reader::String(document, "specVersion", "bom"));
    // Unlike the string members, a version that is missing or not an integer is no error: the
    // default of 1 stays.
    if (auto it = document.find("version"); it != document.end() && it->is_number_integer()) {
      bom.version = it->get<int>();
    }
    const Json* metadata = nullptr;
    KORVEL_ASSIGN(metadata, Reader::Object(document, "metadata", "bom"));
    if (metadata != nullptr) {
      const Json* component = nullptr;
      KORVEL_ASSIGN(component, Reader::Object(*metadata, "component", "bom.metadata"));
      if (component != nullptr) {
        KORVEL_ASSIGN(bom.metadata_component, DecodeComponent(*component, "bom.metadata.component"));
      }
    }
    const Json* components = nullptr;
    KORVEL_ASSIGN(components, Reader::Array(document, "components", "bom"));
    // An empty array still sets bom.components, so it is written back as an empty array and not
    // dropped.
    if (components != nullptr) {
      std::vector<Component> list;
      list.reserve(components->size());
      for (std::size_t i = 0; i < components->size(); ++i) {
        Component c;
        KORVEL_ASSIGN(c, DecodeComponent((*components)[i], fmt::format("bom.components[{}]", i)));
        list.push_back(std::move(c));
      }
      bom.components = std::move(list);
    }
    return bom;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

// Adds the context shared by all decoding failures, so the inner functions report only the cause.
Result<Bom> DecodeBom(std::string_view json) {
  Result<Bom> bom = DecodeDocument(json);
  if (!bom) return FailWrap(bom.error(), "decode SBOM");
  return bom;
}

// The dump indents by two blanks and leaves non-ASCII text as UTF-8 without escaping it. The final
// newline ends the last line of the output.
std::string EncodeBom(const Bom& bom) {
  OrderedJson j = OrderedJson::object();
  j["bomFormat"] = "CycloneDX";
  j["specVersion"] = bom.spec_version;
  j["version"] = bom.version;
  if (bom.metadata_component) {
    j["metadata"] = OrderedJson::object();
    j["metadata"]["component"] = EncodeComponent(*bom.metadata_component);
  }
  if (bom.components) {
    OrderedJson list = OrderedJson::array();
    for (const Component& c : *bom.components) list.push_back(EncodeComponent(c));
    j["components"] = std::move(list);
  }
  // Replacement instead of an exception for invalid UTF-8 in a copyright text.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

#undef KORVEL_ASSIGN

}  // namespace korvel::sbom
