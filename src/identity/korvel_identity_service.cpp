/*
 * Pairs each change at Central with its local counterpart. Register, Refresh and Remove call the
 * provider first and touch local state only after Central has agreed, so a refusal there leaves
 * the local side as it was. The two sides are not one transaction: when the local step fails, the
 * change at Central stands and the error text says which half is done. Load, Save and RemoveLocal
 * are local only, and Presentation is remote only.
 */
#include "identity/korvel_identity_service.h"

#include <utility>

#include "core/quote.h"
#include "domain/text.h"

namespace korvel::identity {

namespace {
constexpr std::string_view kNotInitialized = "korvel identity service is not initialized";
constexpr std::string_view kNoProvider = "korvel identity provider is nil";
}  // namespace

KorvelIdentityService::KorvelIdentityService(std::shared_ptr<IdentityService> identity_service,
                                             std::shared_ptr<const KorvelIdentityProvider> provider)
    : identity_service_(std::move(identity_service)), provider_(std::move(provider)) {}

Result<domain::Identity> KorvelIdentityService::Load() const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  return identity_service_->Load();
}

Result<> KorvelIdentityService::Save(const domain::Identity* identity) const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  return identity_service_->Save(identity);
}

Result<> KorvelIdentityService::RemoveLocal(std::string_view subject) const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  return identity_service_->RemoveLocal(subject);
}

Result<domain::Identity> KorvelIdentityService::Register(const Context& ctx, std::string_view name) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  // A name such as "  " counts as no name and takes the call without a body, as RegisterWithName
  // would reject it.
  auto registered = domain::IsBlank(name) ? provider_->Register(ctx) : provider_->RegisterWithName(ctx, name);
  if (!registered) return FailWrap(registered.error(), "korvel could not be registered at Korvel Central");
  // The call can succeed without an identity; this must be ruled out before the double dereference
  // below.
  if (!*registered) return Fail("korvel registration returned no identity");
  if (auto saved = Save(&**registered); !saved) {
    return FailWrap(saved.error(), "registered at Korvel Central but could not save local configuration");
  }
  // Save has finished with the pointer by now, so the identity can be moved out.
  return std::move(**registered);
}

Result<domain::Identity> KorvelIdentityService::Refresh(const Context& ctx, const domain::Identity* identity) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  if (!identity_service_) return Fail("identity service is nil");
  // The store is checked before the request, so that Central is not asked for a new token that has
  // nowhere to go.
  if (!identity_service_->Store()) return Fail("identity store is nil");
  if (identity == nullptr) return Fail("identity is nil");
  auto refreshed = provider_->Refresh(ctx, identity->subject);
  if (!refreshed) return FailWrap(refreshed.error(), "refresh identity is not possible");
  if (!*refreshed) return Fail("refresh identity returned nil");
  const domain::Identity& result = **refreshed;
  if (domain::IsBlank(result.subject)) return Fail("refresh identity returned a blank subject");
  // The token is stored under its subject. If "a" came back as "b", storing it would leave the old
  // token of "a" in place and add one for another subject, so nothing is written.
  if (result.subject != identity->subject) {
    return Failf("refresh identity changed subject from {} to {}", QuoteForMessage(identity->subject),
                 QuoteForMessage(result.subject));
  }
  if (auto stored = identity_service_->Store()->SetTokenString(result.subject, result.token_string); !stored) {
    return FailWrap(stored.error(), "refreshed identity cannot be persisted");
  }
  // result refers to this same object and must not be used after the move.
  return std::move(**refreshed);
}

IdentityResult KorvelIdentityService::Remove(const Context& ctx, std::string_view subject) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  auto removed = provider_->Remove(ctx, subject);
  if (!removed) return FailWrap(removed.error(), "identity has not been removed from Korvel Central ");
  // Reached even when Central answered without an identity; the subject passed in decides what is
  // removed locally.
  if (auto local = RemoveLocal(subject); !local) {
    return FailWrap(local.error(), "removed at Korvel Central but could not save local configuration");
  }
  return removed;
}

IdentityResult KorvelIdentityService::Presentation(const Context& ctx, std::string_view subject) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  // Needs no identity service, and the provider's error is returned without a prefix.
  return provider_->Presentation(ctx, subject);
}

}  // namespace korvel::identity
