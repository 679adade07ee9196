// The credentials the messaging client connects with, and where it gets
// them. A provider that can refresh (the controller's) is asked again when
// the token nears its expiry or the broker rejects it; the agent's own is
// static.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace korvel::messaging {

struct ConnectionCredentials {
  std::string client_id;  // the MQTT client identifier
  std::string jwt;        // sent as user name and as password
};

// Thread-safe: the messaging client calls it from its own threads.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;

  // Whether asking again can yield a new token.
  virtual bool CanRefresh() const = 0;
  // The current credentials, possibly fetched under ctx; nullopt when the
  // provider has none.
  virtual Result<std::optional<ConnectionCredentials>> Credentials(const Context& ctx) = 0;
  // Forgets cached credentials so that the next Credentials call fetches
  // new ones.
  virtual void Invalidate() = 0;
};

}  // namespace korvel::messaging
