// The port through which the agent turns an identity token into an
// Identity: the identity services, the app identity provider, the boot
// phase and the messaging credentials consume it; jwt_identity_parser.h
// implements it (verifying against Central's key set, or reading only).
// Implementations are immutable and safe to share between threads.
#pragma once

#include <string_view>

#include "core/error.h"
#include "domain/identity.h"

namespace korvel::identity {

class IdentityParser {
 public:
  virtual ~IdentityParser() = default;
  // The identity of token, with the token text as its token string.
  virtual Result<domain::Identity> Parse(std::string_view token) const = 0;
};

}  // namespace korvel::identity
