// The Central double with --tls: HTTPS and WSS on one port with a
// certificate from the test CA it writes to DIR/ca.pem.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "integration/central_sim_test_util.h"
#include "integration/mqtt_test_client.h"
#include "test_support/env.h"

namespace korvel::testing {
namespace {

TEST(CentralSimTlsTest, ServesHttpsAndWssWithItsTestCa) {
  auto sim = CentralSim::Start({.tls = true});
  ASSERT_TRUE(sim) << sim.error().Text();
  ASSERT_TRUE(std::filesystem::exists((*sim)->CaFile()));
  EXPECT_TRUE((*sim)->Url().starts_with("https://"));
  EXPECT_TRUE((*sim)->MessagesUrl().starts_with("wss://"));

  // Without the CA the server is not trusted.
  EXPECT_FALSE(HttpCall("GET", (*sim)->ApiUrl("/auth/jwks"), "", {.ca_file = "/dev/null"}));
  HttpOptions trusted{.ca_file = (*sim)->CaFile().string()};
  auto jwks = HttpCall("GET", (*sim)->ApiUrl("/auth/jwks"), "", trusted);
  ASSERT_TRUE(jwks) << jwks.error().Text();
  EXPECT_EQ(jwks->status, 200);
  auto registered = HttpCall("POST", (*sim)->ApiUrl("/auth/korvels"), R"({"name":"secure"})", trusted);
  ASSERT_TRUE(registered && registered->status == 201);
  Json agent = registered->Json();
  EXPECT_EQ(agent["issuer"], (*sim)->Url());
  EXPECT_TRUE(VerifyWithJwks(agent["token_string"], jwks->Json()));

  // The agent trusts the CA through SSL_CERT_FILE, as paho's default trust.
  ScopedEnv cert_file("SSL_CERT_FILE", (*sim)->CaFile().string());
  struct Case {
    std::string name;
    std::string token;
    int code;
  };
  std::vector<Case> cases = {{"valid token", agent["token_string"], 0}, {"garbage token", "garbage", 0x86}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MqttTestClient::Create((*sim)->MessagesUrl(), "tls-" + c.name.substr(0, 5), MqttTls{});
    ASSERT_TRUE(client);
    auto rc = (*client)->Connect(c.token);
    ASSERT_TRUE(rc) << rc.error().Text();
    EXPECT_EQ(*rc, c.code);
    if (c.code == 0) {
      EXPECT_EQ((*client)->Subscribe("job/kvl/" + agent["subject"].get<std::string>()).value_or(-1), 1);
      PostTest(**sim, "/jobs", {{"korvel", agent["subject"]}});
      auto m = (*client)->WaitMessage();
      ASSERT_TRUE(m);
      EXPECT_EQ(Json::parse(m->payload)["status"], "pending");
    }
  }
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace korvel::testing
