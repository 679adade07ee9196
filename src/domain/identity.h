// Identities: the claims of a JSON Web Token issued by Korvel Central plus
// the token itself, with the role tests, copies, the three JSON forms
// (transport, save, display) and the log form. Plain values without
// locking; safe to copy between threads. Where an identity may be absent,
// the free functions take a pointer and treat nullptr as Go treats a nil
// identity (null JSON, false role tests, an empty log group).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "domain/job.h"  // TimePoint, OptionalTime
#include "logging/logger.h"

namespace korvel::domain {

using Role = std::string;
inline constexpr char kRoleKorvel[] = "korvel";
inline constexpr char kRoleAdmin[] = "admin";
inline constexpr char kRoleApp[] = "app";
inline constexpr char kRoleController[] = "controller";
inline constexpr char kRolePresentation[] = "presentation";
inline constexpr char kRoleCentral[] = "central";

// An absent list (written as null) and an empty one (written as []) differ.
using Roles = std::optional<std::vector<Role>>;
using TextList = std::optional<std::vector<std::string>>;

// True when some element equals the role byte for byte; an absent or empty
// list holds no role.
bool HasRole(const Roles& roles, std::string_view role);
inline bool IsKorvel(const Roles& roles) { return HasRole(roles, kRoleKorvel); }
inline bool IsAdmin(const Roles& roles) { return HasRole(roles, kRoleAdmin); }
inline bool IsApp(const Roles& roles) { return HasRole(roles, kRoleApp); }
inline bool IsController(const Roles& roles) { return HasRole(roles, kRoleController); }
inline bool IsPresentation(const Roles& roles) { return HasRole(roles, kRolePresentation); }
inline bool IsCentral(const Roles& roles) { return HasRole(roles, kRoleCentral); }

// The claims of one identity. Times taken from a token are whole seconds.
struct Claims {
  std::string subject;      // sub: the unique subject
  Roles roles;              // rol
  std::string email;        // eml
  TextList audience;        // aud
  std::string issuer;       // iss
  OptionalTime issued_at;   // iat
  OptionalTime not_before;  // nbf
  OptionalTime expires_at;  // exp
  std::string app;          // app: the acting application
  TextList korvels;         // kvl: subjects of associated agents

  friend bool operator==(const Claims&, const Claims&) = default;
};

struct Token {
  std::string token_string;  // compact JWT; for transport and storage only, never logged
  std::string token_id;      // jti

  friend bool operator==(const Token&, const Token&) = default;
};

// The text that stands for a token string in the log form.
inline constexpr char kSuppressedToken[] = "HAS TOKEN (DISPLAY SUPPRESSED)";

struct Identity : Claims, Token {
  bool IsKorvel() const { return domain::IsKorvel(roles); }
  bool IsAdmin() const { return domain::IsAdmin(roles); }
  bool IsApp() const { return domain::IsApp(roles); }
  bool IsController() const { return domain::IsController(roles); }
  bool IsPresentation() const { return domain::IsPresentation(roles); }
  bool IsCentral() const { return domain::IsCentral(roles); }

  // A deep copy; absent lists stay absent and empty ones empty.
  Identity Clone() const { return *this; }
  // Clone() without the token string; the token ID stays.
  Identity CloneSave() const;

  // Transport form: compact JSON, token string included.
  std::string MarshalJSON() const;
  // Save form: compact JSON without "token_string".
  std::string MarshalSave() const;
  // Save form indented: each element on its own line, starting with prefix
  // and indented by indent per level.
  std::string MarshalSaveIndent(std::string_view prefix, std::string_view indent) const;
  // Display form: the save form indented by two blanks.
  std::string String() const;
  // Log form; the token string appears only as kSuppressedToken.
  std::vector<logging::Attr> LogValue() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Nullable forms of the operations above.
bool IsKorvel(const Identity* identity);
bool IsAdmin(const Identity* identity);
bool IsApp(const Identity* identity);
bool IsController(const Identity* identity);
bool IsPresentation(const Identity* identity);
bool IsCentral(const Identity* identity);
std::optional<Identity> Clone(const Identity* identity);
std::optional<Identity> CloneSave(const Identity* identity);
std::string MarshalJSON(const Identity* identity);  // "null" for nullptr
std::string MarshalSave(const Identity* identity);  // "null" for nullptr
std::string MarshalSaveIndent(const Identity* identity, std::string_view prefix, std::string_view indent);
std::string String(const Identity* identity);                   // "null" for nullptr
std::vector<logging::Attr> LogValue(const Identity* identity);  // empty for nullptr
// The log form as one attribute, e.g. LogAttr("identity", &id).
logging::Attr LogAttr(std::string key, const Identity* identity);

// The transport form as a JSON value (token string included), for
// documents that carry an identity as a member. Times carry the local
// zone's offset.
nlohmann::ordered_json ToJson(const Identity& identity);

// Reads the transport form: missing members leave fields empty or unset,
// unknown members are ignored, times must be RFC 3339 text. The JSON
// literal null is no identity. Errors read "decode identity: ...".
Result<std::optional<Identity>> IdentityFromJson(const nlohmann::json& doc);
Result<std::optional<Identity>> UnmarshalIdentity(std::string_view text);

}  // namespace korvel::domain
