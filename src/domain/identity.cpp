/*
 * Turns identities into JSON and log attributes and reads them back from JSON. Flat builds the one
 * record behind the transport, save and display forms, and its flag decides whether the token
 * string goes in. The log form is built separately and puts a fixed text in place of the token.
 * Reading goes member by member and stops at the first error. The pointer overloads answer for
 * null themselves and otherwise forward to the member functions.
 */
#include "domain/identity.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "domain/json_util.h"

namespace korvel::domain {
namespace {

using json_util::Json;
using json_util::OrderedJson;

Json ListValue(const TextList& list) {
  if (!list) return Json(nullptr);
  return Json(*list);
}

// The marshalIdentity record: members in their fixed order; roles and
// audience always present (null when absent), times only when set.
OrderedJson Flat(const Identity& id, bool with_token) {
  OrderedJson doc = OrderedJson::object();
  doc["subject"] = id.subject;
  // Both arms are wrapped in OrderedJson because a vector and a null have no common type for the
  // conditional operator.
  doc["roles"] = id.roles ? OrderedJson(*id.roles) : OrderedJson(nullptr);
  if (!id.email.empty()) doc["email"] = id.email;
  doc["audience"] = id.audience ? OrderedJson(*id.audience) : OrderedJson(nullptr);
  doc["issuer"] = id.issuer;
  if (id.issued_at) doc["issued_at"] = json_util::FormatTimeLocal(*id.issued_at);
  if (id.not_before) doc["not_before"] = json_util::FormatTimeLocal(*id.not_before);
  if (id.expires_at) doc["expires_at"] = json_util::FormatTimeLocal(*id.expires_at);
  if (!id.app.empty()) doc["app"] = id.app;
  // An empty list is dropped just like an absent one, so the text no longer tells them apart;
  // roles and audience keep that difference.
  if (id.korvels && !id.korvels->empty()) doc["korvels"] = *id.korvels;
  if (!id.token_id.empty()) doc["token_id"] = id.token_id;
  // The save and display forms pass false, which keeps a set token string out of them.
  if (with_token && !id.token_string.empty()) doc["token_string"] = id.token_string;
  return doc;
}

// A count of zero leaves out unchanged, as for the closing bracket at depth 0.
void AppendRepeated(std::string& out, std::string_view text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out.append(text);
}

// Indented writing with an arbitrary prefix and indent text, laid out as
// encoding/json's MarshalIndent does: the first line carries no prefix,
// empty arrays and objects stay on one line.
void WriteIndented(std::string& out, const OrderedJson& v, std::string_view prefix, std::string_view indent,
                   std::size_t depth) {
  // Starts a new line with the prefix once and the indent once per level: prefix ">" and a
  // two-blank indent at level 2 give ">" and four blanks.
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(prefix);
    AppendRepeated(out, indent, level);
  };
  if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    // An ordered document iterates in insertion order, so the lines follow the order in which Flat
    // assigned the members.
    for (const auto& [key, member] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      // Wrapping the key in a JSON value lets Dump quote and escape it.
      out.append(json_util::Dump(OrderedJson(key)));
      out.append(": ");
      WriteIndented(out, member, prefix, indent, depth + 1);
    }
    // The closing bracket sits one level shallower than the members it ends.
    newline(depth);
    out.push_back('}');
  } else if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      WriteIndented(out, element, prefix, indent, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    // Scalars and empty containers end the recursion here.
    out.append(json_util::Dump(v));
  }
}

// Logs an unset time as the zero-time text instead of dropping it. LogValue uses this for
// issued_at, while it leaves out the other two times when they are unset.
logging::Attr TimeAttr(std::string key, const OptionalTime& time) {
  if (!time) return logging::String(std::move(key), json_util::kZeroTimeText);
  return logging::Time(std::move(key), *time);
}

}  // namespace

bool HasRole(const Roles& roles, std::string_view role) {
  // The list is tested before it is dereferenced, which an empty optional does not allow.
  return roles && std::ranges::any_of(*roles, [&](const Role& r) { return r == role; });
}

Identity Identity::CloneSave() const {
  // The copy owns its strings and lists, so clearing its token leaves this identity unchanged.
  Identity copy = *this;
  copy.token_string.clear();
  return copy;
}

std::string Identity::MarshalJSON() const { return json_util::Dump(Flat(*this, true)); }

std::string Identity::MarshalSave() const { return json_util::Dump(Flat(*this, false)); }

std::string Identity::MarshalSaveIndent(std::string_view prefix, std::string_view indent) const {
  std::string out;
  WriteIndented(out, Flat(*this, false), prefix, indent, 0);
  return out;
}

std::string Identity::String() const { return MarshalSaveIndent("", "  "); }

std::vector<logging::Attr> Identity::LogValue() const {
  std::vector<logging::Attr> attrs;
  // Twelve attributes are added when all fields are set, so the vector does not reallocate; raise
  // this when adding one.
  attrs.reserve(12);
  attrs.push_back(logging::String("subject", subject));
  attrs.push_back(logging::Json("roles", ListValue(roles)));
  if (!email.empty()) attrs.push_back(logging::String("email", email));
  attrs.push_back(logging::Json("audience", ListValue(audience)));
  attrs.push_back(logging::String("issuer", issuer));
  attrs.push_back(TimeAttr("issued_at", issued_at));
  if (not_before) attrs.push_back(logging::Time("not_before", *not_before));
  if (expires_at) attrs.push_back(logging::Time("expires_at", *expires_at));
  if (!app.empty()) attrs.push_back(logging::String("app", app));
  if (korvels && !korvels->empty()) attrs.push_back(logging::Json("korvels", ListValue(korvels)));
  // Logged even when empty, whereas Flat leaves out an empty token ID.
  attrs.push_back(logging::String("token_id", token_id));
  if (!token_string.empty()) attrs.push_back(logging::String("token_string", kSuppressedToken));
  return attrs;
}

// Here and in the role tests below, && stops at a null pointer before the member function is
// called.
bool IsKorvel(const Identity* identity) { return identity != nullptr && identity->IsKorvel(); }
bool IsAdmin(const Identity* identity) { return identity != nullptr && identity->IsAdmin(); }
bool IsApp(const Identity* identity) { return identity != nullptr && identity->IsApp(); }
bool IsController(const Identity* identity) { return identity != nullptr && identity->IsController(); }
bool IsPresentation(const Identity* identity) { return identity != nullptr && identity->IsPresentation(); }
bool IsCentral(const Identity* identity) { return identity != nullptr && identity->IsCentral(); }

std::optional<Identity> Clone(const Identity* identity) {
  // An empty optional keeps "no identity" distinct from an identity whose fields are all empty.
  if (identity == nullptr) return std::nullopt;
  return identity->Clone();
}

std::optional<Identity> CloneSave(const Identity* identity) {
  if (identity == nullptr) return std::nullopt;
  return identity->CloneSave();
}

// The text for a null pointer is the literal that UnmarshalIdentity reads back as no identity.
std::string MarshalJSON(const Identity* identity) { return identity != nullptr ? identity->MarshalJSON() : "null"; }

std::string MarshalSave(const Identity* identity) { return identity != nullptr ? identity->MarshalSave() : "null"; }

std::string MarshalSaveIndent(const Identity* identity, std::string_view prefix, std::string_view indent) {
  return identity != nullptr ? identity->MarshalSaveIndent(prefix, indent) : "null";
}

std::string String(const Identity* identity) { return identity != nullptr ? identity->String() : "null"; }

std::vector<logging::Attr> LogValue(const Identity* identity) {
  if (identity == nullptr) return {};
  return identity->LogValue();
}

logging::Attr LogAttr(std::string key, const Identity* identity) {
  return logging::Group(std::move(key), LogValue(identity));
}

OrderedJson ToJson(const Identity& identity) { return Flat(identity, true); }

Result<std::optional<Identity>> IdentityFromJson(const Json& doc) {
  // Success without a value: callers must test the result first and then the optional inside it.
  if (doc.is_null()) return std::optional<Identity>();
  if (auto r = json_util::ExpectObject(doc); !r) return std::unexpected(r.error());
  Identity id;
  using namespace json_util;
  // The readers run in this list's order, so with several bad members the earliest one listed here
  // is reported, wherever it stands in the document. They fill a local identity that is handed out
  // after the last read succeeds, so a failure never exposes a half-filled one.
  for (auto read : std::initializer_list<std::function<Result<>()>>{
           [&] { return ReadString(doc, "subject", id.subject); },
           [&] { return ReadStringList(doc, "roles", id.roles); }, [&] { return ReadString(doc, "email", id.email); },
           [&] { return ReadStringList(doc, "audience", id.audience); },
           [&] { return ReadString(doc, "issuer", id.issuer); },
           [&] { return ReadTime(doc, "issued_at", id.issued_at); },
           [&] { return ReadTime(doc, "not_before", id.not_before); },
           [&] { return ReadTime(doc, "expires_at", id.expires_at); }, [&] { return ReadString(doc, "app", id.app); },
           [&] { return ReadStringList(doc, "korvels", id.korvels); },
           [&] { return ReadString(doc, "token_string", id.token_string); },
           [&] { return ReadString(doc, "token_id", id.token_id); }}) {
    if (auto r = read(); !r) return std::unexpected(r.error());
  }
  return std::optional<Identity>(std::move(id));
}

Result<std::optional<Identity>> UnmarshalIdentity(std::string_view text) {
  // Parse failures and member failures get the same prefix here. IdentityFromJson adds none, so a
  // caller reading an identity inside a larger document can supply its own context.
  auto doc = json_util::Parse(text, json_util::kMaxRecordBytes);
  if (!doc) return FailWrap(doc.error(), "decode identity");
  auto id = IdentityFromJson(*doc);
  if (!id) return FailWrap(id.error(), "decode identity");
  return id;
}

}  // namespace korvel::domain
