/*
 * Checks service notifications by playing the receiving side. Manager binds a Unix datagram
 * socket, ScopedEnv points NOTIFY_SOCKET at it, and the test reads back what Notify or
 * WatchdogPinger sent. The socket must be bound before anything is sent. The last test needs no
 * socket, since WatchdogInterval works from environment variables alone.
 */
#include "core/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "test_support/env.h"
#include "test_support/temp_dir.h"

namespace korvel::systemd {
namespace {

using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;

// A datagram socket standing in for the service manager.
class Manager {
 public:
  // name: a path, or "@..." for the abstract namespace.
  explicit Manager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading zero byte marks an abstract name on Linux; the "@" is only its written form.
    if (name.front() == '@') address.sun_path[0] = '\0';
    // The length covers exactly the bytes of the name. Abstract names are compared by length, so
    // passing the full structure size would bind a different name, padded with zeros.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // A message that does not arrive ends the wait after five seconds as nullopt instead of
    // hanging the test.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Manager() { ::close(fd_); }
  bool bound() const { return bound_; }
  // One call returns one whole datagram, so two notifications do not run together. An empty
  // datagram gives an empty string, which differs from nullopt.
  std::optional<std::string> Receive() {
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Without waiting.
  std::optional<std::string> ReceiveNow() {
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SdNotifyTest, SendsToAPathAndToAnAbstractSocket) {
  TempDir dir("korvel-notify");
  // The process id keeps test runs at the same time from claiming the same abstract name.
  const std::string names[] = {(dir / "notify").string(), "@korvel-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Manager manager(name);
    ASSERT_TRUE(manager.bound());
    ScopedEnv socket("NOTIFY_SOCKET", name);
    ASSERT_TRUE(Notify("READY=1"));
    ASSERT_TRUE(Notify("STATUS=Connected to Central"));
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_EQ(manager.Receive(), "STATUS=Connected to Central");
  }
}

// Without NOTIFY_SOCKET the call succeeds, so a program started by hand sees no error. A relative
// path is invalid input, and a path where no socket exists is reported as not found.
TEST(SdNotifyTest, OutsideAServiceNothingIsSentAndBadNamesAreRefused) {
  {
    ScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
    EXPECT_TRUE(Notify("READY=1"));
  }
  {
    ScopedEnv socket("NOTIFY_SOCKET", "relative/notify");
    auto sent = Notify("READY=1");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrorCondition::kInvalidInput));
  }
  {
    TempDir dir("korvel-notify");
    ScopedEnv socket("NOTIFY_SOCKET", (dir / "nobody-listens").string());
    auto sent = Notify("READY=1");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrorCondition::kNotFound)) << sent.error().Text();
  }
}

TEST(SdNotifyTest, ThePingerFeedsTheWatchdogUntilDestroyed) {
  TempDir dir("korvel-notify");
  Manager manager((dir / "notify").string());
  ASSERT_TRUE(manager.bound());
  ScopedEnv socket("NOTIFY_SOCKET", (dir / "notify").string());
  {
    WatchdogPinger pinger(std::chrono::milliseconds(20));
    // Three messages show that the pinger repeats; a single one could come from a ping at start.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  }
  // Nothing is sent once it is gone; what it sent before is drained first.
  while (manager.ReceiveNow()) {
  }
  // The loop above ended on an empty queue, so this second look could only find a message sent
  // after the pinger was destroyed.
  EXPECT_FALSE(manager.ReceiveNow());
}

// The variable counts microseconds, so 30000000 stands for 30s. A process id that is present must
// match this process; appending "1" to our own id gives a number that cannot match.
TEST(SdNotifyTest, TheWatchdogIntervalIsForThisProcessOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<long> expected;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt},
      {"for this process", "30000000", self, 30000000},
      {"without a process id", "2000000", std::nullopt, 2000000},
      {"for another process", "30000000", self + "1", std::nullopt},
      {"zero", "0", std::nullopt, std::nullopt},
      {"not a number", "30s", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    auto interval = WatchdogInterval();
    // Both sides must agree on having a value before either is dereferenced below.
    ASSERT_EQ(interval.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(interval->count(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace korvel::systemd
