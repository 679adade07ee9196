#include "identity/credentials.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "fakes.h"
#include "identity/file_credential_store.h"
#include "logging/testing.h"
#include "test_support/temp_dir.h"

namespace korvel::identity::credentials {
namespace {

namespace fs = std::filesystem;
using identity::testing::FakeCredentialStore;
using logging::Level;
using logging::testing::CapturingLoggerFactory;

TEST(CredentialsStoreTest, WrapsEveryBackendErrorWithServiceAndKey) {
  auto backend = std::make_shared<FakeCredentialStore>();
  CapturingLoggerFactory factory;
  Store store(factory.NewNamedLogger(kLoggerName), backend);

  auto got = store.Get("korvel-agent", "a\"b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            R"(read credential secret for service "korvel-agent" and key "a\"b": secret not found in keyring)");
  EXPECT_TRUE(IsSecretNotFound(got.error()));

  auto deleted = store.Delete("korvel-agent", "x");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(),
            R"(delete credential secret for service "korvel-agent" and key "x": secret not found in keyring)");

  backend->fail_set = Error("keyring is on fire");
  auto set = store.Set("korvel-agent", "x", "t");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            R"(write credential secret for service "korvel-agent" and key "x": keyring is on fire)");

  backend->fail_set.reset();
  ASSERT_TRUE(store.Set("korvel-agent", "x", "t"));
  auto again = store.Get("korvel-agent", "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "t");
  EXPECT_EQ(factory.handler->Count(), 0u) << "the store logs nothing but the fallback warning";
}

// A missing secret is told apart from a missing file (which the pre-help
// check reads as "nothing configured yet"), and from an error that only
// borrows its text.
TEST(CredentialsStoreTest, NotFoundIsItsOwnKindOfError) {
  const Error wrapped = Wrap(Wrap(SecretNotFoundError(), "read credential secret"), "token is not accessible");
  EXPECT_TRUE(IsSecretNotFound(wrapped));
  EXPECT_FALSE(wrapped.IsNotFound());
  EXPECT_EQ(wrapped.Text(), "token is not accessible: read credential secret: secret not found in keyring");
  EXPECT_FALSE(IsSecretNotFound(Error(std::string(kSecretNotFoundMessage))));
  EXPECT_FALSE(IsSecretNotFound(
      Error(std::string(kSecretNotFoundMessage), std::make_error_code(std::errc::no_such_file_or_directory))));
  EXPECT_FALSE(IsSecretNotFound(Error::FromErrno(ENOENT, "open credentials_fallback.json")));
}

TEST(CredentialsStoreTest, WithoutBackendEveryOperationFails) {
  Store store{logging::Logger(), std::shared_ptr<CredentialStore>()};
  EXPECT_EQ(store.Get("s", "k").error().Text(), "credential backend is nil");
  EXPECT_EQ(store.Set("s", "k", "v").error().Text(), "credential backend is nil");
  EXPECT_EQ(store.Delete("s", "k").error().Text(), "credential backend is nil");
  Store no_selector(logging::Logger(), static_cast<BackendSelector*>(nullptr));
  EXPECT_EQ(no_selector.Get("s", "k").error().Text(), "credential backend is nil");
}

TEST(CredentialsStoreTest, NewStoreNeedsALoggerFactory) {
  auto store = NewStore(nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "credentials logger factory is nil");
}

TEST(CredentialsProbeTest, WritesThenDeletesATimestampedProbeEntry) {
  FakeCredentialStore backend;
  ASSERT_TRUE(ProbeCredentialBackend(backend));
  ASSERT_EQ(backend.calls.size(), 2u);
  const std::string prefix = "set __korvel_probe_service__ __korvel_probe_key__";
  ASSERT_EQ(backend.calls[0].rfind(prefix, 0), 0u) << backend.calls[0];
  const std::string nanos = backend.calls[0].substr(prefix.size());
  EXPECT_GE(nanos.size(), 19u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << nanos;
  EXPECT_EQ(backend.calls[1], "delete __korvel_probe_service__ __korvel_probe_key__" + nanos);
  EXPECT_TRUE(backend.entries.empty());
}

TEST(CredentialsProbeTest, FirstErrorEndsTheProbe) {
  FakeCredentialStore backend;
  backend.fail_set = Error("locked");
  auto probe = ProbeCredentialBackend(backend);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Text(), "locked");
  EXPECT_EQ(backend.calls.size(), 1u);
}

TEST(CredentialsProbeTest, SelectionFollowsTheProbe) {
  auto os = std::make_shared<FakeCredentialStore>();
  auto fallback = std::make_shared<FakeCredentialStore>();
  BackendChoice passed = SelectBackendWithProbe(os, fallback, "/f");
  EXPECT_EQ(passed.backend, os);
  EXPECT_FALSE(passed.fallback);

  os->fail_delete = Error("cannot delete");
  BackendChoice failed = SelectBackendWithProbe(os, fallback, "/f");
  EXPECT_EQ(failed.backend, fallback);
  EXPECT_TRUE(failed.fallback);
  EXPECT_EQ(failed.fallback_path, fs::path("/f"));
  ASSERT_TRUE(failed.probe_error);
  EXPECT_EQ(failed.probe_error->Text(), "cannot delete");
}

// Every store of a process shares one probe, and only the first store that
// meets the fallback warns about it.
TEST(CredentialsSelectorTest, ProbesOnceAndWarnsOnce) {
  const korvel::testing::TempDir root("korvel-selector");
  ASSERT_FALSE(root.path().empty());
  const fs::path path = root / "korvel" / "credentials_fallback.json";
  int probes = 0;
  BackendSelector selector([&] {
    ++probes;
    auto os = std::make_shared<FakeCredentialStore>();
    os->fail_set = Error("Cannot create an item in a locked collection");
    return SelectBackendWithProbe(os, std::make_shared<FileCredentialStore>(path), path);
  });

  CapturingLoggerFactory factory;
  Store first(factory.NewNamedLogger(kLoggerName), &selector);
  Store second(factory.NewNamedLogger(kLoggerName), &selector);
  EXPECT_EQ(probes, 0) << "constructing a store probes nothing";

  ASSERT_TRUE(first.Set("korvel-agent", "a", "t"));
  auto got = second.Get("korvel-agent", "a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "t");
  ASSERT_TRUE(second.Delete("korvel-agent", "a"));
  EXPECT_EQ(probes, 1);

  auto records = factory.handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "OS credential store not available, using UNPROTECTED fallback file store");
  EXPECT_EQ(records[0].LoggerName(), "credentials");
  EXPECT_EQ(records[0].Text("path"), path.string());
  EXPECT_EQ(records[0].Text("error"), "Cannot create an item in a locked collection");
}

TEST(CredentialsSelectorTest, PassedProbeLogsNothing) {
  auto os = std::make_shared<FakeCredentialStore>();
  BackendSelector selector([&] { return SelectBackendWithProbe(os, nullptr, "/unused"); });
  CapturingLoggerFactory factory;
  Store store(factory.NewNamedLogger(kLoggerName), &selector);
  ASSERT_TRUE(store.Set("s", "k", "v"));
  EXPECT_EQ(os->entries.size(), 1u);
  EXPECT_EQ(factory.handler->Count(), 0u);
}

}  // namespace
}  // namespace korvel::identity::credentials
