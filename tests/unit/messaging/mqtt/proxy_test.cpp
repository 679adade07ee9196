#include "messaging/mqtt/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "test_support/env.h"

namespace korvel::mqtt {
namespace {

using korvel::testing::ScopedEnv;

TEST(ProxyUrlTest, ParsesWhatLibcurlAcceptsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    std::string display;        // host:port when ok, else a part of the error
    std::string authorization;  // when ok
  };
  const std::vector<Case> cases = {
      {"http://proxy.example:3128", true, "proxy.example:3128", ""},
      {"http://proxy.example:3128/", true, "proxy.example:3128", ""},
      {"HTTP://proxy.example", true, "proxy.example:1080", ""},
      {"proxy.example:8080", true, "proxy.example:8080", ""},
      {"http://[::1]:3128", true, "[::1]:3128", ""},
      {"http://user:p%40ss@10.0.0.1:3128", true, "10.0.0.1:3128", "Basic " + EncodeBase64("user:p@ss")},
      {"http://user@10.0.0.1:3128", true, "10.0.0.1:3128", "Basic " + EncodeBase64("user:")},
      {"https://secret@proxy.example:443", false, "proxy scheme https is not supported", ""},
      {"socks5h://proxy.example", false, "proxy scheme socks5h is not supported", ""},
      {"http://proxy.example:0", false, "invalid port", ""},
      {"http://proxy.example:99999", false, "invalid port", ""},
      {"http://proxy.example:80x", false, "invalid port", ""},
      {"http://:3128", false, "no host", ""},
      {"http://proxy.example/path", false, "must not have a path", ""},
      {"http://[::1", false, "bad IPv6 address", ""},
      {"http://secret:%4@proxy.example", false, "%-escape", ""},
      {"http://secret:%zz@proxy.example", false, "%-escape", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto proxy = ParseProxyUrl(c.text);
    ASSERT_EQ(proxy.has_value(), c.ok) << (proxy ? "" : proxy.error().Text());
    if (c.ok) {
      ASSERT_TRUE(proxy->has_value());
      EXPECT_EQ((*proxy)->Display(), c.display);
      EXPECT_EQ((*proxy)->authorization, c.authorization);
    } else {
      EXPECT_TRUE(proxy.error().Is(ErrorCondition::kInvalidInput));
      EXPECT_NE(proxy.error().Text().find(c.display), std::string::npos) << proxy.error().Text();
      EXPECT_EQ(proxy.error().Text().find("secret"), std::string::npos) << proxy.error().Text();
    }
  }
  auto none = ParseProxyUrl("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ProxyUrlTest, NoProxyNamesHostsTheirSubdomainsAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"*", "central.example", true},
      {"central.example", "central.example", true},
      {"central.example", "CENTRAL.Example.", true},
      {"example", "central.example", true},
      {".example", "central.example", true},
      {"ample", "central.example", false},
      {"other.example, central.example", "central.example", true},
      {"other.example central.example", "central.example", true},
      {"other.example", "central.example", false},
      {"", "central.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"::1", "::1", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "central.example", false},
      {"*.example", "central.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxyCovers(c.list, c.host), c.covered);
  }
}

TEST(ProxyUrlTest, TheEnvironmentIsReadAsLibcurlReadsIt) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> display;
  };
  const std::vector<Case> cases = {
      {"nothing set", true, {}, std::nullopt},
      {"https_proxy for wss", true, {{"https_proxy", "http://a:1"}}, "a:1"},
      {"HTTPS_PROXY for wss", true, {{"HTTPS_PROXY", "http://a:1"}}, "a:1"},
      {"lower case first", true, {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "a:1"},
      {"http_proxy is not for wss", true, {{"http_proxy", "http://a:1"}}, std::nullopt},
      {"http_proxy for ws", false, {{"http_proxy", "http://a:1"}}, "a:1"},
      {"HTTP_PROXY is never read", false, {{"HTTP_PROXY", "http://a:1"}}, std::nullopt},
      {"all_proxy as the fallback", false, {{"ALL_PROXY", "http://c:3"}}, "c:3"},
      {"no_proxy wins", true, {{"https_proxy", "http://a:1"}, {"no_proxy", "central.example"}}, std::nullopt},
      {"NO_PROXY too", true, {{"https_proxy", "http://a:1"}, {"NO_PROXY", "*"}}, std::nullopt},
  };
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                         "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : names) env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto proxy = ProxyFromEnvironment(c.tls, "central.example");
    ASSERT_TRUE(proxy) << proxy.error().Text();
    ASSERT_EQ(proxy->has_value(), c.display.has_value());
    if (c.display) {
      EXPECT_EQ((*proxy)->Display(), *c.display);
    }
  }
  ScopedEnv bad("https_proxy", "socks5://user:secret@a:1");
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto proxy = ProxyFromEnvironment(true, "central.example");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().Text(), "https_proxy: proxy scheme socks5 is not supported (only http)");
}

}  // namespace
}  // namespace korvel::mqtt
