/*
 * Joins the administrator operations at Central with the identity kept locally. Load, Save and
 * RemoveLocal forward to IdentityService, and Import takes a token from a file through parsing,
 * role and issuer checks before it is saved. Refresh and Remove go to the provider first and
 * change local state only after it succeeds, and only when the subject concerned is the acting or
 * the stored administrator.
 */
#include "identity/admin_identity_service.h"

#include <utility>

#include <fmt/format.h>

#include "core/file_reader.h"
#include "core/quote.h"
#include "domain/text.h"
#include "identity/request_context.h"
#include "identity/url.h"

namespace korvel::identity {
namespace {

constexpr std::string_view kNotInitialized = "admin identity service is not initialized";
constexpr std::string_view kNoProvider = "admin identity provider is nil";

// The whole file, refused past kMaxIdentityFileSize so that a wrong path
// (a device, a huge file) cannot exhaust memory. An operator may hand the
// token over through a pipe (`admin-import <(...)`): that is read until its
// writer is done, within kIdentityPipeTimeout.
Result<std::string> ReadIdentityFile(const std::filesystem::path& path) {
  return ReadRegularFileOrPipe(path, kMaxIdentityFileSize, kIdentityPipeTimeout);
}

// Roles as a list in square brackets, elements separated by blanks.
std::string RoleList(const domain::Roles& roles) {
  // Roles that are not set and an empty list both give "[]"; two roles a and b give "[a b]".
  std::string text = "[";
  if (roles) {
    for (std::size_t i = 0; i < roles->size(); ++i) {
      if (i > 0) text += ' ';
      text += (*roles)[i];
    }
  }
  text += ']';
  return text;
}

}  // namespace

Result<std::string> ExpectedCentralIssuer(const config::KorvelAgentConfig* config) {
  if (config == nullptr) return Fail("korvel configuration is not initialized");
  // Both parts are tested before they are joined, so the error names the blank setting instead of
  // reporting an invalid origin.
  if (domain::IsBlank(config->central_protocol)) return Fail("central protocol is blank");
  if (domain::IsBlank(config->central_address)) return Fail("central address is blank");
  return SOrigin(config->central_protocol + "://" + config->central_address);
}

AdminIdentityService::AdminIdentityService(std::shared_ptr<IdentityService> identity_service,
                                           std::shared_ptr<const AdminIdentityProvider> provider)
    : identity_service_(std::move(identity_service)), provider_(std::move(provider)) {}

Result<domain::Identity> AdminIdentityService::Load() const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  return identity_service_->Load();
}

Result<> AdminIdentityService::Save(const domain::Identity* identity) const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  return identity_service_->Save(identity);
}

Result<> AdminIdentityService::RemoveLocal(std::string_view subject) const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  return identity_service_->RemoveLocal(subject);
}

// The checks on the collaborators, the configuration and an existing administrator come before the
// file is read, so an import they refuse neither waits for a pipe nor uses up its content. Saving
// comes last, so a token that fails a check leaves nothing stored.
Result<domain::Identity> AdminIdentityService::Import(const Context& /*ctx*/, const config::KorvelAgentConfig* config,
                                                      const std::filesystem::path& file_path) const {
  if (!identity_service_) return Fail(std::string(kNotInitialized));
  if (config == nullptr) return Fail("korvel configuration is not initialized");
  // A subject made only of white space counts as not configured.
  if (!domain::IsBlank(config->admin_subject)) {
    return Fail("an admin identity is already configured; remove the current admin identity first");
  }
  if (!identity_service_->Parser()) return Fail("identity parser is nil");
  const std::string quoted_path = QuoteForMessage(file_path.string());
  auto content = ReadIdentityFile(file_path);
  if (!content) return FailWrap(content.error(), fmt::format("read identity file {}", quoted_path));
  // Trimming drops the newline that editors and echo leave at the end. The token is a view into
  // content, which must therefore outlive the Parse call.
  const std::string_view token = domain::TrimSpace(*content);
  if (token.empty()) return Failf("identity file {} is empty", quoted_path);
  auto identity = identity_service_->Parser()->Parse(token);
  if (!identity) return FailWrap(identity.error(), "identity cannot be verified");
  if (!identity->IsAdmin()) {
    return Failf("identity must be an admin identity, got roles {}", RoleList(identity->roles));
  }
  auto expected = ExpectedCentralIssuer(config);
  if (!expected) return Fail(expected.error());
  // Only white space around the token's issuer is forgiven. It is not normalised as the configured
  // origin is, so an upper-case scheme or a trailing slash in the token makes the comparison fail.
  if (domain::TrimSpace(identity->issuer) != *expected) {
    return Failf("identity issuer {} does not match current central issuer {}", QuoteForMessage(identity->issuer),
                 QuoteForMessage(*expected));
  }
  if (auto saved = Save(&*identity); !saved) return FailWrap(saved.error(), "admin identity cannot be persisted");
  return identity;
}

IdentityResult AdminIdentityService::RegisterWithNameAndEmail(const Context& ctx, std::string_view name,
                                                              std::string_view email) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  return provider_->RegisterWithNameAndEmail(ctx, name, email);
}

Result<domain::Identity> AdminIdentityService::Refresh(const Context& ctx, const domain::Identity* identity) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  if (!identity_service_) return Fail("identity service is nil");
  if (!identity_service_->Store()) return Fail("identity store is nil");
  if (identity == nullptr) return Fail("identity is nil");
  // Without an acting identity in the context this is null, and the refreshed token is returned
  // but not stored.
  const std::shared_ptr<const domain::Identity> acting = FromContext(ctx);
  auto refreshed = provider_->Refresh(ctx, identity->subject);
  if (!refreshed) return FailWrap(refreshed.error(), "refresh identity is not possible");
  // A successful result can still hold a null pointer, so it is tested before the double
  // dereference below.
  if (!*refreshed) return Fail("refresh identity returned nil");
  const domain::Identity& result = **refreshed;
  if (domain::IsBlank(result.subject)) return Fail("refresh identity returned a blank subject");
  // The comparison uses the subject Central returned, not the one asked for. When administrator a
  // refreshes b, the caller gets b's new credential and a's stored token stays.
  if (acting && acting->subject == result.subject) {
    // This replaces just the token string under the subject and does not go through Save.
    if (auto stored = identity_service_->Store()->SetTokenString(result.subject, result.token_string); !stored) {
      return FailWrap(stored.error(), "refreshed identity cannot be persisted");
    }
  }
  return std::move(**refreshed);
}

IdentityResult AdminIdentityService::Remove(const Context& ctx, std::string_view subject) const {
  if (!provider_) return Fail(std::string(kNoProvider));
  auto removed = provider_->Remove(ctx, subject);
  // Stopping here keeps the local token and the configured admin subject when Central refuses the
  // removal.
  if (!removed) return removed;
  auto current = Load();
  if (!current) return Fail(current.error());
  // Removing another administrator leaves the stored one alone; the subjects must match exactly,
  // with no trimming.
  if (current->subject == subject) {
    if (auto local = RemoveLocal(subject); !local) return Fail(local.error());
  }
  return removed;
}

}  // namespace korvel::identity
