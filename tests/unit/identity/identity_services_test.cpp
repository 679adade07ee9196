/*
 * Tests the services that combine a token parser, a local identity store and a provider for Korvel
 * Central, with fakes in place of all three. A test puts tokens into the parser and answers into
 * the provider, calls a service, and compares the result or the full error text. The fakes also
 * log their calls as short strings, which show in what order things happened and what was left
 * alone. Register, refresh and remove go to the provider first and to the store afterwards, so a
 * failed remote call leaves the store unchanged. Import is the exception: it takes its identity
 * from a token file.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "identity/admin_identity_service.h"
#include "identity/identity_runtime.h"
#include "identity/identity_service.h"
#include "identity/korvel_identity_service.h"
#include "identity/request_context.h"
#include "test_support/temp_dir.h"

namespace korvel::identity {
namespace {

namespace fs = std::filesystem;
using domain::Identity;
using identity::testing::FakeAdminProvider;
using identity::testing::FakeIdentityStore;
using identity::testing::FakeKorvelProvider;
using identity::testing::FakeParser;
using identity::testing::MakeIdentity;

// Makes a vector of strings to compare with a fake's call log, since a bare braced list cannot be
// passed to EXPECT_EQ.
std::vector<std::string> Calls(std::initializer_list<const char*> calls) { return {calls.begin(), calls.end()}; }

// Both services work on one IdentityService, and so on one parser and one store. The fakes are
// held by shared pointer, which lets a test change their answers after the services exist. The
// order of the members matters: each is built from those above it.
class ServicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeParser> parser_ = std::make_shared<FakeParser>();
  std::shared_ptr<FakeIdentityStore> store_ = std::make_shared<FakeIdentityStore>();
  std::shared_ptr<IdentityService> service_ = std::make_shared<IdentityService>(parser_, store_);
  std::shared_ptr<FakeKorvelProvider> korvel_provider_ = std::make_shared<FakeKorvelProvider>();
  std::shared_ptr<FakeAdminProvider> admin_provider_ = std::make_shared<FakeAdminProvider>();
  KorvelIdentityService korvel_{service_, korvel_provider_};
  AdminIdentityService admin_{service_, admin_provider_};
};

// --- IdentityRuntime ---

TEST(IdentityRuntimeTest, RecordsTheIdentityAndItsContext) {
  IdentityRuntime runtime;
  EXPECT_EQ(runtime.Identity(), nullptr);
  EXPECT_EQ(FromContext(runtime.Context()), nullptr);

  // Set without a base context both returns the new context and records it, so the identity can be
  // found through either one.
  auto ctx = runtime.Set(std::nullopt, MakeIdentity("agent-1", "t"));
  ASSERT_NE(FromContext(ctx), nullptr);
  EXPECT_EQ(FromContext(ctx)->subject, "agent-1");
  EXPECT_EQ(FromContext(runtime.Context())->subject, "agent-1");
  EXPECT_EQ(runtime.Identity()->subject, "agent-1");

  auto cancellable = Context().WithCancel();
  // The null pointer clears the recorded identity. The new context comes from the base passed here
  // and not from the one recorded before, in which agent-1 would still be found.
  auto derived = runtime.Set(cancellable.context, std::shared_ptr<const Identity>());
  EXPECT_EQ(runtime.Identity(), nullptr);
  EXPECT_EQ(FromContext(derived), nullptr) << "a null identity leaves the base context as it is";
  // Cancelled after Set, so the recorded context has to follow its base and not just copy its
  // state.
  cancellable.cancel.Cancel();
  EXPECT_TRUE(runtime.Context().Stopped()) << "the recorded context is derived from the base";
}

// --- IdentityService ---

TEST_F(ServicesTest, LoadParsesTheStoredToken) {
  parser_->Add(MakeIdentity("agent-1", "tok"));
  store_->token = "tok";
  auto loaded = service_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->subject, "agent-1");

  // The same token is now rejected. Parser errors get the prefix "identity cannot be verified".
  parser_->Reject("tok", "invalid token: claims have expired");
  EXPECT_EQ(service_->Load().error().Text(), "identity cannot be verified: invalid token: claims have expired");

  // The token is still rejected at this point, so getting the store's error shows that the store
  // is read before the parser is asked.
  store_->fail_get = Error("korvel identity is not initialized");
  EXPECT_EQ(service_->Load().error().Text(), "korvel identity is not initialized") << "store errors unwrapped";
}

TEST_F(ServicesTest, LocalOperationsWrapStoreErrors) {
  Identity identity = MakeIdentity("agent-1", "tok");
  ASSERT_TRUE(service_->Save(&identity));
  // The store logs a write as "set", the subject and the token.
  EXPECT_EQ(store_->calls, Calls({"set agent-1 tok"}));
  EXPECT_TRUE(parser_->parsed.empty()) << "saved without parsing";

  // Save and RemoveLocal each put their own prefix before the store's error, unlike Load, which
  // passes it on as it is.
  store_->fail_set = Error("subject is blank");
  EXPECT_EQ(service_->Save(&identity).error().Text(),
            "identity cannot be persisted in credential store: subject is blank");
  store_->fail_delete = Error("gone");
  EXPECT_EQ(service_->RemoveLocal("agent-1").error().Text(), "identity cannot be removed from credential store: gone");
}

// Missing collaborators are accepted by the constructors and reported by the call that needs them.
// When several are missing, the text shows which one is checked first.
TEST(IdentityServiceGuardsTest, NamesTheMissingCollaborator) {
  auto store = std::make_shared<FakeIdentityStore>();
  auto parser = std::make_shared<FakeParser>();
  Identity identity;
  EXPECT_EQ(IdentityService(nullptr, nullptr).Load().error().Text(), "identity parser is nil");
  EXPECT_EQ(IdentityService(parser, nullptr).Load().error().Text(), "identity store is nil");
  // Load names the parser first, but Save and RemoveLocal do not need one: with both missing they
  // name the store. Save checks the store before the identity.
  EXPECT_EQ(IdentityService(nullptr, nullptr).Save(&identity).error().Text(), "identity store is nil");
  EXPECT_EQ(IdentityService(nullptr, store).Save(nullptr).error().Text(), "identity is nil");
  EXPECT_EQ(IdentityService(nullptr, nullptr).RemoveLocal("x").error().Text(), "identity store is nil");

  // Without an IdentityService the local operations name the outer service, Korvel or admin, and
  // not the parser or store beneath it.
  KorvelIdentityService korvel(nullptr, nullptr);
  AdminIdentityService admin(nullptr, nullptr);
  EXPECT_EQ(korvel.Load().error().Text(), "korvel identity service is not initialized");
  EXPECT_EQ(korvel.Save(&identity).error().Text(), "korvel identity service is not initialized");
  EXPECT_EQ(korvel.RemoveLocal("x").error().Text(), "korvel identity service is not initialized");
  EXPECT_EQ(admin.Load().error().Text(), "admin identity service is not initialized");
  EXPECT_EQ(admin.Save(&identity).error().Text(), "admin identity service is not initialized");
  EXPECT_EQ(admin.RemoveLocal("x").error().Text(), "admin identity service is not initialized");

  const Context ctx;
  // The identity service is missing here too, yet the provider is named, so the remote operations
  // check the provider first.
  EXPECT_EQ(korvel.Register(ctx, "n").error().Text(), "korvel identity provider is nil");
  EXPECT_EQ(korvel.Refresh(ctx, &identity).error().Text(), "korvel identity provider is nil");
  EXPECT_EQ(korvel.Remove(ctx, "x").error().Text(), "korvel identity provider is nil");
  EXPECT_EQ(korvel.Presentation(ctx, "x").error().Text(), "korvel identity provider is nil");
  EXPECT_EQ(admin.RegisterWithNameAndEmail(ctx, "n", "e").error().Text(), "admin identity provider is nil");
  EXPECT_EQ(admin.Refresh(ctx, &identity).error().Text(), "admin identity provider is nil");
  EXPECT_EQ(admin.Remove(ctx, "x").error().Text(), "admin identity provider is nil");

  // With a provider, refresh checks the local half before calling out.
  auto korvel_provider = std::make_shared<FakeKorvelProvider>();
  auto admin_provider = std::make_shared<FakeAdminProvider>();
  struct Case {
    const char* name;
    std::shared_ptr<IdentityService> service;
    const Identity* identity;
    const char* want;
  };
  // Refresh looks for the service, then its store, then the identity to refresh.
  const Case cases[] = {
      {"no service", nullptr, &identity, "identity service is nil"},
      {"no store", std::make_shared<IdentityService>(parser, nullptr), &identity, "identity store is nil"},
      {"no identity", std::make_shared<IdentityService>(parser, store), nullptr, "identity is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KorvelIdentityService(c.service, korvel_provider).Refresh(ctx, c.identity).error().Text(), c.want);
    EXPECT_EQ(AdminIdentityService(c.service, admin_provider).Refresh(ctx, c.identity).error().Text(), c.want);
  }
  // No remote call may have been made: a token renewed at Central could not be kept without a
  // store.
  EXPECT_TRUE(korvel_provider->calls.empty());
  EXPECT_TRUE(admin_provider->calls.empty());
}

// --- KorvelIdentityService ---

TEST_F(ServicesTest, RegisterWithABlankNameRegistersWithoutName) {
  // The fake provider has a separate answer for each operation, so the returned subject shows
  // which of the two registrations was used.
  korvel_provider_->answers["register"] = MakeIdentity("random-1", "tok-r");
  korvel_provider_->answers["register-with-name"] = MakeIdentity("line-3", "tok-n");
  auto blank = korvel_.Register(Context(), "  ");
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_EQ(blank->subject, "random-1");
  auto named = korvel_.Register(Context(), "line 3");
  ASSERT_TRUE(named) << named.error().Text();
  // The log holds the operation, its argument and, after "as", the acting subject, with "-" for
  // none. The two spaces after the first register surround an empty argument.
  EXPECT_EQ(korvel_provider_->calls, Calls({"register  as -", "register-with-name line 3 as -"}));
  EXPECT_EQ(store_->calls, Calls({"set random-1 tok-r", "set line-3 tok-n"}));
}

TEST_F(ServicesTest, RegisterFailures) {
  korvel_provider_->answers["register"] = Fail("register failed with status code 500 Internal Server Error");
  EXPECT_EQ(korvel_.Register(Context(), "").error().Text(),
            "korvel could not be registered at Korvel Central: register failed with status code 500 Internal "
            "Server Error");
  // A successful answer without an identity is treated as a failure, since there is nothing to
  // store.
  korvel_provider_->answers["register"] = std::optional<Identity>();
  EXPECT_EQ(korvel_.Register(Context(), "").error().Text(), "korvel registration returned no identity");
  EXPECT_TRUE(store_->calls.empty());

  korvel_provider_->answers["register"] = MakeIdentity("a", "t");
  // Here the remote half has succeeded and the local one fails. The text says so, because the
  // registration exists at Central although the configuration was not saved.
  store_->fail_set = Error("no write permission for /etc/korvel/korvel.yaml");
  EXPECT_EQ(korvel_.Register(Context(), "").error().Text(),
            "registered at Korvel Central but could not save local configuration: identity cannot be persisted in "
            "credential store: no write permission for /etc/korvel/korvel.yaml");
}

TEST_F(ServicesTest, RefreshReplacesTheStoredToken) {
  const Identity current = MakeIdentity("agent-1", "old");
  // The context carries the identity that makes the call, which is why the log below ends in "as
  // agent-1".
  const Context ctx = WithIdentity(Context(), &current);
  korvel_provider_->answers["refresh"] = MakeIdentity("agent-1", "new");
  auto refreshed = korvel_.Refresh(ctx, &current);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_EQ(refreshed->token_string, "new");
  EXPECT_EQ(korvel_provider_->calls, Calls({"refresh agent-1 as agent-1"}));
  // There is a single write, with the new token; the old one is not deleted first.
  EXPECT_EQ(store_->calls, Calls({"set agent-1 new"}));
}

TEST_F(ServicesTest, RefreshFailures) {
  const Identity current = MakeIdentity("agent-1", "old");
  struct Case {
    const char* name;
    IdentityResult answer;
    const char* want;
  };
  // The answer is checked before it is stored. A subject of blanks counts as blank, and the
  // comparison with the current subject is case-sensitive, so Agent-1 is refused for agent-1.
  const Case cases[] = {
      {"provider fails", Fail("refresh failed with status code 403 Forbidden"),
       "refresh identity is not possible: refresh failed with status code 403 Forbidden"},
      {"no identity", std::optional<Identity>(), "refresh identity returned nil"},
      {"blank subject", MakeIdentity(" ", "t"), "refresh identity returned a blank subject"},
      {"other case", MakeIdentity("Agent-1", "t"), "refresh identity changed subject from \"agent-1\" to \"Agent-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_provider_->answers["refresh"] = c.answer;
    EXPECT_EQ(korvel_.Refresh(Context(), &current).error().Text(), c.want);
  }
  // None of the refused answers may have replaced the working token.
  EXPECT_TRUE(store_->calls.empty());

  korvel_provider_->answers["refresh"] = MakeIdentity("agent-1", "new");
  // The store can still refuse a good answer. The resulting text has one prefix, without the "in
  // credential store" part that Save adds.
  store_->fail_set = Error("configured korvel subject \"x\" does not match refreshed identity subject \"agent-1\"");
  EXPECT_EQ(korvel_.Refresh(Context(), &current).error().Text(),
            "refreshed identity cannot be persisted: configured korvel subject \"x\" does not match refreshed "
            "identity subject \"agent-1\"");
}

// The remote identity goes first. The identity returned to the caller is the one from the
// provider's answer.
TEST_F(ServicesTest, KorvelRemoveRemovesRemotelyThenLocally) {
  korvel_provider_->answers["remove"] = MakeIdentity("agent-1", "gone");
  auto removed = korvel_.Remove(Context(), "agent-1");
  ASSERT_TRUE(removed);
  ASSERT_TRUE(*removed);
  EXPECT_EQ((*removed)->token_string, "gone");
  EXPECT_EQ(store_->calls, Calls({"delete agent-1"}));

  store_->calls.clear();
  // Removal at Central has already happened when the local delete fails, and the text tells the
  // user about both halves.
  store_->fail_delete = Error("config path points to a directory: /etc/korvel/korvel.yaml");
  EXPECT_EQ(korvel_.Remove(Context(), "agent-1").error().Text(),
            "removed at Korvel Central but could not save local configuration: identity cannot be removed from "
            "credential store: config path points to a directory: /etc/korvel/korvel.yaml");
}

TEST_F(ServicesTest, KorvelRemoveAtUnreachableCentralKeepsLocalState) {
  // If Central cannot be reached, the local identity stays, so the removal can be tried again with
  // it.
  korvel_provider_->answers["remove"] = Fail("Couldn't connect to server");
  EXPECT_EQ(korvel_.Remove(Context(), "agent-1").error().Text(),
            "identity has not been removed from Korvel Central : Couldn't connect to server");
  EXPECT_TRUE(store_->calls.empty());
}

TEST_F(ServicesTest, PresentationStoresNothing) {
  // A presentation identity is passed through to the caller and leaves the stored identity as it
  // was. Provider errors come back without a prefix.
  korvel_provider_->answers["presentation"] = MakeIdentity("agent-1", "presentation-token");
  auto presentation = korvel_.Presentation(Context(), "agent-1");
  ASSERT_TRUE(presentation && *presentation);
  EXPECT_EQ((*presentation)->token_string, "presentation-token");
  korvel_provider_->answers["presentation"] = Fail("renew failed with status code 401 Unauthorized");
  EXPECT_EQ(korvel_.Presentation(Context(), "agent-1").error().Text(),
            "renew failed with status code 401 Unauthorized");
  EXPECT_TRUE(store_->calls.empty());
}

// --- ExpectedCentralIssuer ---

TEST(ExpectedCentralIssuerTest, IsTheOriginOfTheConfiguredCentral) {
  struct Case {
    const char* name;
    std::string protocol, address;
    std::string want;  // the issuer, or "error: <text>"
  };
  // The protocol is lower-cased, but the host keeps its case and its port. A path or query in the
  // address is cut off. An address of /api leaves nothing between the slashes, so it has no host
  // and is refused.
  const Case cases[] = {
      {"plain", "https", "central.example", "https://central.example"},
      {"scheme lower-cased, host kept", "HTTPS", "Central.Example:8443", "https://Central.Example:8443"},
      {"path and query dropped", "http", "central:8080/api?x=1", "http://central:8080"},
      {"blank protocol", " ", "central", "error: central protocol is blank"},
      {"blank address", "https", "", "error: central address is blank"},
      {"no host", "https", "/api", "error: invalid origin: https:///api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::KorvelAgentConfig config;
    config.central_protocol = c.protocol;
    config.central_address = c.address;
    auto issuer = ExpectedCentralIssuer(&config);
    // Turns value and error into one string, so a single column of the table can describe both
    // outcomes.
    EXPECT_EQ(issuer ? *issuer : "error: " + issuer.error().Text(), c.want);
  }
  EXPECT_EQ(ExpectedCentralIssuer(nullptr).error().Text(), "korvel configuration is not initialized");
}

// --- AdminIdentityService::Import ---

class ImportTest : public ServicesTest {
 protected:
  // Stops at once if no temporary directory could be made. The protocol and address set here
  // determine the issuer that Import expects in a token.
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    config_.subject = "agent-1";
    config_.central_protocol = "https";
    config_.central_address = "central.test";
  }

  // Writes to the same name each time, so a second call replaces the earlier content. The stream
  // is a temporary and closes at the end of its statement, which puts the content on disk before
  // Import reads it.
  fs::path File(const std::string& content) {
    const fs::path path = root_ / "admin.token";
    std::ofstream(path) << content;
    return path;
  }

  korvel::testing::TempDir root_{"korvel-import"};
  config::KorvelAgentConfig config_;
};

TEST_F(ImportTest, ImportsAVerifiedAdminOfTheConfiguredCentral) {
  // The blanks around the issuer are deliberate: Import ignores them when comparing it with the
  // configured central.
  parser_->Add(MakeIdentity("admin-1", "admin-token", std::vector<std::string>{"admin"}, " https://central.test "));
  auto imported = admin_.Import(Context(), &config_, File("admin-token\n"));
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->subject, "admin-1");
  // The newline at the end of the file has been trimmed before the token reaches the parser.
  EXPECT_EQ(parser_->parsed, Calls({"admin-token"}));
  EXPECT_EQ(store_->calls, Calls({"set admin-1 admin-token"}));
}

TEST_F(ImportTest, RefusesASecondAdministratorBeforeReadingTheFile) {
  config_.admin_subject = "admin-0";
  // The file does not exist, so a read would give a different error. The existing administrator is
  // therefore checked first.
  EXPECT_EQ(admin_.Import(Context(), &config_, root_ / "does-not-exist").error().Text(),
            "an admin identity is already configured; remove the current admin identity first");
}

// No file named x is created here, so these errors have to come before the read: first the
// service, then the configuration, then the parser.
TEST_F(ImportTest, GuardsInOrder) {
  AdminIdentityService uninitialized(nullptr, nullptr);
  EXPECT_EQ(uninitialized.Import(Context(), &config_, "x").error().Text(), "admin identity service is not initialized");
  EXPECT_EQ(admin_.Import(Context(), nullptr, "x").error().Text(), "korvel configuration is not initialized");
  AdminIdentityService no_parser(std::make_shared<IdentityService>(nullptr, store_), nullptr);
  EXPECT_EQ(no_parser.Import(Context(), &config_, "x").error().Text(), "identity parser is nil");
}

TEST_F(ImportTest, Failures) {
  // This token and the next have the right issuer, so the role check alone can refuse them.
  // Missing roles are printed as an empty list.
  parser_->Add(MakeIdentity("agent-9", "korvel-token", std::vector<std::string>{"korvel"}, "https://central.test"));
  parser_->Add(MakeIdentity("x", "no-roles", std::nullopt, "https://central.test"));
  // One admin role among several is enough, so this token passes the role check and fails on its
  // issuer.
  parser_->Add(
      MakeIdentity("admin-1", "port-token", std::vector<std::string>{"app", "admin"}, "https://central.test:443"));
  parser_->Reject("expired-token", "invalid token: claims have expired");
  const fs::path missing = root_ / "missing.token";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  };
  // The steps run in this order: read the file, trim and check for content, parse, check the role,
  // compare the issuer. The issuer is compared as text, so an explicit port 443 does not match an
  // https origin without a port, although both mean the same endpoint.
  const Case cases[] = {
      {"missing file", std::nullopt,
       "read identity file \"" + missing.string() + "\": open " + missing.string() + ": no such file or directory"},
      {"empty", " \n\t\n", "identity file \"" + (root_ / "admin.token").string() + "\" is empty"},
      {"expired", "expired-token", "identity cannot be verified: invalid token: claims have expired"},
      {"korvel role only", "korvel-token", "identity must be an admin identity, got roles [korvel]"},
      {"no roles", "no-roles", "identity must be an admin identity, got roles []"},
      {"explicit port", "port-token",
       "identity issuer \"https://central.test:443\" does not match current central issuer \"https://central.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.content ? File(*c.content) : missing;
    auto imported = admin_.Import(Context(), &config_, path);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Text(), c.want);
  }
  // None of the refused files may have led to a write.
  EXPECT_TRUE(store_->calls.empty());

  // When the expected issuer cannot be worked out, Import returns the error of
  // ExpectedCentralIssuer without a prefix.
  config_.central_protocol = "";
  EXPECT_EQ(admin_.Import(Context(), &config_, File("port-token")).error().Text(), "central protocol is blank");
}

TEST_F(ImportTest, OversizedFileIsRefused) {
  // One byte over the limit: 1048576 bytes would be the largest file allowed, and this one has
  // 1048577.
  auto imported = admin_.Import(Context(), &config_, File(std::string(kMaxIdentityFileSize + 1, 'a')));
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().Text().find("is larger than 1048576 bytes"), std::string::npos) << imported.error().Text();
  // The size is checked before parsing, so the oversized content does not get as far as the
  // parser.
  EXPECT_TRUE(parser_->parsed.empty());
}

TEST_F(ImportTest, SaveFailureIsWrapped) {
  parser_->Add(MakeIdentity("admin-1", "admin-token", std::vector<std::string>{"admin"}, "https://central.test"));
  // Import stores through Save, so the text has both prefixes, Import's own and the one from Save.
  store_->fail_set = Error("store admin token in credential store: locked");
  EXPECT_EQ(admin_.Import(Context(), &config_, File("admin-token")).error().Text(),
            "admin identity cannot be persisted: identity cannot be persisted in credential store: store admin token "
            "in credential store: locked");
}

// --- AdminIdentityService::Refresh, Remove, RegisterWithNameAndEmail ---

TEST_F(ServicesTest, AdminRefreshStoresOnlyTheActingAdministratorsOwnToken) {
  const Identity acting = MakeIdentity("admin-1", "old", std::vector<std::string>{"admin"});
  const Context ctx = WithIdentity(Context(), &acting);

  admin_provider_->answers["refresh"] = MakeIdentity("admin-2", "new-2");
  // The token is empty because the call is made in the name of the acting identity in the context;
  // this argument says whose credential to renew.
  const Identity other = MakeIdentity("admin-2", "");
  auto refreshed_other = admin_.Refresh(ctx, &other);
  ASSERT_TRUE(refreshed_other) << refreshed_other.error().Text();
  EXPECT_EQ(refreshed_other->token_string, "new-2");
  EXPECT_TRUE(store_->calls.empty()) << "another administrator's credential is not stored";

  admin_provider_->answers["refresh"] = MakeIdentity("admin-1", "new-1");
  // A separate object from acting with the same subject: the two are matched by subject and not by
  // address.
  const Identity self = MakeIdentity("admin-1", "");
  ASSERT_TRUE(admin_.Refresh(ctx, &self));
  EXPECT_EQ(store_->calls, Calls({"set admin-1 new-1"}));
  EXPECT_EQ(admin_provider_->calls, Calls({"refresh admin-2 as admin-1", "refresh admin-1 as admin-1"}));

  // Without an acting identity the refresh still succeeds, but nobody can be recognised as its
  // owner, so the count stays at 1.
  ASSERT_TRUE(admin_.Refresh(Context(), &self));
  EXPECT_EQ(store_->calls.size(), 1u) << "no acting identity: nothing stored";

  // As with the Korvel refresh, the store's error gets one prefix and not the additional one from
  // Save.
  store_->fail_set = Error("locked");
  EXPECT_EQ(admin_.Refresh(ctx, &self).error().Text(), "refreshed identity cannot be persisted: locked");
}

TEST_F(ServicesTest, AdminRefreshFailures) {
  const Identity self = MakeIdentity("admin-1", "");
  struct Case {
    const char* name;
    IdentityResult answer;
    const char* want;
  };
  // The provider's text stays whole behind the prefix, so a caller can still see that a one-time
  // code is required.
  const Case cases[] = {
      {"provider fails", Fail("auth.otp_required: enter the code"),
       "refresh identity is not possible: auth.otp_required: enter the code"},
      {"no identity", std::optional<Identity>(), "refresh identity returned nil"},
      {"blank subject", MakeIdentity("", "t"), "refresh identity returned a blank subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin_provider_->answers["refresh"] = c.answer;
    EXPECT_EQ(admin_.Refresh(Context(), &self).error().Text(), c.want);
  }
}

TEST_F(ServicesTest, AdminRemoveOfSelfClearsTheLocalAdministrator) {
  // The local administrator is known just through the stored token, so the store and the parser
  // must both be set up for Remove to recognise it.
  parser_->Add(MakeIdentity("admin-1", "admin-token", std::vector<std::string>{"admin"}));
  store_->token = "admin-token";
  admin_provider_->answers["remove"] = MakeIdentity("admin-2", "removed-2");
  auto other = admin_.Remove(Context(), "admin-2");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->subject, "admin-2");
  // The local administrator is looked up, found to be admin-1 and kept, because admin-2 was
  // removed.
  EXPECT_EQ(store_->calls, Calls({"get"})) << "removal of another administrator leaves the store";

  store_->calls.clear();
  admin_provider_->answers["remove"] = MakeIdentity("admin-1", "removed-1");
  auto self = admin_.Remove(Context(), "admin-1");
  ASSERT_TRUE(self && *self);
  EXPECT_EQ((*self)->token_string, "removed-1");
  // Now the subjects match, so the lookup is followed by the delete.
  EXPECT_EQ(store_->calls, Calls({"get", "delete admin-1"}));
}

TEST_F(ServicesTest, AdminRemoveFailures) {
  // A failed remote removal is passed on without a prefix, and the store is not even read.
  admin_provider_->answers["remove"] = Fail("remove failed (404 Not Found): Not Found");
  EXPECT_EQ(admin_.Remove(Context(), "admin-1").error().Text(), "remove failed (404 Not Found): Not Found");
  EXPECT_TRUE(store_->calls.empty());

  admin_provider_->answers["remove"] = MakeIdentity("admin-1", "r");
  // The lookup follows the remote removal, so its error is returned although Central has already
  // removed the identity.
  store_->fail_get = Error("admin identity is not initialized");
  EXPECT_EQ(admin_.Remove(Context(), "admin-1").error().Text(), "admin identity is not initialized");

  // Cleared so that the lookup succeeds and the call gets as far as the failing delete.
  store_->fail_get.reset();
  store_->token = "admin-token";
  parser_->Add(MakeIdentity("admin-1", "admin-token", std::vector<std::string>{"admin"}));
  store_->fail_delete = Error("locked");
  EXPECT_EQ(admin_.Remove(Context(), "admin-1").error().Text(),
            "identity cannot be removed from credential store: locked");
}

TEST_F(ServicesTest, AdminRegisterStoresNothing) {
  // The new identity belongs to another administrator. It is handed to the caller, while the local
  // credential stays that of admin-1.
  admin_provider_->answers["register"] = MakeIdentity("admin-2", "t2");
  const Identity acting = MakeIdentity("admin-1", "t1");
  auto registered = admin_.RegisterWithNameAndEmail(WithIdentity(Context(), &acting), "Ann", "ann@example.com");
  ASSERT_TRUE(registered && *registered);
  EXPECT_EQ((*registered)->subject, "admin-2");
  EXPECT_EQ(admin_provider_->calls, Calls({"register Ann/ann@example.com as admin-1"}));
  EXPECT_TRUE(store_->calls.empty());
}

}  // namespace
}  // namespace korvel::identity
