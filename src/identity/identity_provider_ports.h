// The ports through which the identity services reach Korvel Central for
// the agent's own identity and for administrator identities; the local
// providers (korvel_identity_provider.h, admin_identity_provider.h)
// implement them, tests substitute fakes. An operation answers the identity
// Central sent, or no identity when Central answered the JSON literal null
// (callers must treat that case), or an error.
#pragma once

#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "domain/identity.h"

namespace korvel::identity {

using IdentityResult = Result<std::optional<domain::Identity>>;

class KorvelIdentityProvider {
 public:
  virtual ~KorvelIdentityProvider() = default;
  virtual IdentityResult Presentation(const Context& ctx, std::string_view subject) const = 0;
  virtual IdentityResult Refresh(const Context& ctx, std::string_view subject) const = 0;
  virtual IdentityResult Register(const Context& ctx) const = 0;
  virtual IdentityResult RegisterWithName(const Context& ctx, std::string_view name) const = 0;
  virtual IdentityResult Remove(const Context& ctx, std::string_view subject) const = 0;
};

class AdminIdentityProvider {
 public:
  virtual ~AdminIdentityProvider() = default;
  virtual IdentityResult Refresh(const Context& ctx, std::string_view subject) const = 0;
  virtual IdentityResult RegisterWithNameAndEmail(const Context& ctx, std::string_view name,
                                                  std::string_view email) const = 0;
  virtual IdentityResult Remove(const Context& ctx, std::string_view subject) const = 0;
};

}  // namespace korvel::identity
