// Helpers shared by the tests of the Central double: a fixture that shares
// one double per suite, token checks against the key set, identity set-up
// shortcuts, problem-detail assertions and a raw WebSocket for bad input.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"

namespace korvel::testing {

using Json = nlohmann::json;

// One double (default options) for all tests of a suite, with its
// administrator token; a test fails at SetUp when the double did not start.
// Suite is the derived fixture, so that every suite has a double of its own.
template <typename Suite>
class SharedCentralSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = CentralSim::Start();
    if (!sim) {
      start_error_ = sim.error().Text();
      return;
    }
    sim_ = std::move(*sim);
    admin_ = sim_->AdminToken().value_or("");
  }
  static void TearDownTestSuite() {
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
    sim_.reset();
  }
  void SetUp() override { ASSERT_TRUE(sim_) << start_error_; }

  static inline std::unique_ptr<CentralSim> sim_;
  static inline std::string admin_;
  static inline std::string start_error_;
};

// The JSON of one segment (0 header, 1 payload) of a compact JWS.
Json JwtSegment(const std::string& token, int index);
// Verifies the token's signature with the key of its kid in the key set.
Result<> VerifyWithJwks(const std::string& token, const Json& jwks);

// Problem-details answer with this status and code.
::testing::AssertionResult IsProblem(const Result<HttpResult>& result, long status, const std::string& code);

// Shortcuts over the HTTP API; each fails the test on an unexpected answer.
Json RegisterAgent(const CentralSim& sim, const std::string& name);
Json Presentation(const CentralSim& sim, const Json& agent);
Json RegisterApp(const CentralSim& sim, const std::string& admin_token, const std::string& name);
Json ExchangeController(const CentralSim& sim, const std::string& acting_token, const std::string& presentation_token,
                        const std::string& controller);
Json MintToken(const CentralSim& sim, const Json& request);
Json PostTest(const CentralSim& sim, const std::string& path, const Json& body);

// A hand-driven WebSocket client for bad input.
class RawWebSocket {
 public:
  ~RawWebSocket();
  // Sends the upgrade request with these extra header lines and returns
  // the status line and headers of the answer.
  static Result<std::unique_ptr<RawWebSocket>> Open(const std::string& address, const std::string& path,
                                                    const std::string& extra_headers, std::string* response_head);
  Result<> SendBinary(const std::string& payload);
  // The next frame: opcode and payload (for a close frame, the code first).
  Result<std::pair<int, std::string>> ReadFrame(int timeout_ms);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends raw bytes to host:port and returns what comes back until the peer closes.
Result<std::string> RawExchange(const std::string& address, const std::string& bytes, int timeout_ms);

}  // namespace korvel::testing
