// Test doubles for the identity library: an in-memory credential store and
// identity store that record their calls and fail on request, a parser
// that maps token texts to identities, and providers with scripted answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "domain/identity.h"
#include "identity/credential_store.h"
#include "identity/identity_parser.h"
#include "identity/identity_provider_ports.h"
#include "identity/identity_store_port.h"
#include "identity/request_context.h"

namespace korvel::identity::testing {

// Each method records its call first, then returns the scripted error if there is one, and only
// then touches the entries. Failed calls therefore still count in calls, and they leave entries as
// they were.
class FakeCredentialStore final : public CredentialStore {
 public:
  Result<std::string> Get(std::string_view service, std::string_view key) override {
    calls.push_back("get " + std::string(service) + " " + std::string(key));
    if (fail_get) return Fail(*fail_get);
    // Service and key form a pair and are not joined into one string, so ("a b", "c") and ("a", "b
    // c") stay separate entries.
    auto it = entries.find({std::string(service), std::string(key)});
    if (it == entries.end()) return Fail(SecretNotFoundError());
    return it->second;
  }
  Result<> Set(std::string_view service, std::string_view key, std::string_view secret) override {
    // The secret is left out of the record; a test that needs it looks in entries.
    calls.push_back("set " + std::string(service) + " " + std::string(key));
    if (fail_set) return Fail(*fail_set);
    // Assigning through the subscript replaces an existing secret, so a repeated Set is not an
    // error.
    entries[{std::string(service), std::string(key)}] = std::string(secret);
    return Ok();
  }
  Result<> Delete(std::string_view service, std::string_view key) override {
    calls.push_back("delete " + std::string(service) + " " + std::string(key));
    if (fail_delete) return Fail(*fail_delete);
    // erase returns how many entries it removed, and 0 becomes the same error that Get gives for
    // an unknown key.
    if (entries.erase({std::string(service), std::string(key)}) == 0) return Fail(SecretNotFoundError());
    return Ok();
  }

  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::vector<std::string> calls;
  // The three errors are independent, and each keeps failing its operation until the test resets
  // it.
  std::optional<Error> fail_get, fail_set, fail_delete;
};

// Holds one token for all subjects: the subject shows up in calls but plays no part in storing or
// finding the token.
class FakeIdentityStore final : public IdentityStore {
 public:
  Result<std::string> GetTokenString() override {
    calls.push_back("get");
    if (fail_get) return Fail(*fail_get);
    // With nothing stored this succeeds with an empty string. A test that wants a failure must set
    // fail_get.
    return token;
  }
  Result<> SetTokenString(std::string_view subject, std::string_view token_string) override {
    calls.push_back("set " + std::string(subject) + " " + std::string(token_string));
    if (fail_set) return Fail(*fail_set);
    token = std::string(token_string);
    return Ok();
  }
  Result<> DeleteTokenString(std::string_view subject) override {
    calls.push_back("delete " + std::string(subject));
    if (fail_delete) return Fail(*fail_delete);
    // Deleting when no token is held succeeds too, unlike Delete of FakeCredentialStore.
    token.clear();
    return Ok();
  }

  std::string token;
  std::vector<std::string> calls;
  std::optional<Error> fail_get, fail_set, fail_delete;
};

class FakeParser final : public IdentityParser {
 public:
  Result<domain::Identity> Parse(std::string_view token) const override {
    // Recorded before the lookups, so rejected and unknown tokens appear here as well.
    parsed.push_back(std::string(token));
    // Rejections are looked up first, so a token that was both added and rejected fails with the
    // rejection message.
    if (auto error = errors.find(std::string(token)); error != errors.end()) return korvel::Fail(error->second);
    auto it = identities.find(std::string(token));
    if (it == identities.end()) return korvel::Fail("token is malformed");
    return it->second;
  }

  // Registers identity under its token string.
  void Add(const domain::Identity& identity) { identities[identity.token_string] = identity; }
  void Reject(const std::string& token, std::string message) { errors[token] = std::move(message); }

  std::map<std::string, domain::Identity> identities;
  std::map<std::string, std::string> errors;
  // Mutable because Parse is const in the interface and still has to record its argument.
  mutable std::vector<std::string> parsed;
};

// One scripted answer per operation, and every call recorded with the
// subject of the context's acting identity ("-" when none).
struct ProviderScript {
  mutable std::vector<std::string> calls;
  std::map<std::string, IdentityResult> answers;

  IdentityResult Answer(const Context& ctx, const std::string& operation, std::string_view argument) const {
    auto acting = FromContext(ctx);
    // Refresh of agent-1 with no acting identity is recorded as "refresh agent-1 as -". An empty
    // argument keeps its separator, so Register gives "register  as -" with two spaces.
    calls.push_back(operation + " " + std::string(argument) + " as " + (acting ? acting->subject : "-"));
    auto it = answers.find(operation);
    // An operation without a script fails with its name in the message, so a forgotten answer is
    // easy to trace. The call has been recorded by then.
    if (it == answers.end()) return korvel::Fail("no answer scripted for " + operation);
    return it->second;
  }
};

// Each method hands its own operation name to Answer, and tests must use these names as keys in
// answers. Register and RegisterWithName have different names, so they are scripted separately.
class FakeKorvelProvider final : public KorvelIdentityProvider, public ProviderScript {
 public:
  IdentityResult Presentation(const Context& ctx, std::string_view subject) const override {
    return Answer(ctx, "presentation", subject);
  }
  IdentityResult Refresh(const Context& ctx, std::string_view subject) const override {
    return Answer(ctx, "refresh", subject);
  }
  IdentityResult Register(const Context& ctx) const override { return Answer(ctx, "register", ""); }
  IdentityResult RegisterWithName(const Context& ctx, std::string_view name) const override {
    return Answer(ctx, "register-with-name", name);
  }
  IdentityResult Remove(const Context& ctx, std::string_view subject) const override {
    return Answer(ctx, "remove", subject);
  }
};

class FakeAdminProvider final : public AdminIdentityProvider, public ProviderScript {
 public:
  IdentityResult Refresh(const Context& ctx, std::string_view subject) const override {
    return Answer(ctx, "refresh", subject);
  }
  IdentityResult RegisterWithNameAndEmail(const Context& ctx, std::string_view name,
                                          std::string_view email) const override {
    // The operation is called plain "register" here, and both arguments share one field: name n
    // and email e are recorded as "register n/e as -".
    return Answer(ctx, "register", std::string(name) + "/" + std::string(email));
  }
  IdentityResult Remove(const Context& ctx, std::string_view subject) const override {
    return Answer(ctx, "remove", subject);
  }
};

// Fills just these four fields and leaves the others at their defaults. The token doubles as the
// key under which FakeParser::Add registers the identity.
inline domain::Identity MakeIdentity(std::string subject, std::string token, domain::Roles roles = std::nullopt,
                                     std::string issuer = "") {
  domain::Identity identity;
  identity.subject = std::move(subject);
  identity.token_string = std::move(token);
  identity.roles = std::move(roles);
  identity.issuer = std::move(issuer);
  return identity;
}

}  // namespace korvel::identity::testing
