/*
 * Checks how the agent and admin identity stores divide their state between a configuration file,
 * which names the subject, and a credential store, which holds the token under a service name and
 * that subject. The fixture points the configuration at a temporary directory and hands both
 * stores a fake credential store whose entries, call list and injected failure the tests set and
 * read. Tests write a file, run one or more store operations, then compare the recorded calls with
 * the file as a newly opened store reads it. That shows both the order of the two writes and what
 * remains when one of them fails.
 */
#include "identity/identity_store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/local_file_config_store.h"
#include "fakes.h"
#include "identity/admin_identity_store.h"
#include "logging/testing.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::identity {
namespace {

namespace fs = std::filesystem;
using identity::testing::FakeCredentialStore;
using logging::testing::CapturingLoggerFactory;

using korvel::testing::ReadFile;
using korvel::testing::TempDir;

// A configuration store that answers a fixed result, for the checks that a
// real store cannot reach.
class FixedConfigStore final : public config::LocalConfigStore {
 public:
  // Config, Init and Load give this same answer, so a case does not depend on which of them the
  // identity store calls. Saving succeeds, which leaves the answer as the one possible source of a
  // configuration error.
  explicit FixedConfigStore(Result<std::shared_ptr<config::LocalAppConfig>> answer) : answer_(std::move(answer)) {}
  Result<std::shared_ptr<config::LocalAppConfig>> Config() override { return answer_; }
  fs::path ConfigDir() const override { return "/nowhere"; }
  fs::path ConfigFilePath() const override { return "/nowhere/korvel.yaml"; }
  Result<> EnsureSavePossible() override { return Ok(); }
  Result<std::shared_ptr<config::LocalAppConfig>> Init() override { return answer_; }
  Result<std::shared_ptr<config::LocalAppConfig>> Load() override { return answer_; }
  Result<> Save() override { return Ok(); }

 private:
  Result<std::shared_ptr<config::LocalAppConfig>> answer_;
};

// A real configuration store in a temporary KORVEL_CONFIG_DIR and a fake
// credential store.
class IdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // directory of its own.
    ASSERT_FALSE(root_.path().empty());
    ::setenv("KORVEL_CONFIG_DIR", root_.path().c_str(), 1);
    // The default logger outlives a single test, so it is kept here and put back in TearDown.
    saved_logger_ = logging::Default();
    credentials_ = std::make_shared<FakeCredentialStore>();
  }
  void TearDown() override {
    logging::SetDefault(saved_logger_);
    ::unsetenv("KORVEL_CONFIG_DIR");
  }

  // Writes korvel.yaml with the subjects (empty: left out) and opens a
  // store over it.
  std::shared_ptr<config::LocalConfigStore> ConfigWith(const std::string& subject, const std::string& admin) {
    // Opening the stream truncates the file, so a second call within a test replaces the earlier
    // configuration.
    std::ofstream out(root_ / "korvel.yaml");
    out << "korvel:\n  central_address: central.test\n";
    // The double quotes keep surrounding blanks as part of the YAML value, so a subject such as "
    // agent-1 " reaches the store untrimmed.
    if (!subject.empty()) out << "  subject: \"" << subject << "\"\n";
    if (!admin.empty()) out << "  admin_subject: \"" << admin << "\"\n";
    // Closed before the store opens so that the buffered text is on disk when it is read.
    out.close();
    return OpenConfig();
  }

  // Writes no file, and opening succeeds even when korvel.yaml is missing; that error appears once
  // the configuration is loaded. A failed open is recorded and returns null.
  std::shared_ptr<config::LocalConfigStore> OpenConfig() {
    auto store = config::NewLocalFileConfigStore("korvel.yaml", factory_);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::shared_ptr<config::LocalConfigStore>(std::move(*store)) : nullptr;
  }

  // The agent section as a fresh store reads it from the file.
  config::KorvelAgentConfig OnDisk() {
    // A separate store is opened because the one under test may hold a cached configuration that
    // was never saved.
    auto store = OpenConfig();
    auto config = store->Load();
    EXPECT_TRUE(config) << config.error().Text();
    return config ? (*config)->korvel : config::KorvelAgentConfig{};
  }

  TempDir root_{"korvel-identity-store"};
  logging::Logger saved_logger_;
  std::shared_ptr<CapturingLoggerFactory> factory_ = std::make_shared<CapturingLoggerFactory>();
  // Shared with the stores under test, so entries seeded here are visible to them and their calls
  // can be read back here.
  std::shared_ptr<FakeCredentialStore> credentials_;
};

using AgentStore = ::korvel::identity::identity_store::Store;
using AdminStore = ::korvel::identity::admin_identity_store::Store;

TEST_F(IdentityStoreTest, ConfigurationIsCheckedFirstInOrder) {
  auto app = std::make_shared<config::LocalAppConfig>();
  struct Case {
    const char* name;
    std::shared_ptr<config::LocalConfigStore> config_store;
    std::shared_ptr<CredentialStore> credentials;
    std::string want;
  };
  // Each row breaks one thing and leaves the rest usable. The last row is a load that succeeds but
  // carries a null pointer, which must be told apart from a load that fails.
  const Case cases[] = {
      {"no config store", nullptr, credentials_, "config store is nil"},
      {"no credential store", std::make_shared<FixedConfigStore>(app), nullptr, "credential store is nil"},
      {"load fails", std::make_shared<FixedConfigStore>(Fail("disk gone")), credentials_,
       "configuration could not be loaded: disk gone"},
      {"no configuration", std::make_shared<FixedConfigStore>(std::shared_ptr<config::LocalAppConfig>()), credentials_,
       "korvel configuration is not initialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStore agent(c.config_store, c.credentials);
    AdminStore admin(c.config_store, c.credentials);
    // The casts give both pointers one type, which the braced list needs, and run the same checks
    // through the common interface.
    for (IdentityStore* store : {static_cast<IdentityStore*>(&agent), static_cast<IdentityStore*>(&admin)}) {
      EXPECT_EQ(store->GetTokenString().error().Text(), c.want);
      // The blank arguments would be refused as well, so getting the configuration message proves
      // that the configuration is checked before them.
      EXPECT_EQ(store->SetTokenString("", "").error().Text(), c.want);
      EXPECT_EQ(store->DeleteTokenString("").error().Text(), c.want);
    }
  }
  EXPECT_TRUE(credentials_->calls.empty());
}

// No file is written here. The text is compared by prefix, since the rest comes from the
// configuration store, and the not-found kind must survive the added prefix.
TEST_F(IdentityStoreTest, MissingConfigurationFileIsALoadError) {
  auto config = OpenConfig();
  AgentStore store(config, credentials_);
  auto token = store.GetTokenString();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text().rfind("configuration could not be loaded: ", 0), 0u) << token.error().Text();
  EXPECT_TRUE(token.error().IsNotFound());
}

TEST_F(IdentityStoreTest, AgentGetNeedsAConfiguredSubject) {
  AgentStore store(ConfigWith("", ""), credentials_);
  auto token = store.GetTokenString();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "korvel identity is not initialized");
  EXPECT_TRUE(credentials_->calls.empty()) << "the credential store is not touched";
}

// The file holds " agent-1 " with blanks, yet both the message and the lookup use "agent-1".
TEST_F(IdentityStoreTest, AgentGetReadsTheConfiguredSubject) {
  AgentStore store(ConfigWith(" agent-1 ", ""), credentials_);
  auto missing = store.GetTokenString();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "korvel identity token is not accessible from credential store for subject \"agent-1\": secret not "
            "found in keyring");
  // The same store object finds the token now, so an earlier failed lookup is not remembered.
  credentials_->entries[{"korvel-agent", "agent-1"}] = "tok";
  auto token = store.GetTokenString();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok");
}

// With no subject configured, the first set trims " x " to "x", stores the token under it and
// saves it. From then on another subject is refused, while "x" may refresh its token.
TEST_F(IdentityStoreTest, AgentSetRecordsTheFirstSubjectAndKeepsIt) {
  AgentStore store(ConfigWith("", ""), credentials_);
  ASSERT_TRUE(store.SetTokenString(" x ", "token-x"));
  EXPECT_EQ((credentials_->entries[{"korvel-agent", "x"}]), "token-x");
  EXPECT_EQ(OnDisk().subject, "x");

  credentials_->calls.clear();
  auto other = store.SetTokenString("y", "token-y");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "configured korvel subject \"x\" does not match refreshed identity subject \"y\"");
  EXPECT_TRUE(credentials_->calls.empty()) << "nothing is stored";

  const std::string before = ReadFile(root_ / "korvel.yaml");
  ASSERT_TRUE(store.SetTokenString("x", "token-x2"));
  EXPECT_EQ((credentials_->entries[{"korvel-agent", "x"}]), "token-x2");
  EXPECT_EQ(ReadFile(root_ / "korvel.yaml"), before) << "the same subject saves nothing";
}

TEST_F(IdentityStoreTest, SetRefusesBlankSubjectOrToken) {
  auto config = ConfigWith("", "");
  AgentStore agent(config, credentials_);
  AdminStore admin(config, credentials_);
  // Whitespace alone counts as blank, tabs and newlines included, and is refused before the
  // credential store is called.
  for (IdentityStore* store : {static_cast<IdentityStore*>(&agent), static_cast<IdentityStore*>(&admin)}) {
    EXPECT_EQ(store->SetTokenString(" \t", "t").error().Text(), "subject is blank");
    EXPECT_EQ(store->SetTokenString("s", " \n").error().Text(), "token string is blank");
    EXPECT_EQ(store->DeleteTokenString("  ").error().Text(), "subject is blank");
  }
  EXPECT_TRUE(credentials_->calls.empty());
}

// The token is written before the subject is saved, so a failed credential write leaves no subject
// on disk without a token.
TEST_F(IdentityStoreTest, AgentSetCredentialFailureKeepsConfiguration) {
  AgentStore store(ConfigWith("", ""), credentials_);
  credentials_->fail_set = Error("keyring locked");
  auto set = store.SetTokenString("x", "t");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "store korvel token in credential store: keyring locked");
  EXPECT_EQ(OnDisk().subject, "");
}

// The opposite failure: the token is already stored when saving the subject fails, and it is not
// rolled back.
TEST_F(IdentityStoreTest, AgentSaveFailureLeavesTheTokenStored) {
  auto config = ConfigWith("", "");
  AgentStore store(config, credentials_);
  ASSERT_TRUE(config->Config());  // mapped and cached before the file goes away
  fs::remove(root_ / "korvel.yaml");
  // A directory in place of the file makes the save fail, while the cached configuration lets the
  // call get that far.
  fs::create_directory(root_ / "korvel.yaml");
  auto set = store.SetTokenString("x", "t");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "config path points to a directory: " + (root_ / "korvel.yaml").string());
  EXPECT_EQ((credentials_->entries[{"korvel-agent", "x"}]), "t");
}

TEST_F(IdentityStoreTest, AgentDeleteClearsTheConfiguredSubject) {
  AgentStore store(ConfigWith("agent-1", ""), credentials_);
  credentials_->entries[{"korvel-agent", "other"}] = "t";
  // The argument is not compared with the configured subject: deleting "other" also clears
  // "agent-1" from the file.
  ASSERT_TRUE(store.DeleteTokenString(" other "));
  EXPECT_EQ(credentials_->calls, (std::vector<std::string>{"delete korvel-agent other"}));
  EXPECT_EQ(OnDisk().subject, "") << "cleared whichever subject was deleted";

  // No entry was ever stored for "agent-1", so the credential store's not-found error is passed on
  // with a prefix.
  auto missing = store.DeleteTokenString("agent-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "delete korvel token from credential store: secret not found in keyring");
}

TEST_F(IdentityStoreTest, AdminGetMessages) {
  // An agent subject alone does not initialize the admin identity; the two are configured
  // separately.
  AdminStore unset(ConfigWith("agent-1", ""), credentials_);
  EXPECT_EQ(unset.GetTokenString().error().Text(), "admin identity is not initialized");
  EXPECT_TRUE(credentials_->calls.empty());

  AdminStore store(ConfigWith("agent-1", "admin-a"), credentials_);
  EXPECT_EQ(store.GetTokenString().error().Text(),
            "admin identity token is not accessible from credential store for subject \"admin-a\": secret not found "
            "in keyring");
  credentials_->entries[{"korvel-agent-admin", "admin-a"}] = "tok";
  EXPECT_EQ(store.GetTokenString().value(), "tok");
}

// The new token is stored first and the old one removed after it. The agent subject in the same
// file stays as it was.
TEST_F(IdentityStoreTest, AdminSetReplacesThePreviousAdministrator) {
  AdminStore store(ConfigWith("agent-1", "a"), credentials_);
  credentials_->entries[{"korvel-agent-admin", "a"}] = "token-a";
  ASSERT_TRUE(store.SetTokenString("b", "token-b"));
  EXPECT_EQ(credentials_->calls, (std::vector<std::string>{"set korvel-agent-admin b", "delete korvel-agent-admin a"}));
  // Counted before the lookup below, because indexing a map inserts a missing key and would change
  // the size.
  EXPECT_EQ(credentials_->entries.size(), 1u);
  EXPECT_EQ((credentials_->entries[{"korvel-agent-admin", "b"}]), "token-b");
  EXPECT_EQ(OnDisk().admin_subject, "b");
  EXPECT_EQ(OnDisk().subject, "agent-1");
}

// No entry is seeded for "a", so removing it fails after "b" has been stored. The subject is saved
// last, so the file still names "a".
TEST_F(IdentityStoreTest, AdminSetFailsWhenThePreviousEntryIsGone) {
  AdminStore store(ConfigWith("agent-1", "a"), credentials_);
  auto set = store.SetTokenString("b", "token-b");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "remove previous admin token from credential store: secret not found in keyring");
  EXPECT_EQ((credentials_->entries[{"korvel-agent-admin", "b"}]), "token-b") << "stored before the removal";
  EXPECT_EQ(OnDisk().admin_subject, "a");
}

TEST_F(IdentityStoreTest, AdminSetFirstAndSameSubject) {
  AdminStore store(ConfigWith("agent-1", ""), credentials_);
  ASSERT_TRUE(store.SetTokenString(" a ", "token-a"));
  EXPECT_EQ(credentials_->calls, (std::vector<std::string>{"set korvel-agent-admin a"}));
  EXPECT_EQ(OnDisk().admin_subject, "a");

  credentials_->calls.clear();
  const std::string before = ReadFile(root_ / "korvel.yaml");
  // Refreshing the same subject must not delete the previous entry: it has the same key, so the
  // token just written would be lost.
  ASSERT_TRUE(store.SetTokenString("a", "token-a2"));
  EXPECT_EQ(credentials_->calls, (std::vector<std::string>{"set korvel-agent-admin a"}));
  EXPECT_EQ(ReadFile(root_ / "korvel.yaml"), before);

  credentials_->fail_set = Error("locked");
  EXPECT_EQ(store.SetTokenString("c", "t").error().Text(), "store admin token in credential store: locked");
}

// Clears the admin subject and leaves the agent subject alone. A second delete reports the missing
// entry rather than succeeding silently.
TEST_F(IdentityStoreTest, AdminDeleteClearsTheAdminSubject) {
  AdminStore store(ConfigWith("agent-1", "a"), credentials_);
  credentials_->entries[{"korvel-agent-admin", "a"}] = "token-a";
  ASSERT_TRUE(store.DeleteTokenString("a"));
  EXPECT_TRUE(credentials_->entries.empty());
  EXPECT_EQ(OnDisk().admin_subject, "");
  EXPECT_EQ(OnDisk().subject, "agent-1");
  EXPECT_EQ(store.DeleteTokenString("a").error().Text(),
            "delete admin token from credential store: secret not found in keyring");
}

// These factories take a logger factory where the constructors take a credential store. A null one
// comes back as an error, with the same text for both stores.
TEST_F(IdentityStoreTest, NewStoresNeedALoggerFactory) {
  auto agent = identity_store::NewStore(ConfigWith("", ""), nullptr);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(), "credentials logger factory is nil");
  auto admin = admin_identity_store::NewStore(ConfigWith("", ""), nullptr);
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().Text(), "credentials logger factory is nil");
}

}  // namespace
}  // namespace korvel::identity
