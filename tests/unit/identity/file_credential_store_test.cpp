/*
 * Exercises FileCredentialStore against real files in a temporary directory and checks both the
 * results it returns and the exact bytes and modes it leaves on disk. The fixture only names a
 * path below directories that do not exist yet, so each test decides whether the store finds
 * nothing, an existing file or a hostile directory. Set and Delete read the whole JSON file,
 * change it and write it back, which is why the tests compare the file afterwards: a failed
 * operation must leave it as it was. Tests that depend on another user's ownership run that part
 * only as root.
 */
#include "identity/file_credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::identity {
namespace {

namespace fs = std::filesystem;

using korvel::testing::FileMode;
using korvel::testing::ReadFile;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// Neither config nor korvel exists below the root at the start, which lets the tests see which
// directories the store creates and with what mode.
class FileCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    path_ = root_ / "config" / "korvel" / "credentials_fallback.json";
  }

  // Every operation of store fails with the text want.
  static void ExpectEveryOperationFails(FileCredentialStore& store, const std::string& want) {
    // An ASSERT in here leaves only this helper, so the calling test goes on to its own checks of
    // the file.
    auto got = store.Get("korvel-agent", "agent-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want);
    auto set = store.Set("korvel-agent", "agent-1", "mine");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), want);
    auto deleted = store.Delete("korvel-agent", "agent-1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Text(), want);
  }

  // A store over a file that holds content.
  FileCredentialStore StoreWith(const std::string& content) const {
    // Callable repeatedly within a test: existing directories are fine, and the content is written
    // anew for each case.
    fs::create_directories(path_.parent_path());
    WriteFile(path_, content);
    return FileCredentialStore(path_);
  }

  TempDir root_{"korvel-credentials"};
  fs::path path_;
};

TEST(DefaultFallbackPathTest, FollowsTheConfigurationDirectoryRules) {
  struct Case {
    const char* name;
    // nullopt stands for an unset variable and "" for one that is set but empty; the cases tell
    // the two apart.
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
  };
  // A relative XDG_CONFIG_HOME does not lead back to HOME: rel/conf with HOME=/home/u ends under
  // TMPDIR, in /t/korvel. An empty XDG_CONFIG_HOME does go on to HOME. The trailing slash of "/t/"
  // must not be doubled in the result.
  const Case cases[] = {
      {"xdg wins", "/x/conf", "/home/u", "/t", "/x/conf/korvel/credentials_fallback.json"},
      {"home when xdg unset", std::nullopt, "/home/u", "/t", "/home/u/.config/korvel/credentials_fallback.json"},
      {"home when xdg empty", "", "/home/u", "/t", "/home/u/.config/korvel/credentials_fallback.json"},
      {"relative xdg counts as none", "rel/conf", "/home/u", "/t", "/t/korvel/credentials_fallback.json"},
      {"empty home counts as unset", std::nullopt, "", "/t", "/t/korvel/credentials_fallback.json"},
      {"tmpdir when no home", std::nullopt, std::nullopt, "/t/", "/t/korvel/credentials_fallback.json"},
      {"all unset", std::nullopt, std::nullopt, std::nullopt, "/tmp/korvel/credentials_fallback.json"},
      {"empty tmpdir", std::nullopt, std::nullopt, "", "/tmp/korvel/credentials_fallback.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or unset in each case, so the environment of the test run cannot
    // influence the result.
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultFallbackPath(), fs::path(c.want));
  }
}

TEST_F(FileCredentialStoreTest, FirstSetCreatesOwnerOnlyDirectoryAndFile) {
  FileCredentialStore store(path_);
  ASSERT_TRUE(store.Set("korvel-agent", "agent-1", "token-1"));
  // The parent directory that had to be created on the way gets the owner-only mode too, not just
  // the last one.
  EXPECT_EQ(FileMode(root_ / "config"), 0700u);
  EXPECT_EQ(FileMode(path_.parent_path()), 0700u);
  EXPECT_EQ(FileMode(path_), 0600u);
  EXPECT_EQ(FileMode(store.LockPath()), 0600u);
  // The whole file is compared, so added whitespace or a trailing newline would fail here.
  EXPECT_EQ(ReadFile(path_), R"({"services":{"korvel-agent":{"agent-1":"token-1"}}})");
  auto secret = store.Get("korvel-agent", "agent-1");
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(*secret, "token-1");
}

// Keys are written in the order b, Z, a, B, b and come out sorted by byte value, where capitals
// precede small letters: B (0x42) before a (0x61). The second Set of b replaces 2 by 22 and adds
// no second entry.
TEST_F(FileCredentialStoreTest, WritesCompactlyInByteOrderAndReplacesEntries) {
  FileCredentialStore store(path_);
  ASSERT_TRUE(store.Set("korvel-agent", "b", "2"));
  ASSERT_TRUE(store.Set("korvel-agent-admin", "Z", "3"));
  ASSERT_TRUE(store.Set("korvel-agent", "a", "1"));
  ASSERT_TRUE(store.Set("korvel-agent", "B", "0"));
  ASSERT_TRUE(store.Set("korvel-agent", "b", "22"));
  EXPECT_EQ(ReadFile(path_),
            R"({"services":{"korvel-agent":{"B":"0","a":"1","b":"22"},"korvel-agent-admin":{"Z":"3"}}})");
}

TEST_F(FileCredentialStoreTest, ExistingLooseModeIsTightenedOnWrite) {
  // Made by hand so that the file exists with mode 0644 before the store first writes to it.
  fs::create_directories(path_.parent_path());
  WriteFile(path_, "{}");
  ::chmod(path_.c_str(), 0644);
  FileCredentialStore store(path_);
  ASSERT_TRUE(store.Set("s", "k", "v"));
  EXPECT_EQ(FileMode(path_), 0600u);
}

TEST_F(FileCredentialStoreTest, MissingEntriesAreNotFound) {
  FileCredentialStore store(path_);
  struct Case {
    const char* name;
    const char* service;
    const char* key;
  };
  // The order matters: "no file" has to run first, because the later cases store s/k. From then on
  // t/k lacks the service and s/x lacks the key.
  const Case cases[] = {{"no file", "s", "k"}, {"no service", "t", "k"}, {"no key", "s", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "no file") {
      ASSERT_TRUE(store.Set("s", "k", "v"));
    }
    auto got = store.Get(c.service, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "secret not found in keyring");
    EXPECT_TRUE(IsSecretNotFound(got.error()));
    auto deleted = store.Delete(c.service, c.key);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Text(), "secret not found in keyring");
  }
}

// A delete that has nothing to delete must not create the directory, not even for its lock file.
TEST_F(FileCredentialStoreTest, DeleteWithoutDirectoryCreatesNothing) {
  FileCredentialStore store(path_);
  auto deleted = store.Delete("s", "k");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(IsSecretNotFound(deleted.error()));
  EXPECT_FALSE(fs::exists(path_.parent_path()));
}

// A service whose last key is gone is dropped and not kept as an empty object. The outer
// "services" object stays even when nothing is left in it.
TEST_F(FileCredentialStoreTest, DeletingTheLastKeyRemovesTheService) {
  FileCredentialStore store(path_);
  ASSERT_TRUE(store.Set("korvel-agent", "a", "1"));
  ASSERT_TRUE(store.Set("korvel-agent", "b", "2"));
  ASSERT_TRUE(store.Set("korvel-agent-admin", "z", "3"));
  ASSERT_TRUE(store.Delete("korvel-agent", "a"));
  EXPECT_EQ(ReadFile(path_), R"({"services":{"korvel-agent":{"b":"2"},"korvel-agent-admin":{"z":"3"}}})");
  ASSERT_TRUE(store.Delete("korvel-agent", "b"));
  EXPECT_EQ(ReadFile(path_), R"({"services":{"korvel-agent-admin":{"z":"3"}}})");
  ASSERT_TRUE(store.Delete("korvel-agent-admin", "z"));
  EXPECT_EQ(ReadFile(path_), R"({"services":{}})");
}

TEST_F(FileCredentialStoreTest, ReadsEmptyFormsAsNoServices) {
  // An empty file, a null at each level and a document without "services" all count as holding no
  // secrets.
  const char* contents[] = {"", "{}", "null", R"({"services":null})", R"({"other":1})", R"({"services":{"s":null}})"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    FileCredentialStore store = StoreWith(content);
    auto got = store.Get("s", "k");
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsSecretNotFound(got.error())) << got.error().Text();
    ASSERT_TRUE(store.Set("s", "k", "v"));
    // The file is rewritten from the services alone, so the member "other" of one case is gone
    // after the Set.
    EXPECT_EQ(ReadFile(path_), R"({"services":{"s":{"k":"v"}}})");
  }
}

TEST_F(FileCredentialStoreTest, MalformedFileFailsEveryOperationAndStaysUntouched) {
  // Wrong types count as malformed just like broken syntax: an array for an object, a number for a
  // secret. Two blanks are malformed as well, while a file of zero length is read as empty.
  const char* contents[] = {"[", "[]", R"({"services":[]})", R"({"services":{"s":{"k":1}}})", "  "};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    FileCredentialStore store = StoreWith(content);
    auto got = store.Get("s", "k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind("decode fallback credential store: ", 0), 0u) << got.error().Text();
    auto set = store.Set("s", "k", "v");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text().rfind("decode fallback credential store: ", 0), 0u) << set.error().Text();
    auto deleted = store.Delete("s", "k");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Text().rfind("decode fallback credential store: ", 0), 0u);
    // Set must stop at the decode error. Starting over with an empty document would destroy
    // secrets that might still be recovered by hand.
    EXPECT_EQ(ReadFile(path_), content);
  }
}

// A file cut short in the middle of a secret: the error names the position
// and never quotes what the parser read, which is part of that secret.
TEST_F(FileCredentialStoreTest, DecodeErrorsNeverQuoteTheFile) {
  const std::string secret = "eyJhbGciOiJSUzI1NiJ9.secret-part";
  // The three contents break the parser at different points: the string never ends, it ends on a
  // lone backslash, or the secret stands without quotes.
  const std::string contents[] = {
      R"({"services":{"s":{"k":")" + secret,
      R"({"services":{"s":{"k":")" + secret + "\\",
      R"({"services":{"s":{"k":)" + secret + "}}}",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    FileCredentialStore store = StoreWith(content);
    auto got = store.Get("s", "k");
    ASSERT_FALSE(got);
    const std::string text = got.error().Text();
    EXPECT_EQ(text.rfind("decode fallback credential store: ", 0), 0u) << text;
    EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
    // Both ends of the secret are looked for, so an error that quotes only its first or last
    // characters is caught too.
    EXPECT_EQ(text.find("secret-part"), std::string::npos) << text;
    EXPECT_EQ(text.find("eyJ"), std::string::npos) << text;
  }
}

TEST_F(FileCredentialStoreTest, OtherReadErrorsAreReturnedAsTheyAre) {
  // Reading a directory fails with something other than a missing file, and such an error must not
  // pass for a missing secret.
  fs::create_directories(path_);  // a directory where the file should be
  FileCredentialStore store(path_);
  auto got = store.Get("s", "k");
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsSecretNotFound(got.error()));
  EXPECT_NE(got.error().Text().find(path_.string()), std::string::npos) << got.error().Text();
  EXPECT_FALSE(store.Set("s", "k", "v"));
}

TEST_F(FileCredentialStoreTest, UncreatableDirectoryIsReported) {
  // A regular file named config blocks the path, so the directories below it cannot be made, even
  // by root.
  WriteFile(root_ / "config", "a file in the way");
  FileCredentialStore store(path_);
  auto set = store.Set("s", "k", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text().rfind("create fallback credential directory: ", 0), 0u) << set.error().Text();
}

TEST_F(FileCredentialStoreTest, UnencodableSecretIsReportedAndNothingChanges) {
  FileCredentialStore store(path_);
  ASSERT_TRUE(store.Set("s", "k", "v"));
  // The bytes 0xff and 0xfe never occur in UTF-8, so the secret cannot be written as JSON.
  // Encoding has to fail before the file is replaced, which the unchanged content below confirms.
  auto set = store.Set("s", "bad", std::string("\xff\xfe", 2));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text().rfind("encode fallback credential store: ", 0), 0u) << set.error().Text();
  EXPECT_EQ(ReadFile(path_), R"({"services":{"s":{"k":"v"}}})");
}

// Under the shared temporary directory another user may have made the
// store's directory first; the store must neither read a file planted
// there nor write its secrets into it.
TEST_F(FileCredentialStoreTest, RefusesADirectoryOtherUsersControl) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0 keeps this process's user
    std::string error;
  };
  std::vector<Case> cases = {
      {"writable by everyone", 0777, 0, "is writable by other users (mode 0777)"},
      {"sticky but writable by everyone", 01777, 0, "is writable by other users (mode 1777)"},
  };
  // Only root can hand a directory to another user.
  if (::geteuid() == 0) cases.push_back({"another user's", 0755, 65534, "belongs to another user (uid 65534)"});
  // Service and key match those that ExpectEveryOperationFails asks for, so a store that read this
  // file would return "planted" and not an error.
  const std::string planted = R"({"services":{"korvel-agent":{"agent-1":"planted"}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = path_.parent_path();
    // Removed for each case because the mode and owner set by the case before would otherwise
    // carry over.
    fs::remove_all(root_ / "config");
    fs::create_directories(dir);
    WriteFile(path_, planted);
    // An explicit chmod, since the umask would take bits away from a mode given at creation. The
    // planted file is written first, while the directory is still ours.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.owner != 0) {
      // A group of -1 leaves the group unchanged, so only the owner differs.
      ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    FileCredentialStore store(path_);
    ExpectEveryOperationFails(store, "fallback credential directory " + dir.string() + " " + c.error);
    EXPECT_EQ(ReadFile(path_), planted);
    // The directory is checked before the lock file is created, so a refused directory gains no
    // file at all.
    EXPECT_FALSE(fs::exists(store.LockPath()));
  }
}

// A link in the directory's place counts by its own owner: another user's
// link is refused even when it leads to a directory of ours, our own link
// is followed.
TEST_F(FileCredentialStoreTest, LinkInPlaceOfTheDirectoryCountsByItsOwner) {
  const fs::path dir = path_.parent_path();
  const fs::path target = root_ / "elsewhere";
  fs::create_directories(target);
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(target, dir);
  FileCredentialStore store(path_);
  // First half: the link is ours, so it is followed and the secret lands in the target directory.
  ASSERT_TRUE(store.Set("korvel-agent", "agent-1", "token-1"));
  EXPECT_EQ(ReadFile(target / path_.filename()), R"({"services":{"korvel-agent":{"agent-1":"token-1"}}})");
  // The skip comes after the checks that work for all users, so those still run without root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a link to another user";
  // lchown changes the link itself and not what it points to. The target stays ours, so the
  // refusal can only come from the owner of the link.
  ASSERT_EQ(::lchown(dir.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ExpectEveryOperationFails(
      store, "fallback credential directory " + dir.string() + " is a symbolic link of another user (uid 65534)");
  EXPECT_EQ(ReadFile(target / path_.filename()), R"({"services":{"korvel-agent":{"agent-1":"token-1"}}})");
}

TEST_F(FileCredentialStoreTest, AcceptsItsOwnReadableDirectory) {
  fs::create_directories(path_.parent_path());
  // Group write is accepted, in contrast to mode 0777 above: what gets a directory refused is
  // write permission for others.
  ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0775), 0);  // a private group per user
  FileCredentialStore store(path_);
  ASSERT_TRUE(store.Set("korvel-agent", "agent-1", "token-1"));
  auto secret = store.Get("korvel-agent", "agent-1");
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(*secret, "token-1");
}

TEST_F(FileCredentialStoreTest, WriteLeavesNoTemporaryFiles) {
  FileCredentialStore store(path_);
  // Several writes in a row, so that a leftover from one of them would show up in the listing.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.Set("s", "k" + std::to_string(i), "v"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before the comparison. The
  // lock file is expected to stay beside the data file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials_fallback.json", "credentials_fallback.json.lock"}));
}

}  // namespace
}  // namespace korvel::identity
