// What the credential commands accept as the answer of a Central
// operation before they print an outcome or write a token file.
#include "cli/admin_commands.h"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

// Leaves all other fields at their defaults, so a case turns on the two values it passes in.
domain::Identity Issued(std::string subject, std::string token) {
  domain::Identity identity;
  identity.subject = std::move(subject);
  identity.token_string = std::move(token);
  identity.issuer = "https://central.test";
  return identity;
}

// An answer has three forms: an error, a success holding no identity (JSON null), and an identity,
// which still needs a subject and a token. A subject of one blank counts as missing. The name of
// the operation opens the messages about missing parts, while an error passes through with its own
// text.
TEST(AnsweredIdentityTest, OnlyAnIdentityWithSubjectAndTokenGoesOn) {
  struct Case {
    const char* name;
    identity::IdentityResult answer;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"identity", std::optional(Issued("app-1", "h.p.s")), ""},
      {"JSON null", std::optional<domain::Identity>(), "app registration returned no identity"},
      {"blank subject", std::optional(Issued(" ", "h.p.s")), "app registration returned an identity without subject"},
      {"no token", std::optional(Issued("app-1", "")), "app registration returned an identity without token"},
      {"error", Fail(ErrorCondition::kForbidden, "auth.forbidden: no"), "auth.forbidden: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = AnsweredIdentity(c.answer, "app registration");
    if (c.want.empty()) {
      ASSERT_TRUE(identity) << identity.error().Text();
      EXPECT_EQ(identity->subject, "app-1");
      continue;
    }
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().Text(), c.want);
  }
  // The condition survives too, so callers can still tell a refusal from other failures.
  EXPECT_TRUE(AnsweredIdentity(Fail(ErrorCondition::kForbidden, "x"), "y").error().Is(ErrorCondition::kForbidden));
}

}  // namespace
}  // namespace korvel::cli
