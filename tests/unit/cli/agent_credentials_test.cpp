#include "cli/agent_credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::cli {
namespace {

// The identity runtime and Central's renewal, in memory: each renewal
// issues the next token of the same subject, or fails when told to.
class FakeAgent {
 public:
  FakeAgent() { Issue(); }

  std::shared_ptr<AgentCredentialsProvider> Provider() {
    return std::make_shared<AgentCredentialsProvider>(
        [this] {
          std::lock_guard lock(mu_);
          return current_;
        },
        [this](const Context& ctx) -> Result<> {
          // A second renewal while one runs would present a token the
          // first is about to replace.
          if (in_flight_.fetch_add(1) != 0) overlaps_.fetch_add(1);
          std::this_thread::yield();
          Result<> result = Ok();
          {
            std::lock_guard lock(mu_);
            ++renewals_;
            if (ctx.Stopped()) {
              result = Fail(ErrorCondition::kCancelled, "context cancelled");
            } else if (refuse_) {
              result = Fail(ErrorCondition::kUnavailable, "central is away");
            } else {
              IssueLocked();
            }
          }
          in_flight_.fetch_sub(1);
          return result;
        });
  }

  // A renewal made elsewhere (the run's own after connecting); with
  // same_expiry, the new token expires when the last one does (Central
  // counts whole seconds).
  void Issue(bool same_expiry = false) {
    std::lock_guard lock(mu_);
    IssueLocked(same_expiry);
  }
  void Refuse(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }
  int Renewals() {
    std::lock_guard lock(mu_);
    return renewals_;
  }
  int Overlaps() const { return overlaps_.load(); }
  std::string Token() {
    std::lock_guard lock(mu_);
    return current_->token_string;
  }

 private:
  void IssueLocked(bool same_expiry = false) {
    auto identity = std::make_shared<domain::Identity>();
    identity->subject = "kvl-1";
    identity->token_string = "token-" + std::to_string(++issued_);
    if (!same_expiry) expiry_ += std::chrono::hours(1);
    identity->expires_at = expiry_;
    current_ = std::move(identity);
  }

  std::mutex mu_;
  std::shared_ptr<const domain::Identity> current_;
  int issued_ = 0;
  domain::TimePoint expiry_{};
  int renewals_ = 0;
  bool refuse_ = false;
  std::atomic<int> in_flight_{0};
  std::atomic<int> overlaps_{0};
};

TEST(AgentCredentialsProviderTest, AnswersTheCurrentTokenAndRenewsOnlyWhenInvalidated) {
  FakeAgent agent;
  auto provider = agent.Provider();
  EXPECT_TRUE(provider->CanRefresh());
  auto first = provider->Credentials(Context());
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Text());
  EXPECT_EQ((*first)->client_id, "kvl-1");
  EXPECT_EQ((*first)->jwt, "token-1");

  // A renewal elsewhere is picked up without asking Central.
  agent.Issue();
  auto second = provider->Credentials(Context());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->jwt, "token-2");
  EXPECT_EQ(agent.Renewals(), 0);

  // Invalidated: the token answered last is renewed, once.
  provider->Invalidate();
  auto renewed = provider->Credentials(Context());
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ((*renewed)->client_id, "kvl-1");
  EXPECT_EQ((*renewed)->jwt, "token-3");
  auto again = provider->Credentials(Context());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->jwt, "token-3");
  EXPECT_EQ(agent.Renewals(), 1);
}

TEST(AgentCredentialsProviderTest, AnInvalidatedTokenAlreadyReplacedIsNotRenewedAgain) {
  FakeAgent agent;
  auto provider = agent.Provider();
  ASSERT_TRUE(provider->Credentials(Context()));
  // The broker refused token-1, but the run renewed meanwhile: token-2 is
  // good, Central is not asked.
  agent.Issue();
  provider->Invalidate();
  auto answer = provider->Credentials(Context());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->jwt, "token-2");
  EXPECT_EQ(agent.Renewals(), 0);
}

// The run renewed within the second the refused token was issued in: the
// renewed token expires with it, so the client would give it up at once.
TEST(AgentCredentialsProviderTest, ATokenReplacedByOneExpiringNoLaterIsRenewed) {
  FakeAgent agent;
  auto provider = agent.Provider();
  ASSERT_TRUE(provider->Credentials(Context()));
  agent.Issue(/*same_expiry=*/true);
  provider->Invalidate();
  auto answer = provider->Credentials(Context());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->jwt, "token-3");
  EXPECT_EQ(agent.Renewals(), 1);
}

TEST(AgentCredentialsProviderTest, AFailedRenewalIsReportedAndTriedAgainAtTheNextCall) {
  FakeAgent agent;
  auto provider = agent.Provider();
  ASSERT_TRUE(provider->Credentials(Context()));
  provider->Invalidate();
  agent.Refuse(true);
  auto refused = provider->Credentials(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "renew agent identity: central is away");
  EXPECT_TRUE(refused.error().Is(ErrorCondition::kUnavailable));

  CancellableContext cancelled = Context().WithCancel();
  cancelled.cancel.Cancel();
  auto stopped = provider->Credentials(cancelled.context);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorCondition::kCancelled));

  agent.Refuse(false);
  auto renewed = provider->Credentials(Context());
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ((*renewed)->jwt, "token-2");
  EXPECT_EQ(agent.Renewals(), 3);
}

TEST(AgentCredentialsProviderTest, WithoutAnIdentityThereAreNoCredentials) {
  AgentCredentialsProvider provider([] { return std::shared_ptr<const domain::Identity>(); },
                                    [](const Context&) -> Result<> { return Ok(); });
  auto answer = provider.Credentials(Context());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrorCondition::kUnauthenticated));
  EXPECT_EQ(answer.error().Text(), "agent identity is not loaded");
}

// The run's own renewal and the client's never overlap.
TEST(AgentCredentialsProviderTest, RenewalsFromSeveralThreadsAreSerialised) {
  FakeAgent agent;
  auto provider = agent.Provider();
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (t % 2 == 0) {
            EXPECT_TRUE(provider->Renew(Context()));
          } else {
            provider->Invalidate();
            EXPECT_TRUE(provider->Credentials(Context()));
          }
        }
      });
    }
  }
  EXPECT_EQ(agent.Overlaps(), 0);
  EXPECT_EQ(agent.Token(), "token-" + std::to_string(agent.Renewals() + 1));
  EXPECT_GE(agent.Renewals(), kThreads / 2 * kRounds);
}

}  // namespace
}  // namespace korvel::cli
