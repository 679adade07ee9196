// What an operator may hand to admin-import: the token file as
// admin-register wrote it or as an editor saved it, a pipe (<(...)), and
// the wrong things: an empty file, no JWT, a link to a device.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "identity/admin_identity_service.h"
#include "identity/identity_service.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::identity {
namespace {

namespace fs = std::filesystem;
using identity::testing::FakeIdentityStore;
using identity::testing::FakeParser;
using identity::testing::MakeIdentity;

// Puts the real admin service on top of an identity service with a fake parser and a fake store.
// The tests can then see which text reached the parser and what was saved.
class AdminImportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test writes files without its own
    // directory.
    ASSERT_FALSE(dir_.path().empty());
    config_.subject = "agent-1";
    config_.central_protocol = "https";
    config_.central_address = "central.test";
    // The parser is given a single token, h.p.s. The last argument repeats the protocol and
    // address configured above, so the two must be changed together.
    parser_->Add(MakeIdentity("admin-1", "h.p.s", std::vector<std::string>{"admin"}, "https://central.test"));
  }

  Result<domain::Identity> Import(const fs::path& path) { return admin_.Import(Context(), &config_, path); }

  korvel::testing::TempDir dir_{"korvel-admin-import"};
  config::KorvelAgentConfig config_;
  std::shared_ptr<FakeParser> parser_ = std::make_shared<FakeParser>();
  std::shared_ptr<FakeIdentityStore> store_ = std::make_shared<FakeIdentityStore>();
  // Must stay below parser_ and store_: members are initialised in the order of declaration, and
  // this one copies both pointers.
  AdminIdentityService admin_{std::make_shared<IdentityService>(parser_, store_), nullptr};
};

TEST_F(AdminImportFilesTest, WhiteSpaceAroundTheTokenIsIgnored) {
  for (const char* content : {"h.p.s\n", "h.p.s  \t\n", "h.p.s\r\n", "\n  h.p.s\r\n\r\n", "h.p.s"}) {
    // Prints the content with escapes, as a raw line end or tab would be invisible in the trace.
    SCOPED_TRACE(::testing::PrintToString(content));
    korvel::testing::WriteFile(dir_ / "admin.token", content);
    auto imported = Import(dir_ / "admin.token");
    ASSERT_TRUE(imported) << imported.error().Text();
    EXPECT_EQ(imported->subject, "admin-1");
    // Looks at what the parser received, which must be the bare token in each case.
    EXPECT_EQ(parser_->parsed.back(), "h.p.s");
  }
}

TEST_F(AdminImportFilesTest, APipeIsReadLikeAFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Writes on a second thread while the import reads. Closing the write end is what gives the
  // reader its end of file; with it left open, a read to the end would never finish.
  std::jthread writer([fd = fds[1]] {
    (void)!::write(fd, "h.p.s\n", 6);
    ::close(fd);
  });
  // The path under /proc gives the pipe a file name, since Import takes a path and not a
  // descriptor.
  auto imported = Import("/proc/self/fd/" + std::to_string(fds[0]));
  // Joined before the read end is closed, so the writer cannot hit a pipe that has no reader.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(imported) << imported.error().Text();
  // One call to the store, with the token already free of the line end that went through the pipe.
  EXPECT_EQ(store_->calls, std::vector<std::string>{"set admin-1 h.p.s"});
}

TEST_F(AdminImportFilesTest, WrongFilesAreRefusedWithoutSavingAnything) {
  const fs::path file = dir_ / "bad.token";
  // The messages put the path in quotes, but the inner read error of the link case repeats it
  // without them.
  const std::string quoted = "\"" + file.string() + "\"";
  struct Case {
    const char* name;
    std::string content;  // empty with link: a link to /dev/zero instead
    bool link;
    std::string want;
  };
  // A file of blanks and line ends is reported as empty, just like one with no bytes. The link
  // must be refused for its kind, because reading /dev/zero never comes to an end.
  const Case cases[] = {
      {"empty file", "", false, "identity file " + quoted + " is empty"},
      {"blank lines only", " \r\n\t\r\n", false, "identity file " + quoted + " is empty"},
      {"not a JWT", "<html>Bad Gateway</html>\n", false, "identity cannot be verified: token is malformed"},
      {"link to /dev/zero", "", true,
       "read identity file " + quoted + ": read " + file.string() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and create_symlink throws if the name is already taken.
    fs::remove(file);
    if (c.link) {
      fs::create_symlink("/dev/zero", file);
    } else {
      korvel::testing::WriteFile(file, c.content);
    }
    auto imported = Import(file);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Text(), c.want);
  }
  // Checked once after the loop, because the calls add up over the cases and a save in any of them
  // would still show.
  EXPECT_TRUE(store_->calls.empty());
}

}  // namespace
}  // namespace korvel::identity
