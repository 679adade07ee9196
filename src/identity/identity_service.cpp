/*
 * Moves an identity between its stored form, a token string, and its parsed form. Load reads the
 * token from the store and passes it through the parser; Save and RemoveLocal work on the store
 * alone and so need no parser.
 */
#include "identity/identity_service.h"

#include <utility>

namespace korvel::identity {

IdentityService::IdentityService(std::shared_ptr<const IdentityParser> parser, std::shared_ptr<IdentityStore> store)
    : parser_(std::move(parser)), store_(std::move(store)) {}

Result<domain::Identity> IdentityService::Load() const {
  if (!parser_) return Fail("identity parser is nil");
  if (!store_) return Fail("identity store is nil");
  auto token = store_->GetTokenString();
  if (!token) return Fail(token.error());
  auto identity = parser_->Parse(*token);
  if (!identity) return FailWrap(identity.error(), "identity cannot be verified");
  return identity;
}

Result<> IdentityService::Save(const domain::Identity* identity) const {
  // The store is checked first, so when both pointers are null the error names the store.
  if (!store_) return Fail("identity store is nil");
  if (identity == nullptr) return Fail("identity is nil");
  // Just the subject and the token are handed over; Load gets the other fields back by parsing the
  // token again.
  if (auto stored = store_->SetTokenString(identity->subject, identity->token_string); !stored) {
    return FailWrap(stored.error(), "identity cannot be persisted in credential store");
  }
  return Ok();
}

Result<> IdentityService::RemoveLocal(std::string_view subject) const {
  if (!store_) return Fail("identity store is nil");
  if (auto deleted = store_->DeleteTokenString(subject); !deleted) {
    return FailWrap(deleted.error(), "identity cannot be removed from credential store");
  }
  return Ok();
}

}  // namespace korvel::identity
