// libcurl and its chain of libraries cost every start of the agent when
// linked; the client loads them on its first exchange only. A process of
// its own, so that no other test has loaded the library before.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "net/curl_http_client.h"
#include "test_support/net.h"

namespace korvel::net {
namespace {

bool LibcurlLoaded() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);  // drops only the reference RTLD_NOLOAD took
  return true;
}

TEST(CurlLazyLoadTest, LoadsLibcurlOnTheFirstExchangeOnly) {
  ASSERT_FALSE(LibcurlLoaded()) << "the test program must not link libcurl";
  CurlHttpClient client;
  auto stopped = Context().WithCancel();
  stopped.cancel.Cancel();
  auto cancelled = client.Do(stopped.context, HttpRequest{"GET", "http://127.0.0.1:1/", {}, {}, {}, 1});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorCondition::kCancelled));
  EXPECT_FALSE(LibcurlLoaded()) << "a call stopped before it starts needs no library";

  std::string url = "http://127.0.0.1:" + std::to_string(korvel::testing::ClosedLoopbackPort()) + "/";
  auto refused = client.Do(Context(), HttpRequest{"GET", url, {}, {}, {}, 1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(LibcurlLoaded());
}

}  // namespace
}  // namespace korvel::net
