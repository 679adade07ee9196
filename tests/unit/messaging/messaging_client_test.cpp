#include "messaging/messaging_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "logging/testing.h"
#include "test_support/process.h"

namespace korvel::messaging {
namespace {

using namespace std::chrono_literals;
using korvel::testing::BaselineThreadCount;
using korvel::testing::ThreadCount;
using korvel::testing::ThreadsSettleAtMost;
using std::chrono::nanoseconds;

// An unsigned token with these claims; the client reads it without
// verification.
std::string Token(std::string_view subject, std::optional<std::int64_t> exp = std::nullopt) {
  std::string payload = fmt::format(R"({{"sub":"{}","rol":["korvel"],"aud":["korvel"])", subject);
  if (exp) payload += fmt::format(R"(,"exp":{})", *exp);
  payload += "}";
  return EncodeBase64URL(R"({"alg":"none","typ":"JWT"})") + "." + EncodeBase64URL(payload) + ".";
}

RandomSource Fixed(double fraction) {
  return [fraction](std::uint64_t n) { return static_cast<std::uint64_t>(static_cast<double>(n) * fraction); };
}

struct BackoffCase {
  const char* name;
  nanoseconds max_delay;
  int attempt;
  nanoseconds low;
  nanoseconds high;
};

class ReconnectBackoffTest : public ::testing::TestWithParam<BackoffCase> {};

// The lowest pick gives the lower bound, the highest the upper bound.
TEST_P(ReconnectBackoffTest, StaysWithinBounds) {
  const auto& c = GetParam();
  EXPECT_EQ(ReconnectBackoff(c.attempt, c.max_delay, Fixed(0.0)), c.low);
  EXPECT_EQ(ReconnectBackoff(c.attempt, c.max_delay, Fixed(1.0)), c.high);
  auto middle = ReconnectBackoff(c.attempt, c.max_delay, Fixed(0.5));
  EXPECT_GE(middle, c.low);
  EXPECT_LE(middle, c.high);
}

INSTANTIATE_TEST_SUITE_P(Table, ReconnectBackoffTest,
                         ::testing::Values(BackoffCase{"FirstAttempt", 5min, 1, 800ms, 1200ms},
                                           BackoffCase{"ThirdAttempt", 5min, 3, 3200ms, 4800ms},
                                           BackoffCase{"EighthAttempt", 5min, 8, 102400ms, 153600ms},
                                           BackoffCase{"NinthAttemptReachesTheCap", 5min, 9, 204800ms, 300s},
                                           BackoffCase{"LateAttemptsStayUnderTheCap", 5min, 40, 240s, 300s},
                                           BackoffCase{"CapBelowTheBase", 10s, 5, 8s, 10s},
                                           BackoffCase{"ZeroMaximumMeansOneSecond", 0ns, 1, 800ms, 1s},
                                           BackoffCase{"ZeroMaximumLaterAttempt", 0ns, 6, 800ms, 1s},
                                           BackoffCase{"NegativeMaximum", -5s, 2, 800ms, 1s},
                                           BackoffCase{"AttemptZeroIsTheFirst", 5min, 0, 800ms, 1200ms},
                                           BackoffCase{"NegativeAttempt", 5min, -3, 800ms, 1200ms},
                                           BackoffCase{"NoRoomForJitter", 4ns, 3, 4ns, 4ns},
                                           BackoffCase{"TinyCapWithJitter", 10ns, 1, 8ns, 10ns}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReconnectBackoff, AsksTheRandomSourceForTheWholeSpan) {
  std::uint64_t asked = 0;
  auto got = ReconnectBackoff(3, 5min, [&](std::uint64_t n) {
    asked = n;
    return std::uint64_t{7};
  });
  EXPECT_EQ(asked, static_cast<std::uint64_t>(nanoseconds(1600ms).count()));
  EXPECT_EQ(got, 3200ms + 7ns);
  // A source that answers beyond the span is held to it.
  EXPECT_EQ(ReconnectBackoff(1, 5min, [](std::uint64_t n) { return n + 1000; }), 1200ms);
}

TEST(StaticCredentialsProvider, ReturnsItsFieldsAndRefusesBlankOnes) {
  struct Case {
    const char* client_id;
    const char* jwt;
    const char* error;
  };
  for (const Case& c :
       {Case{"agent-1", "tok", nullptr}, Case{" \t", "tok", "clientID must not be blank"},
        Case{"", "tok", "clientID must not be blank"}, Case{"agent-1", "  ", "jwt must not be blank"}}) {
    SCOPED_TRACE(c.client_id);
    StaticCredentialsProvider provider(c.client_id, c.jwt);
    EXPECT_FALSE(provider.CanRefresh());
    provider.Invalidate();
    auto got = provider.Credentials(Context());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(got.error().Is(ErrorCondition::kInvalidInput));
    } else {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->client_id, c.client_id);
      EXPECT_EQ((*got)->jwt, c.jwt);
    }
  }
}

// A provider whose answers the test sets.
class ScriptedProvider final : public CredentialsProvider {
 public:
  explicit ScriptedProvider(Result<std::optional<ConnectionCredentials>> answer) : answer_(std::move(answer)) {}
  bool CanRefresh() const override { return false; }
  Result<std::optional<ConnectionCredentials>> Credentials(const Context&) override { return answer_; }
  void Invalidate() override {}

 private:
  Result<std::optional<ConnectionCredentials>> answer_;
};

std::shared_ptr<logging::testing::CapturingLoggerFactory> Factory() {
  return std::make_shared<logging::testing::CapturingLoggerFactory>();
}

TEST(NewMessagingClient, ChecksItsCollaboratorsInOrder) {
  auto provider = std::make_shared<StaticCredentialsProvider>("agent-1", Token("agent-1"));
  struct Case {
    const char* name;
    std::shared_ptr<CredentialsProvider> provider;
    const char* url;
    std::shared_ptr<const logging::LoggerFactory> factory;
    const char* error;
  };
  const Case cases[] = {
      {"NoProvider", nullptr, "", nullptr, "credentials provider is nil"},
      {"BlankURL", provider, "  ", nullptr, "brokerURL must not be blank"},
      {"NotAURL", provider, "ws://bad host/messages", Factory(), "broker URL is not valid: "},
      {"NotWebSocket", provider, "http://127.0.0.1:1/messages", Factory(), "broker URL is not valid: "},
      {"NoFactory", provider, "ws://127.0.0.1:1/messages", nullptr, "logger factory is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewMessagingClient(c.provider, c.url, 1s, c.factory);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Text().starts_with(c.error)) << client.error().Text();
    EXPECT_TRUE(client.error().Is(ErrorCondition::kInvalidInput));
  }
}

TEST(NewMessagingClient, WrapsTheProvidersFailures) {
  struct Case {
    const char* name;
    Result<std::optional<ConnectionCredentials>> answer;
    const char* error;
  };
  const Case cases[] = {
      {"ProviderFails", Fail(ErrorCondition::kUnavailable, "central is down"),
       "could not obtain initial credentials: central is down"},
      {"MalformedToken", std::optional<ConnectionCredentials>(ConnectionCredentials{"id", "not-a-token"}),
       "could not parse identity from jwt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewMessagingClient(std::make_shared<ScriptedProvider>(c.answer), "ws://127.0.0.1:1/m", 1s, Factory());
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Text().starts_with(c.error)) << client.error().Text();
  }
}

TEST(NewMessagingClient, WithoutCredentialsHasNoIdentity) {
  auto client = NewMessagingClient(std::make_shared<ScriptedProvider>(std::optional<ConnectionCredentials>()),
                                   "wss://127.0.0.1:1/messages", 1s, Factory());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_FALSE((*client)->Identity());
  auto connected = (*client)->Connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "could not load MQTT credentials: credentials provider returned nil credentials");
}

TEST(MessagingClient, BeforeConnectPublishFailsAndSubscriptionsAreOnlyRegistered) {
  auto factory = Factory();
  auto client = NewMessagingClient(std::make_shared<StaticCredentialsProvider>("agent-1", Token("agent-1")),
                                   "ws://127.0.0.1:1/messages", 1s, factory);
  ASSERT_TRUE(client) << client.error().Text();
  auto& c = **client;
  ASSERT_TRUE(c.Identity());
  EXPECT_EQ(c.Identity()->subject, "agent-1");
  EXPECT_FALSE(c.IsConnected());

  auto published = c.Publish("sig/kvl/con/agent-1", "{}", false, 1);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Text(), "message client is not connected");
  EXPECT_TRUE(published.error().Is(ErrorCondition::kUnavailable));

  auto ignore = [](std::string_view, std::string_view, std::string_view) {};
  EXPECT_TRUE(c.Subscribe("job/kvl/agent-1", 1, ignore));
  auto twice = c.Subscribe("job/kvl/agent-1", 1, ignore);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "subscription job/kvl/agent-1 already exists");
  EXPECT_TRUE(twice.error().Is(ErrorCondition::kConflict));
  auto bad = c.Subscribe("job/#/x", 1, ignore);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorCondition::kInvalidInput));

  EXPECT_TRUE(c.Unsubscribe("job/kvl/agent-1"));
  auto unknown = c.Unsubscribe("job/kvl/agent-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "subscription job/kvl/agent-1 does not exist");
  EXPECT_TRUE(unknown.error().Is(ErrorCondition::kNotFound));

  // Not connected: only logged, no hook runs.
  bool hook_ran = false;
  c.RegisterOnDisconnecting([&](MessageClient&, std::stop_token) { hook_ran = true; });
  c.RegisterOnDisconnecting(nullptr);
  c.Disconnect();
  EXPECT_FALSE(hook_ran);
  EXPECT_TRUE(factory->handler->Contains(logging::Level::kInfo, "Connection closed"));
}

// A loopback port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Connect has no time limit; a Disconnect from another thread ends it and
// stops the reconnecting manager, leaving no thread behind.
TEST(MessagingClient, DisconnectEndsAConnectThatKeepsFailing) {
  const int threads_before = BaselineThreadCount();
  auto factory = Factory();
  MessagingClientOptions options;
  options.random = Fixed(0.0);
  auto client = NewMessagingClient(std::make_shared<StaticCredentialsProvider>("agent-1", Token("agent-1")),
                                   fmt::format("ws://127.0.0.1:{}/messages", ClosedPort()), 20ms, factory, options);
  ASSERT_TRUE(client) << client.error().Text();
  auto connecting = std::async(std::launch::async, [&] { return (*client)->Connect(); });
  // Several attempts, each waiting its back-off, each logged.
  ASSERT_TRUE(factory->handler->WaitFor(
      [](const auto& records) {
        return std::count_if(records.begin(), records.end(),
                             [](const auto& r) { return r.message == "Error while attempting to connect"; }) >= 3;
      },
      10s));
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
  (*client)->Disconnect();
  auto connected = connecting.get();
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().Is(ErrorCondition::kCancelled)) << connected.error().Text();
  EXPECT_TRUE(connected.error().Text().starts_with("could not connect to ws://127.0.0.1:"));
  EXPECT_TRUE(ThreadsSettleAtMost(threads_before)) << ThreadCount() << " threads, " << threads_before << " before";
  for (const auto& record : factory->handler->Records()) {
    if (record.message == "Error while attempting to connect") {
      EXPECT_EQ(record.LoggerName(), "message_client");
      EXPECT_FALSE(record.Text("error").empty());
    }
  }
}

}  // namespace
}  // namespace korvel::messaging
