// The agent boot levels in process against the Central double: the
// identity boot with the verifying parser, the renewal of the agent
// identity, and the admin boot with the attachment condition of the
// admin-only commands. No session bus: the credential store uses its
// fallback file under a temporary home.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/boot.h"
#include "core/colour.h"
#include "identity/credentials.h"
#include "identity/request_context.h"
#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "logging/logger_factory.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::agent {
namespace {

using Json = nlohmann::json;
using testing::CentralSim;

// WriteConfig spells this file name out again, in the directory KORVEL_CONFIG_DIR points to, so
// the two must stay the same or the boots find no configuration.
constexpr std::string_view kConfig = "korvel.yaml";

// One double serves the whole suite, while home, configuration, logs and credential store are new
// for each test. Tokens registered at the double therefore outlive a test, and each test uses
// subjects of its own.
class AgentBootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = CentralSim::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    // The fixture owns the double through a raw static pointer from here until TearDownTestSuite
    // deletes it. If Start fails, the assertion above returns early and sim_ stays null, which
    // SetUp turns into a failure of each test.
    sim_ = sim->release();
  }
  static void TearDownTestSuite() {
    if (sim_ != nullptr) {
      EXPECT_TRUE(sim_->Stop());
    }
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    OverrideColorForTesting(false);
    // The variables are set before NewStore below, so that the store opened here and the one used
    // by the boot under test look in the same temporary home.
    env_.Set("HOME", (dir_ / "home").string());
    env_.Set("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string());
    // Nothing creates this socket path, so a connection to the session bus cannot succeed and a
    // developer's real keyring stays out of the test.
    env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    env_.Set("KORVEL_CONFIG_DIR", (dir_ / "config").string());
    env_.Set("KORVEL_LOG_DIR", (dir_ / "log").string());
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "log");
    auto store = identity::credentials::NewStore(std::make_shared<logging::LoggerFactoryAdapter>());
    ASSERT_TRUE(store) << store.error().Text();
    credentials_ = std::move(*store);
  }
  // Takes back the override made in SetUp, which would otherwise stay in force for later tests in
  // the same process.
  void TearDown() override { OverrideColorForTesting(std::nullopt); }

  // A token of the double, registered there, for subject with role.
  std::string Mint(const std::string& subject, const std::string& role) {
    Json body{{"subject", subject}, {"roles", Json::array({role})}, {"register", true}};
    auto r = testing::HttpCall("POST", sim_->TestUrl("/tokens"), body.dump());
    // EXPECT is used because ASSERT only compiles in functions returning void. After a failure the
    // caller goes on with an empty token.
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().Text());
    return r ? r->Json().value("token", "") : "";
  }

  void Store(const std::string& service, const std::string& key, const std::string& token) {
    auto stored = credentials_->Set(service, key, token);
    // A failed assertion leaves only this helper; the calling test carries on and fails later at
    // its boot.
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Without admin_subject the key is left out altogether rather than written empty. The admin test
  // calls this twice and relies on the second text replacing the first.
  void WriteConfig(const std::string& subject, const std::string& admin_subject = {}) {
    std::string text = "korvel:\n  subject: " + subject + "\n";
    if (!admin_subject.empty()) text += "  admin_subject: " + admin_subject + "\n";
    text += "  central_address: " + sim_->Address() + "\n  central_protocol: http\n  central_message_protocol: ws\n";
    testing::WriteFile(dir_ / "config" / "korvel.yaml", text);
  }

  static CentralSim* sim_;
  testing::TempDir dir_{"korvel-boot-it"};
  testing::ScopedEnv env_;
  std::unique_ptr<identity::credentials::Store> credentials_;
};

CentralSim* AgentBootTest::sim_ = nullptr;

TEST_F(AgentBootTest, IdentityBootVerifiesAndRenewalReplacesTheStoredToken) {
  const std::string token = Mint("boot-agent", "korvel");
  // The boot finds the token by service name and subject, so the key here has to equal the subject
  // written to the configuration in the next line.
  Store("korvel-agent", "boot-agent", token);
  WriteConfig("boot-agent");

  auto agent = BootAgentWithIdentity(kConfig);
  ASSERT_TRUE(agent) << agent.error().Text();
  auto identity = (*agent)->KorvelIdentity();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->subject, "boot-agent");
  EXPECT_EQ(identity->token_string, token);
  EXPECT_EQ(identity->issuer, sim_->Url());
  // The identity is reachable in two ways, from the agent and from its context; both have to name
  // the same token.
  ASSERT_NE(identity::FromContext((*agent)->ctx), nullptr);
  EXPECT_EQ(identity::FromContext((*agent)->ctx)->token_id, identity->token_id);

  // The "agent" logger was made before the configuration was read, so it
  // keeps the console output it started with.
  ::testing::internal::CaptureStdout();
  // The result is reduced to a bool and asserted only after the capture has ended. An assertion in
  // between could return with stdout still captured and its message hidden.
  const bool renewed_ok = RenewKorvelIdentity(**agent).has_value();
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(renewed_ok);
  auto renewed = (*agent)->KorvelIdentity();
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(renewed->subject, "boot-agent");
  // The variable identity still holds what the boot loaded, so a new token id proves that a
  // different token was issued for the same subject.
  EXPECT_NE(renewed->token_id, identity->token_id);
  EXPECT_EQ(identity::FromContext((*agent)->ctx)->token_id, renewed->token_id);
  // The renewed token must sit under the same service and key, or the next boot would load the
  // replaced one.
  auto stored = credentials_->Get("korvel-agent", "boot-agent");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(*stored, renewed->token_string);

  EXPECT_NE(console.find("INFO  [agent] Refreshed identity with Korvel Central"), std::string::npos) << console;
  // No token in any output.
  for (const std::string& text : {console, testing::ReadFile(dir_ / "log" / "korvel.log"),
                                  testing::ReadFile(dir_ / "log" / "korvel.error.log")}) {
    // Both the replaced and the new token are searched for, since the renewal handles the two of
    // them.
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find(renewed->token_string), std::string::npos);
  }
}

TEST_F(AgentBootTest, AdminBootMakesTheAdministratorTheActingIdentity) {
  Store("korvel-agent", "boot-agent-2", Mint("boot-agent-2", "korvel"));
  WriteConfig("boot-agent-2");
  EXPECT_FALSE(HasAdminIdentity());
  // The agent's own identity is complete at this point, so the missing admin_subject is the only
  // reason left for the refusal.
  auto no_admin = BootAgentWithAdminIdentity(kConfig);
  ASSERT_FALSE(no_admin);
  EXPECT_EQ(no_admin.error().Text(),
            "this Korvel does not have an admin identity; please run the admin-register command on the central "
            "host to register an admin");

  // Administrator tokens live under a service name of their own, apart from the agent's tokens.
  Store("korvel-agent-admin", "boot-admin", Mint("boot-admin", "admin"));
  WriteConfig("boot-agent-2", "boot-admin");
  EXPECT_TRUE(HasAdminIdentity());
  auto agent = BootAgentWithAdminIdentity(kConfig);
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_NE((*agent)->AdminIdentity(), nullptr);
  EXPECT_EQ((*agent)->AdminIdentity()->subject, "boot-admin");
  ASSERT_NE((*agent)->KorvelIdentity(), nullptr);
  EXPECT_EQ((*agent)->KorvelIdentity()->subject, "boot-agent-2");
  // Both identities are loaded, but the context carries the administrator, unlike after an
  // identity boot, where it carries the agent.
  auto acting = identity::FromContext((*agent)->ctx);
  ASSERT_NE(acting, nullptr);
  EXPECT_EQ(acting->subject, "boot-admin");

  // Without the administrator's token the admin-only commands stay away and
  // every identity boot fails, because it checks the admin token too.
  ASSERT_TRUE(credentials_->Delete("korvel-agent-admin", "boot-admin"));
  EXPECT_FALSE(HasAdminIdentity());
  auto broken = BootAgentWithIdentity(kConfig);
  ASSERT_FALSE(broken);
  // rfind with position 0 can only match at the start, so this is a prefix test. What follows the
  // colon is the store's own reason and is left open.
  EXPECT_EQ(broken.error().Text().rfind(
                "admin identity token is not accessible from credential store for subject \"boot-admin\": ", 0),
            0u)
      << broken.error().Text();
}

TEST_F(AgentBootTest, StoredTokenOfAnotherRoleIsRefused) {
  // The token is genuine and stored where the boot looks for it, which leaves the role "app" as
  // the only thing to object to.
  Store("korvel-agent", "boot-app", Mint("boot-app", "app"));
  WriteConfig("boot-app");
  auto agent = BootAgentWithIdentity(kConfig);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(), "configured korvel identity \"boot-app\" does not have korvel role");
}

}  // namespace
}  // namespace korvel::agent
