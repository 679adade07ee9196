/*
 * Keeps an identity and the context that carries it as a pair behind one mutex: Set replaces both
 * in one critical section, and the getters hand out what the last Set left.
 */
#include "identity/identity_runtime.h"

#include <utility>

#include "identity/request_context.h"

namespace korvel::identity {

::korvel::Context IdentityRuntime::Set(std::optional<::korvel::Context> base_ctx,
                                       std::shared_ptr<const domain::Identity> identity) {
  ::korvel::Context ctx = base_ctx ? std::move(*base_ctx) : ::korvel::Context();
  if (identity) ctx = WithIdentity(ctx, identity);
  // The context was derived before locking, so just the assignments run under the mutex.
  MutexLock guard(mu_);
  // WithIdentity has already used the pointer, so it can be moved here; a null one replaces the
  // earlier identity.
  identity_ = std::move(identity);
  ctx_ = ctx;
  return ctx;
}

::korvel::Context IdentityRuntime::Set(std::optional<::korvel::Context> base_ctx, const domain::Identity& identity) {
  return Set(std::move(base_ctx), std::make_shared<const domain::Identity>(identity));
}

std::shared_ptr<const domain::Identity> IdentityRuntime::Identity() const {
  MutexLock guard(mu_);
  return identity_;
}

::korvel::Context IdentityRuntime::Context() const {
  MutexLock guard(mu_);
  return ctx_;
}

}  // namespace korvel::identity
