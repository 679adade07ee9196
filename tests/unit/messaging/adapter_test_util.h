// Identities and messages shared by the adapter tests.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/identity.h"

namespace korvel::messaging::testing {

inline domain::Identity MakeIdentity(std::string subject, std::vector<std::string> roles, std::string app = "") {
  domain::Identity identity;
  identity.subject = std::move(subject);
  identity.roles = std::move(roles);
  identity.app = std::move(app);
  return identity;
}

// A job that passes validation, with the given id and status.
inline std::string JobJson(std::string_view id, std::string_view status = "pending") {
  return fmt::format(
      R"({{"id":"{}","name":"label","app":"app","controller":"ctl","status":"{}","type":"marking-print",)"
      R"("korvel":"S","created_at":"2026-01-01T00:00:00Z","modified_at":"2026-01-01T00:00:01Z","extra":1}})",
      id, status);
}

}  // namespace korvel::messaging::testing
