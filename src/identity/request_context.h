// The acting identity carried by a request context (korvel::Context):
// operations on Korvel Central take the context as their first argument
// and send the bearer token of the identity it carries. Contexts are
// immutable values; safe to share between threads.
#pragma once

#include <memory>

#include "core/context.h"
#include "domain/identity.h"

namespace korvel::identity {

// A context derived from ctx that carries identity (a copy of it); a null
// identity returns ctx unchanged.
Context WithIdentity(const Context& ctx, const domain::Identity* identity);
Context WithIdentity(const Context& ctx, std::shared_ptr<const domain::Identity> identity);

// The identity ctx carries, or nullptr when it carries none.
std::shared_ptr<const domain::Identity> FromContext(const Context& ctx);

}  // namespace korvel::identity
