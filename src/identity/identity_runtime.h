// The identity a command currently acts with, and the request context that
// carries it (see request_context.h): provider calls made with Context()
// send that identity's bearer token. Boot keeps one runtime for the agent
// identity and one for the administrator identity. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/mutex.h"
#include "domain/identity.h"

namespace korvel::identity {

class IdentityRuntime {
 public:
  // Records identity (may be null) and the context derived for it: base_ctx
  // (an empty background context when missing) carrying the identity when
  // there is one. Returns that context.
  ::korvel::Context Set(std::optional<::korvel::Context> base_ctx, std::shared_ptr<const domain::Identity> identity);
  ::korvel::Context Set(std::optional<::korvel::Context> base_ctx, const domain::Identity& identity);

  // The recorded identity, or null.
  std::shared_ptr<const domain::Identity> Identity() const;
  // The recorded context, or an empty background context.
  ::korvel::Context Context() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<const domain::Identity> identity_ KORVEL_GUARDED_BY(mu_);
  ::korvel::Context ctx_ KORVEL_GUARDED_BY(mu_);
};

}  // namespace korvel::identity
