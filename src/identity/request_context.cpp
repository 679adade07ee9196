#include "identity/request_context.h"

namespace korvel::identity {
namespace {

// The key under which a context carries the acting identity; a type of its
// own, so that no other value of type Identity can be mistaken for it.
struct ActingIdentity {
  std::shared_ptr<const domain::Identity> identity;
};

}  // namespace

Context WithIdentity(const Context& ctx, const domain::Identity* identity) {
  if (identity == nullptr) return ctx;
  return WithIdentity(ctx, std::make_shared<const domain::Identity>(*identity));
}

Context WithIdentity(const Context& ctx, std::shared_ptr<const domain::Identity> identity) {
  if (!identity) return ctx;
  return ctx.WithValue(ActingIdentity{std::move(identity)});
}

std::shared_ptr<const domain::Identity> FromContext(const Context& ctx) {
  auto value = ctx.Value<ActingIdentity>();
  if (!value) return nullptr;
  return value->identity;
}

}  // namespace korvel::identity
