/*
 * Drives the credential Store from its public calls down to a fake or file backend and checks the
 * error texts, the number of probes and the log records that result. A Store gets either a fixed
 * backend or a BackendSelector; the selector calls its probe function on the first operation and
 * keeps the outcome unless the keyring stayed silent. SelectBackendWithProbe does that probing by
 * writing and deleting a throwaway entry, and its BackendChoice names the backend, the fallback
 * flag and the probe error. FakeCredentialStore records each call and returns scripted errors, so
 * a test sets fail_set or fail_delete first and then reads the calls and entries left behind.
 */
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
#include "test_support/env.h"
#include "test_support/temp_dir.h"

namespace korvel::identity::credentials {
namespace {

namespace fs = std::filesystem;
using identity::testing::FakeCredentialStore;
using logging::Level;
using logging::testing::CapturingLoggerFactory;

// No error is scripted for Get and Delete: the fake starts empty, so both fail with its own
// not-found error.
TEST(CredentialsStoreTest, WrapsEveryBackendErrorWithServiceAndKey) {
  auto backend = std::make_shared<FakeCredentialStore>();
  CapturingLoggerFactory factory;
  Store store(factory.NewNamedLogger(kLoggerName), backend);

  // The key holds a quote character, so the expected text proves that service and key are quoted
  // with escapes: a"b appears as "a\"b".
  auto got = store.Get("korvel-agent", "a\"b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            R"(read credential secret for service "korvel-agent" and key "a\"b": secret not found in keyring)");
  // Wrapping adds text in front but must keep the kind of the error, because callers decide by
  // IsSecretNotFound and not by the message.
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

  // A scripted error stays in force until it is reset, so without this the next Set would fail as
  // well.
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
  // Two layers of wrapping show that the kind is found through the whole chain. The text grows
  // from the left, with the outermost context first.
  const Error wrapped = Wrap(Wrap(SecretNotFoundError(), "read credential secret"), "token is not accessible");
  EXPECT_TRUE(IsSecretNotFound(wrapped));
  EXPECT_FALSE(wrapped.IsNotFound());
  EXPECT_EQ(wrapped.Text(), "token is not accessible: read credential secret: secret not found in keyring");
  // The same message without the kind is not enough, and on the next check neither is the message
  // together with a file-not-found code.
  EXPECT_FALSE(IsSecretNotFound(Error(std::string(kSecretNotFoundMessage))));
  EXPECT_FALSE(IsSecretNotFound(
      Error(std::string(kSecretNotFoundMessage), std::make_error_code(std::errc::no_such_file_or_directory))));
  EXPECT_FALSE(IsSecretNotFound(Error::FromErrno(ENOENT, "open credentials_fallback.json")));
}

TEST(CredentialsStoreTest, WithoutBackendEveryOperationFails) {
  // The typed null selects the constructor that takes a backend. The cast further down selects the
  // one that takes a selector, so both ways of having no backend are covered.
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

// The probe must use a key of its own on each run and clean up after itself, or a passed probe
// would leave an entry in the user's keyring.
TEST(CredentialsProbeTest, WritesThenDeletesATimestampedProbeEntry) {
  FakeCredentialStore backend;
  ASSERT_TRUE(ProbeCredentialBackend(backend));
  ASSERT_EQ(backend.calls.size(), 2u);
  const std::string prefix = "set __korvel_probe_service__ __korvel_probe_key__";
  // Comparing rfind(prefix, 0) with 0 is a starts-with test: the search may only match at position
  // 0.
  ASSERT_EQ(backend.calls[0].rfind(prefix, 0), 0u) << backend.calls[0];
  const std::string nanos = backend.calls[0].substr(prefix.size());
  // Nanoseconds since 1970 have had 19 digits since 2001, when the count passed 10^18, so a value
  // in microseconds or milliseconds would be too short.
  EXPECT_GE(nanos.size(), 19u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << nanos;
  // The delete must name the very key that was set, with the same digits, and not a timestamp
  // taken anew.
  EXPECT_EQ(backend.calls[1], "delete __korvel_probe_service__ __korvel_probe_key__" + nanos);
  EXPECT_TRUE(backend.entries.empty());
}

// The fake records a call before it fails it, so one recorded call means that the set was tried
// and the delete was never sent.
TEST(CredentialsProbeTest, FirstErrorEndsTheProbe) {
  FakeCredentialStore backend;
  backend.fail_set = Error("locked");
  auto probe = ProbeCredentialBackend(backend);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Text(), "locked");
  EXPECT_EQ(backend.calls.size(), 1u);
}

// A backend that can write but not delete also fails the probe. In the second half the set
// succeeds, the delete returns the scripted error, and the choice moves to the fallback with that
// error attached.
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

// The fallback file is for a machine without a usable Secret Service; a
// keyring that is there but does not answer in time is no such machine.
TEST(CredentialsProbeTest, OnlyAnAbsentOrRefusingKeyringMeansTheFallback) {
  struct Case {
    const char* name;
    Error failure;
    bool fallback;
  };
  const Case cases[] = {
      {"no session bus", Error("connect to the session bus: no bus", ErrorCondition::kUnavailable), true},
      {"locked collection",
       Error("unlock the keyring collection: the collection stays locked", ErrorCondition::kForbidden), true},
      {"unclassified failure", Error("cannot delete"), true},
      {"silent keyring",
       Error("connect to the secret service: the secret service did not answer within 30s",
             ErrorCondition::kDeadlineExceeded),
       false},
      {"call cancelled", Error("store the secret: operation was cancelled", ErrorCondition::kCancelled), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto os = std::make_shared<FakeCredentialStore>();
    auto fallback = std::make_shared<FakeCredentialStore>();
    // Failing the set ends the probe at its first step, so the scripted error is the one that gets
    // classified.
    os->fail_set = c.failure;
    BackendChoice choice = SelectBackendWithProbe(os, fallback, "/f");
    ASSERT_TRUE(choice.probe_error);
    EXPECT_EQ(choice.fallback, c.fallback);
    if (c.fallback) {
      EXPECT_EQ(choice.backend, fallback);
      EXPECT_EQ(choice.probe_error->Text(), c.failure.Text());
    } else {
      // With no backend and no fallback the choice carries only the error. Its text gains the
      // kKeyringSilent prefix while its condition stays, so callers can still tell a timeout from
      // a cancelled call.
      EXPECT_EQ(choice.backend, nullptr);
      EXPECT_EQ(choice.probe_error->Text(), std::string(kKeyringSilent) + ": " + c.failure.Text());
      EXPECT_EQ(choice.probe_error->Condition(), c.failure.Condition());
    }
    EXPECT_TRUE(fallback->calls.empty()) << "the probe never touches the fallback";
  }
}

// A keyring that did not answer fails the operation with its condition and
// is probed again by the next one; nothing reaches the fallback file and
// nothing is logged.
TEST(CredentialsSelectorTest, SilentKeyringFailsTheCallAndIsAskedAgain) {
  const korvel::testing::TempDir root("korvel-selector");
  ASSERT_FALSE(root.path().empty());
  const fs::path path = root / "korvel" / "credentials_fallback.json";
  // The probe function shares this fake, so clearing fail_set later changes what the next probe
  // meets.
  auto os = std::make_shared<FakeCredentialStore>();
  os->fail_set = Error("connect to the secret service: the secret service did not answer within 30s",
                       ErrorCondition::kDeadlineExceeded);
  int probes = 0;
  // The selector calls this function when it needs a choice, which makes the counter the number of
  // probes. It captures by reference, so os, path and probes are declared before the selector and
  // outlive it.
  BackendSelector selector([&] {
    ++probes;
    return SelectBackendWithProbe(os, std::make_shared<FileCredentialStore>(path), path);
  });
  CapturingLoggerFactory factory;
  Store store(factory.NewNamedLogger(kLoggerName), &selector);

  auto set = store.Set("korvel-agent", "a", "t");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrorCondition::kDeadlineExceeded));
  EXPECT_EQ(set.error().Text(), R"(write credential secret for service "korvel-agent" and key "a": )" +
                                    std::string(kKeyringSilent) +
                                    ": connect to the secret service: the secret service did not answer within 30s");
  auto get = store.Get("korvel-agent", "a");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(ErrorCondition::kDeadlineExceeded));
  EXPECT_FALSE(IsSecretNotFound(get.error())) << "a silent keyring is not an empty one";
  // Two failed operations cost two probes: a silent answer is not remembered.
  EXPECT_EQ(probes, 2);

  os->fail_set.reset();  // the keyring answers again
  ASSERT_TRUE(store.Set("korvel-agent", "a", "t"));
  EXPECT_EQ(store.Get("korvel-agent", "a").value_or("?"), "t");
  // The Set ran the third probe, which passed, and the Get reused its result, so the count stops
  // at 3 and not 4.
  EXPECT_EQ(probes, 3);
  // A write through the file store would have created this directory, so its absence proves that
  // no secret went there.
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(factory.handler->Count(), 0u);
}

TEST(CredentialsProbeTest, KeyringWaitDependsOnATerminal) {
  EXPECT_GE(kKeyringWaitOnTerminal, std::chrono::minutes(2)) << "long enough to answer an unlock prompt";
  EXPECT_LE(kKeyringWaitWithoutTerminal, std::chrono::minutes(1)) << "bounded when nobody can answer";
  EXPECT_EQ(KeyringWaitLimit(), ::isatty(STDIN_FILENO) == 1 ? kKeyringWaitOnTerminal : kKeyringWaitWithoutTerminal);
}

TEST(CredentialsProbeTest, KeyringWaitIsSetByTheEnvironment) {
  using std::chrono::milliseconds;
  // The default depends on whether the test itself runs with a terminal on standard input, so it
  // is worked out here and not fixed.
  const milliseconds standard = ::isatty(STDIN_FILENO) == 1 ? kKeyringWaitOnTerminal : kKeyringWaitWithoutTerminal;
  // Accepted values need a unit and may combine units: 1m30s is 60000 + 30000 = 90000 ms. Text
  // that does not parse, a bare number, zero, a negative value and one below a millisecond such as
  // 500us all leave the default in place.
  const struct {
    const char* value;
    milliseconds limit;
  } cases[] = {
      {"2s", milliseconds(2000)},
      {"1m30s", milliseconds(90000)},
      {"1.5s", milliseconds(1500)},
      {"", standard},
      {"soon", standard},
      {"30", standard},
      {"0s", standard},
      {"-5s", standard},
      {"500us", standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    korvel::testing::ScopedEnv env(kKeyringWaitEnv, c.value);
    EXPECT_EQ(KeyringWaitLimit(), c.limit);
  }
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
    // A fresh fake per probe is enough here, since it refuses the set and the secrets go to the
    // file.
    auto os = std::make_shared<FakeCredentialStore>();
    os->fail_set = Error("Cannot create an item in a locked collection");
    return SelectBackendWithProbe(os, std::make_shared<FileCredentialStore>(path), path);
  });

  CapturingLoggerFactory factory;
  Store first(factory.NewNamedLogger(kLoggerName), &selector);
  Store second(factory.NewNamedLogger(kLoggerName), &selector);
  EXPECT_EQ(probes, 0) << "constructing a store probes nothing";

  // This first operation triggers the probe and the warning. The second store then reads the
  // secret back, which works because both end up at the same fallback file.
  ASSERT_TRUE(first.Set("korvel-agent", "a", "t"));
  auto got = second.Get("korvel-agent", "a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "t");
  ASSERT_TRUE(second.Delete("korvel-agent", "a"));
  EXPECT_EQ(probes, 1);

  auto records = factory.handler->Records();
  // Three operations through two stores give a single record, so the warning belongs to the shared
  // selector and not to each store.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "OS credential store not available, using UNPROTECTED fallback file store");
  EXPECT_EQ(records[0].LoggerName(), "credentials");
  EXPECT_EQ(records[0].Text("path"), path.string());
  EXPECT_EQ(records[0].Text("error"), "Cannot create an item in a locked collection");
}

TEST(CredentialsSelectorTest, PassedProbeLogsNothing) {
  auto os = std::make_shared<FakeCredentialStore>();
  // The null fallback shows that a passed probe does not need one.
  BackendSelector selector([&] { return SelectBackendWithProbe(os, nullptr, "/unused"); });
  CapturingLoggerFactory factory;
  Store store(factory.NewNamedLogger(kLoggerName), &selector);
  ASSERT_TRUE(store.Set("s", "k", "v"));
  // The probe's own entry is deleted again, so only s/k remains.
  EXPECT_EQ(os->entries.size(), 1u);
  EXPECT_EQ(factory.handler->Count(), 0u);
}

}  // namespace
}  // namespace korvel::identity::credentials
