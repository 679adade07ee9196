// One HTTP client and the verifying parser over it used from several
// threads at once: every call gets its own complete answer.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identity/jwks.h"
#include "identity/jwt_identity_parser.h"
#include "net/curl_http_client.h"
#include "test_support/http_server.h"
#include "unit/identity/jwt_test_util.h"

namespace korvel::identity {
namespace {

using korvel::testing::TestHttpServer;
using korvel::testing::TestRequest;
using korvel::testing::TestResponse;

TEST(IdentityConcurrencyTest, SharedClientAndVerifyingParserServeManyThreads) {
  auto key = korvel::testing::TestKey::Generate("k1");
  nlohmann::ordered_json set{{"keys", nlohmann::ordered_json::array({key.Jwk()})}};
  TestHttpServer server([&](const TestRequest& r) {
    // set is declared before server, so it outlives the handler that reads it by reference.
    if (r.target == "/api/auth/jwks") return TestResponse{200, "", "application/json", set.dump(), ""};
    return TestResponse{200, "", "text/plain", r.target, ""};
  });
  auto config = std::make_shared<config::KorvelAgentConfig>();
  config->central_protocol = "http";
  config->central_address = server.Address();
  auto http = std::make_shared<net::CurlHttpClient>();
  auto parser = NewLocalIdentityParser(config, http);
  ASSERT_TRUE(parser);
  std::string token = korvel::testing::Sign(korvel::testing::Header("RS256", "k1"), korvel::testing::Claims(), key);

  constexpr int kThreads = 4;
  constexpr int kCalls = 15;
  std::atomic<int> failures{0};
  {
    // Leaving this block destroys the vector and joins the jthreads, so both counts below are read
    // after the work has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads still run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // The path differs for each thread and call, such as /echo/2/7, so an answer handed to
          // the wrong caller cannot match.
          std::string path = "/echo/" + std::to_string(t) + "/" + std::to_string(i);
          net::HttpRequest request;
          request.url = server.Url() + path;
          auto response = http->Do(Context(), request);
          if (!response || response->body != path) ++failures;
          auto id = (*parser)->Parse(token);
          if (!id || id->subject != "agent-1") ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // 2 * 4 * 15 = 120 requests: one echo and one key set fetch per round, so the number holds only
  // if Parse asks the server again each time instead of reusing earlier keys.
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(2 * kThreads * kCalls));
}

}  // namespace
}  // namespace korvel::identity
