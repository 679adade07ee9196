// The boot layer without Central: configuration and log directories in a
// temporary directory, no reachable session bus (the credential store uses
// its fallback file under a temporary home), tokens that only the
// reading-only parser of the plain boot reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/boot.h"
#include "core/base64.h"
#include "core/colour.h"
#include "identity/credentials.h"
#include "logging/logger_factory.h"
#include "logging/writer.h"
#include "test_support/temp_dir.h"

namespace korvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfig = "korvel.yaml";

// A compact JWT with an arbitrary signature: enough for reading only.
std::string UnsignedToken(const std::string& subject, const std::string& role) {
  // Three base64url parts joined by dots. For subject agent-a and role korvel the payload reads
  // {"sub":"agent-a","rol":["korvel"],"iat":1700000000}. Both values go in unescaped, so they must
  // hold no quotes or backslashes.
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  const std::string payload = R"({"sub":")" + subject + R"(","rol":[")" + role + R"("],"iat":1700000000})";
  return EncodeBase64URL(header) + "." + EncodeBase64URL(payload) + "." + EncodeBase64URL("signature");
}

// Gives each test its own configuration and log directories below one home that the whole suite
// shares. They are passed through environment variables, so they must be set before a test boots
// anything. What a test leaves in the home itself stays there for the tests after it.
class BootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new korvel::testing::TempDir("korvel-boot-test");
    // With an empty path the lines below would set HOME to an empty value, so the setup stops
    // here.
    ASSERT_FALSE(home_->path().empty());
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*home_ / ".config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (*home_ / "no-bus").string()).c_str(), 1);
  }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    // The banner and error comparisons expect plain text; TearDown lifts the override again.
    OverrideColorForTesting(false);
    // The running test's name becomes the directory name, so tests that share the home do not see
    // each other's korvel.yaml or log files.
    dir_ = *home_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "log");
    ::setenv("KORVEL_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    ::setenv("KORVEL_LOG_DIR", (dir_ / "log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KORVEL_CONFIG_DIR");
    ::unsetenv("KORVEL_LOG_DIR");
    OverrideColorForTesting(std::nullopt);
  }

  // The stream truncates the file, so a second call in one test replaces the whole configuration.
  // The section must bring its own indentation and line end to nest under the korvel key.
  void WriteConfig(const std::string& korvel_section) {
    std::ofstream(dir_ / "config" / "korvel.yaml") << "korvel:\n" << korvel_section;
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on
  // after the call.
  void Store(const std::string& service, const std::string& key, const std::string& token) {
    auto store = identity::credentials::NewStore(std::make_shared<logging::LoggerFactoryAdapter>());
    ASSERT_TRUE(store) << store.error().Text();
    auto stored = (*store)->Set(service, key, token);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Made once for the suite and shared by its tests; deleting it in TearDownTestSuite removes the
  // directory tree.
  static korvel::testing::TempDir* home_;
  fs::path dir_;
};

korvel::testing::TempDir* BootTest::home_ = nullptr;

TEST_F(BootTest, NoConfigurationFileIsNotAnErrorForHelpAndNoAdmin) {
  EXPECT_FALSE(HasAdminIdentity());
  auto checked = ValidateConfiguredIdentityTokens(kConfig);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(IsConfigNotFoundError(checked.error())) << checked.error().Text();
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(checked.error().Text().rfind("configuration could not be loaded: ", 0), 0u);
  // The same prefix with another cause is not taken for a missing file, so the prefix alone does
  // not decide.
  EXPECT_FALSE(IsConfigNotFoundError(Error("configuration could not be loaded: unsupported format")));
  // Nothing was created: no log file, no credential file.
  EXPECT_TRUE(fs::is_empty(dir_ / "log"));
  // The home outlives each test, so this holds only if no earlier test in the same process has
  // left a credential directory there. Keep tests that store tokens after this one.
  EXPECT_FALSE(fs::exists(*home_ / ".config" / "korvel"));
}

TEST_F(BootTest, IdentityBootWithoutSubjectAsksForInit) {
  WriteConfig("  central_address: central.example\n");
  auto agent = BootAgentWithIdentity(kConfig);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(),
            "this Korvel does not have an identity; please run the init command before starting up this Korvel");
  // The same file passes here: with neither a subject nor an admin_subject configured, there is no
  // token to compare.
  EXPECT_TRUE(ValidateConfiguredIdentityTokens(kConfig));
}

// Each row writes a configuration, stores one token and asks both checks. Tokens of earlier rows
// are not removed, so each row configures a subject of its own. The two rows with a missing token
// store it under "someone-else", which makes the lookup of the configured subject fail. In the
// agent-b row the lookup succeeds, but the token inside names agent-x, so the comparison fails.
TEST_F(BootTest, StoredTokensAreCheckedAgainstTheConfiguration) {
  struct Case {
    const char* name;
    std::string section;
    std::string service, key, token;
    std::string error;  // empty: the check passes
    bool admin;         // HasAdminIdentity's answer
  };
  const Case cases[] = {
      {"matching agent", "  subject: agent-a\n", "korvel-agent", "agent-a", UnsignedToken("agent-a", "korvel"), "",
       false},
      {"other subject in the token", "  subject: agent-b\n", "korvel-agent", "agent-b",
       UnsignedToken("agent-x", "korvel"),
       "configured korvel subject \"agent-b\" does not match credential store identity subject \"agent-x\"", false},
      {"agent token without the korvel role", "  subject: agent-c\n", "korvel-agent", "agent-c",
       UnsignedToken("agent-c", "app"), "configured korvel identity \"agent-c\" does not have korvel role", false},
      {"agent token missing", "  subject: agent-f\n", "korvel-agent", "someone-else",
       UnsignedToken("someone-else", "korvel"),
       "korvel identity token is not accessible from credential store for subject \"agent-f\": read credential "
       "secret for service \"korvel-agent\" and key \"agent-f\": secret not found in keyring",
       false},
      {"matching administrator", "  admin_subject: admin-d\n", "korvel-agent-admin", "admin-d",
       UnsignedToken("admin-d", "admin"), "", true},
      {"administrator token missing", "  admin_subject: admin-e\n", "korvel-agent-admin", "someone-else",
       UnsignedToken("someone-else", "admin"),
       "admin identity token is not accessible from credential store for subject \"admin-e\": read credential "
       "secret for service \"korvel-agent-admin\" and key \"admin-e\": secret not found in keyring",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.section);
    Store(c.service, c.key, c.token);
    // The admin check always reads the default file in the configuration
    // directory, as at program start.
    EXPECT_EQ(HasAdminIdentity(), c.admin);
    auto checked = ValidateConfiguredIdentityTokens(kConfig);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      // Stops before error() is asked of a result that succeeded.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Text(), c.error);
      // Only a missing configuration file lets help go on.
      EXPECT_FALSE(IsConfigNotFoundError(checked.error()));
    }
  }
}

// Boots twice over the same directory, first without a file and then with a Central address. The
// first banner still names the path where the configuration would be, but has no Central line. A
// plain boot without an identity also works and leaves KorvelIdentity() null.
TEST_F(BootTest, BannerNamesCentralOnlyWithAConfiguration) {
  auto agent = BootAgent(kConfig);
  ASSERT_TRUE(agent) << agent.error().Text();
  // A wrong size ends the test here, before handlers[0] is read.
  ASSERT_EQ((*agent)->handlers.size(), 1u);
  EXPECT_EQ((*agent)->handlers[0]->JobType(), "marking-print");
  EXPECT_EQ((*agent)->KorvelIdentity(), nullptr);
  logging::StringWriter out;
  ASSERT_TRUE(IndicateMetaData(*(*agent)->config_store, *(*agent)->logger_factory, out));
  const std::string without = out.Contents();
  EXPECT_EQ(without.rfind("Version: ", 0), 0u) << without;
  // The newlines on both sides tie the label to the start of a line and the path to its end, so a
  // longer path would not match.
  EXPECT_NE(without.find("\nConfiguration: " + (dir_ / "config" / "korvel.yaml").string() + "\n"), std::string::npos);
  EXPECT_NE(without.find("\nLogging: " + (dir_ / "log").string() + "\n"), std::string::npos);
  EXPECT_EQ(without.find("Korvel Central"), std::string::npos);

  // The file appears only after the first boot, so a second agent is booted to show its effect;
  // the first one stays alive beside it until the test ends.
  WriteConfig("  central_address: central.example\n");
  auto configured = BootAgent(kConfig);
  ASSERT_TRUE(configured);
  logging::StringWriter again;
  ASSERT_TRUE(IndicateMetaData(*(*configured)->config_store, *(*configured)->logger_factory, again));
  EXPECT_NE(again.Contents().find("\nKorvel Central: central.example\n"), std::string::npos) << again.Contents();
}

}  // namespace
}  // namespace korvel::agent
