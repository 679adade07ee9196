/*
 * Checks how an identity is written, read, cloned, logged and asked for its roles. Most tests
 * start from the sample that Agent() builds, change a few fields and compare whole texts, so
 * member order and omission are fixed too. The token string is the thread through them: the
 * transport form carries it, while the save form, the indented forms, the save clone and the log
 * form do not reveal it. Expected times depend on the process time zone, which the fixture sets
 * before its first test and restores after the last.
 */
#include "domain/identity.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time_text.h"

namespace korvel::domain {
namespace {

// The zone is process-wide state, so tests that expect +02:00 must use this fixture. It is changed
// once for the suite, not around each test.
class IdentityTest : public ::testing::Test {
 protected:
  // Times show the local offset; a fixed zone (UTC+2, no tz database
  // needed) keeps the expected texts stable.
  static void SetUpTestSuite() {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX zone strings count hours west of Greenwich as positive, so "-2" means two hours east,
    // UTC+2.
    setenv("TZ", "KRV-2", 1);
    // Makes the C library reread TZ; changing the environment alone need not affect later
    // conversions.
    tzset();
  }
  static void TearDownTestSuite() {
    // An unset TZ and an empty TZ can mean different zones, so a variable that was absent is
    // removed again, not set to "".
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Both times are given in UTC and show up two hours later in the expected texts: 10:00:00Z is
  // written as 12:00:00+02:00. Email, app, korvels and not_before stay unset, so tests can add
  // them and see where they appear.
  static Identity Agent() {
    Identity id;
    id.subject = "korvel-1";
    id.roles = std::vector<Role>{"korvel"};
    id.audience = std::vector<std::string>{"central"};
    id.issuer = "central";
    id.issued_at = ParseRFC3339("2024-05-01T10:00:00Z").value();
    id.expires_at = ParseRFC3339("2024-05-02T10:00:00Z").value();
    id.token_id = "tid-1";
    id.token_string = "eyJhbGciOiJSUzI1NiJ9.e30.c2ln";
    return id;
  }

  // Static because the suite hooks are static and run without a fixture object. No value means TZ
  // was not set before the suite.
  static inline std::optional<std::string> saved_tz_;
};

// Role names match exactly, with no case folding or trimming, and an absent list grants nothing,
// just like an empty one. The member, role list and pointer forms of the korvel check must agree.
// Roles add up: a list of "admin" and "korvel" answers true to both questions.
TEST_F(IdentityTest, RoleTests) {
  struct Case {
    const char* label;
    Roles roles;
    bool korvel, admin, app, controller, presentation, central;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, false, false, false, false, false},
      {"empty", std::vector<Role>{}, false, false, false, false, false, false},
      {"case matters", std::vector<Role>{"Admin", "KORVEL"}, false, false, false, false, false, false},
      {"no trimming", std::vector<Role>{" admin"}, false, false, false, false, false, false},
      {"admin and agent", std::vector<Role>{"admin", "korvel"}, true, true, false, false, false, false},
      {"all", std::vector<Role>{"app", "controller", "presentation", "central"}, false, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Identity id;
    id.roles = c.roles;
    EXPECT_EQ(IsKorvel(c.roles), c.korvel);
    EXPECT_EQ(id.IsKorvel(), c.korvel);
    EXPECT_EQ(IsKorvel(&id), c.korvel);
    EXPECT_EQ(id.IsAdmin(), c.admin);
    EXPECT_EQ(IsAdmin(&id), c.admin);
    EXPECT_EQ(id.IsApp(), c.app);
    EXPECT_EQ(id.IsController(), c.controller);
    EXPECT_EQ(id.IsPresentation(), c.presentation);
    EXPECT_EQ(id.IsCentral(), c.central);
  }
  // The typed pointer selects the overloads that take an identity. A null identity holds no role,
  // and a single true in the chain would fail the test.
  const Identity* none = nullptr;
  EXPECT_FALSE(IsKorvel(none) || IsAdmin(none) || IsApp(none) || IsController(none) || IsPresentation(none) ||
               IsCentral(none));
}

// The two forms differ only in token_string at the end, which the save form leaves out.
TEST_F(IdentityTest, TransportAndSaveForms) {
  Identity id = Agent();
  EXPECT_EQ(id.MarshalJSON(), R"({"subject":"korvel-1","roles":["korvel"],"audience":["central"],"issuer":"central",)"
                              R"("issued_at":"2024-05-01T12:00:00+02:00","expires_at":"2024-05-02T12:00:00+02:00",)"
                              R"("token_id":"tid-1","token_string":"eyJhbGciOiJSUzI1NiJ9.e30.c2ln"})");
  EXPECT_EQ(id.MarshalSave(), R"({"subject":"korvel-1","roles":["korvel"],"audience":["central"],"issuer":"central",)"
                              R"("issued_at":"2024-05-01T12:00:00+02:00","expires_at":"2024-05-02T12:00:00+02:00",)"
                              R"("token_id":"tid-1"})");
  // Optional members take fixed places between the required ones, not the end. The fraction .25 is
  // written without padding zeros.
  id.email = "a@example.com";
  id.app = "configurator";
  id.korvels = std::vector<std::string>{"korvel-1", "korvel-2"};
  id.not_before = ParseRFC3339("2024-05-01T10:00:00.25Z").value();
  EXPECT_EQ(id.MarshalSave(),
            R"({"subject":"korvel-1","roles":["korvel"],"email":"a@example.com","audience":["central"],)"
            R"("issuer":"central","issued_at":"2024-05-01T12:00:00+02:00",)"
            R"("not_before":"2024-05-01T12:00:00.25+02:00","expires_at":"2024-05-02T12:00:00+02:00",)"
            R"("app":"configurator","korvels":["korvel-1","korvel-2"],"token_id":"tid-1"})");
  // The casts pick the pointer overloads; a null identity is written as the JSON text null.
  EXPECT_EQ(MarshalJSON(static_cast<const Identity*>(nullptr)), "null");
  EXPECT_EQ(MarshalSave(static_cast<const Identity*>(nullptr)), "null");
  EXPECT_EQ(String(static_cast<const Identity*>(nullptr)), "null");
}

// An absent roles or audience list is written as null and an empty one as [], so readers can tell
// them apart. The korvels list is optional: it is left out when empty, as are unset times, while
// subject and issuer are written even when blank.
TEST_F(IdentityTest, NullVersusEmptyLists) {
  Identity id;
  EXPECT_EQ(id.MarshalJSON(), R"({"subject":"","roles":null,"audience":null,"issuer":""})");
  id.roles = std::vector<Role>{};
  id.audience = std::vector<std::string>{};
  id.korvels = std::vector<std::string>{};
  EXPECT_EQ(id.MarshalSave(), R"({"subject":"","roles":[],"audience":[],"issuer":""})");
  // Empty lists stay on one line as [] in the indented form too.
  EXPECT_EQ(id.String(), "{\n  \"subject\": \"\",\n  \"roles\": [],\n  \"audience\": [],\n  \"issuer\": \"\"\n}");
}

TEST_F(IdentityTest, IndentedForms) {
  Identity id = Agent();
  EXPECT_EQ(id.String(),
            "{\n"
            "  \"subject\": \"korvel-1\",\n"
            "  \"roles\": [\n"
            "    \"korvel\"\n"
            "  ],\n"
            "  \"audience\": [\n"
            "    \"central\"\n"
            "  ],\n"
            "  \"issuer\": \"central\",\n"
            "  \"issued_at\": \"2024-05-01T12:00:00+02:00\",\n"
            "  \"expires_at\": \"2024-05-02T12:00:00+02:00\",\n"
            "  \"token_id\": \"tid-1\"\n"
            "}");
  id.audience.reset();
  // The prefix goes before each line except the first, followed by one indent per level: the role
  // entry gets "> " and two tabs. The caller has to place the opening brace itself.
  EXPECT_EQ(id.MarshalSaveIndent("> ", "\t"),
            "{\n"
            "> \t\"subject\": \"korvel-1\",\n"
            "> \t\"roles\": [\n"
            "> \t\t\"korvel\"\n"
            "> \t],\n"
            "> \t\"audience\": null,\n"
            "> \t\"issuer\": \"central\",\n"
            "> \t\"issued_at\": \"2024-05-01T12:00:00+02:00\",\n"
            "> \t\"expires_at\": \"2024-05-02T12:00:00+02:00\",\n"
            "> \t\"token_id\": \"tid-1\"\n"
            "> }");
  // String() follows the save form, so printing an identity does not show its token.
  EXPECT_EQ(id.String().find("token_string"), std::string::npos);
}

TEST_F(IdentityTest, ClonesAreDeepAndCloneSaveDropsOnlyTheToken) {
  Identity source = Agent();
  // A list that is present but empty, to show that cloning does not turn it into an absent one.
  source.korvels = std::vector<std::string>{};
  Identity copy = source.Clone();
  EXPECT_EQ(copy, source);
  EXPECT_EQ(copy.MarshalJSON(), source.MarshalJSON());
  (*copy.roles)[0] = "admin";
  // Changing a role in the copy must leave the source alone, which fails if both share one list.
  EXPECT_EQ((*source.roles)[0], "korvel");

  Identity saved = source.CloneSave();
  EXPECT_EQ(saved.token_string, "");
  EXPECT_EQ(saved.token_id, "tid-1");
  EXPECT_TRUE(saved.korvels.has_value());  // an empty list stays empty
  // Putting the token back must restore equality, which proves that CloneSave dropped nothing
  // else. A field added to Identity is covered here only if the sample sets it and the comparison
  // includes it.
  saved.token_string = source.token_string;
  EXPECT_EQ(saved, source);

  // A null source gives an empty optional instead of a default identity.
  EXPECT_FALSE(Clone(nullptr).has_value());
  EXPECT_FALSE(CloneSave(nullptr).has_value());
  EXPECT_EQ(CloneSave(&source)->token_id, "tid-1");
}

// Reduces attributes to their keys in order, so a test can check presence and sequence apart from
// values.
std::vector<std::string> Keys(const std::vector<logging::Attr>& attrs) {
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  return keys;
}

// Log attributes follow the member order of the JSON form, but token_string holds a fixed notice
// in place of the token. Set times are logged as time values, not text.
TEST_F(IdentityTest, LogForm) {
  Identity id = Agent();
  auto attrs = id.LogValue();
  EXPECT_EQ(Keys(attrs), (std::vector<std::string>{"subject", "roles", "audience", "issuer", "issued_at", "expires_at",
                                                   "token_id", "token_string"}));
  EXPECT_EQ(attrs.back(), logging::String("token_string", "HAS TOKEN (DISPLAY SUPPRESSED)"));
  EXPECT_EQ(attrs[1].value.ToString(), R"(["korvel"])");
  EXPECT_EQ(attrs[4].value.AsTime(), *id.issued_at);
  // Looks through each attribute, not just the last, so a token leaking under another key also
  // fails.
  for (const auto& a : attrs) EXPECT_EQ(a.value.ToString().find(id.token_string), std::string::npos) << a.key;

  // Unlike the JSON forms, the log form keeps issued_at when it is unset and writes the zero time
  // as text. Unset roles appear as null, an empty token_id is still listed, and token_string is
  // dropped because there is no token to announce.
  Identity bare;
  bare.token_id = "";
  auto bare_attrs = bare.LogValue();
  EXPECT_EQ(Keys(bare_attrs),
            (std::vector<std::string>{"subject", "roles", "audience", "issuer", "issued_at", "token_id"}));
  EXPECT_EQ(bare_attrs[1].value.ToString(), "null");
  EXPECT_EQ(bare_attrs[4], logging::String("issued_at", "0001-01-01T00:00:00Z"));

  id.email = "a@example.com";
  id.not_before = id.issued_at;
  id.app = "configurator";
  id.korvels = std::vector<std::string>{"korvel-2"};
  EXPECT_EQ(Keys(id.LogValue()),
            (std::vector<std::string>{"subject", "roles", "email", "audience", "issuer", "issued_at", "not_before",
                                      "expires_at", "app", "korvels", "token_id", "token_string"}));
  // A null identity logs no attributes. For a real one, LogAttr wraps the same attributes in a
  // group under the given key, here the twelve listed above.
  EXPECT_TRUE(LogValue(nullptr).empty());
  auto group = LogAttr("identity", &id);
  EXPECT_EQ(group.key, "identity");
  EXPECT_EQ(group.value.AsGroup().size(), 12u);
}

TEST_F(IdentityTest, ReadingTheTransportForm) {
  Identity source = Agent();
  source.email = "a@example.com";
  source.korvels = std::vector<std::string>{"korvel-2"};
  // The result has two layers: the outer one tells whether decoding worked, the inner one whether
  // the document held an identity or null. Both need checking before the double dereference.
  auto back = UnmarshalIdentity(source.MarshalJSON());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, source);

  // Unknown members are skipped and a null member counts as absent. The empty roles list must come
  // back as present and the missing audience as absent, which the save text then shows as [] and
  // null.
  auto partial = UnmarshalIdentity(
      R"({"subject":"app-1","roles":[],"issued_at":"2024-05-01T10:00:00Z","unknown":true,"app":null})");
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  ASSERT_TRUE(partial->has_value());
  EXPECT_EQ((*partial)->subject, "app-1");
  EXPECT_TRUE((*partial)->roles.has_value() && (*partial)->roles->empty());
  EXPECT_FALSE((*partial)->audience.has_value());
  EXPECT_FALSE((*partial)->expires_at.has_value());
  EXPECT_EQ((*partial)->MarshalSave(),
            R"({"subject":"app-1","roles":[],"audience":null,"issuer":"","issued_at":"2024-05-01T12:00:00+02:00"})");

  // Blanks around the document are accepted, and null is a success without an identity, not an
  // error.
  auto null_doc = UnmarshalIdentity(" null ");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_FALSE(null_doc->has_value());
}

// Messages name the member and the type found. Only the start is compared, which leaves the
// parser's own details free. The last case fails on size: 10485760 filler characters plus 19 for
// the surrounding JSON make 10485779 bytes.
TEST_F(IdentityTest, BadInput) {
  struct Case {
    const char* label;
    std::string text;
    const char* error_start;
  };
  const Case cases[] = {
      {"not JSON", "{", "decode identity: parse error"},
      {"ill-formed UTF-8", "{\"subject\":\"\xE2\x82\"}", "decode identity: parse error"},
      {"array", "[1]", "decode identity: expected a JSON object, got array"},
      {"number subject", R"({"subject":1})", "decode identity: member \"subject\": expected string, got number"},
      {"roles as text", R"({"roles":"admin"})",
       "decode identity: member \"roles\": expected array of strings, got string"},
      {"roles with number", R"({"roles":["admin",1]})",
       "decode identity: member \"roles\": expected array of strings, got an element of type number"},
      {"time as number", R"({"expires_at":1714557600})",
       "decode identity: member \"expires_at\": expected RFC 3339 time string, got number"},
      {"time in another format", R"({"issued_at":"Wed, 01 May 2024 10:00:00 GMT"})",
       "decode identity: member \"issued_at\": parsing time"},
      {"10 MB token", R"({"token_string":")" + std::string(10 << 20, 'x') + R"("})",
       "decode identity: JSON text of 10485779 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto id = UnmarshalIdentity(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Text().starts_with(c.error_start)) << id.error().Text();
  }
}

}  // namespace
}  // namespace korvel::domain
