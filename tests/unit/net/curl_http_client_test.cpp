// The libcurl client against loopback servers: what it sends, redirects,
// time-out, cancellation and body limit, and the condition each kind of
// failure carries.
#include "net/curl_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/http_server.h"
#include "test_support/net.h"

namespace korvel::net {
namespace {

using korvel::testing::Always;
using korvel::testing::SilentServer;
using korvel::testing::TestHttpServer;
using korvel::testing::TestRequest;
using korvel::testing::TestResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  CurlHttpClient client;
  TestHttpServer server(Always(TestResponse{201, "", "application/json", "{\"ok\":true}", ""}));
  struct Case {
    const char* method;
    // Kept apart from content_type so that the DELETE row can send a Content-Type without any
    // body.
    std::optional<std::string> body;
    const char* content_type;  // "" = none set
  } cases[] = {
      {"POST", std::nullopt, ""},
      {"POST", "{\"a\":1}", "application/json"},
      {"DELETE", std::nullopt, "application/json"},
      {"PUT", "x", "text/plain"},
      {"GET", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Without this the recorded requests would pile up from row to row, and the check for exactly
    // one request would fail on the second.
    server.ClearRequests();
    HttpRequest request;
    request.method = c.method;
    // The trailing ".." is there on purpose: libcurl by default resolves dot segments, which would
    // turn this path into "/api/auth/".
    request.url = server.Url() + "/api/auth/korvels/..";
    request.body = c.body;
    if (*c.content_type != '\0') request.headers.Set("Content-Type", c.content_type);
    auto response = client.Do(Context(), request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status_code, 201);
    EXPECT_EQ(response->Status(), "201 Created");
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_EQ(response->headers.Get("content-type"), "application/json");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/api/auth/korvels/..") << "dot segments are sent as they are";
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    // libcurl gives a POST a form Content-Type of its own unless told otherwise. The first row, a
    // POST with nothing set, would show it here.
    EXPECT_EQ(seen[0].Header("Content-Type"), c.content_type);
    // libcurl can add "Expect: 100-continue" to a request with a body and then hold the body back
    // until the server agrees.
    EXPECT_FALSE(seen[0].HasHeader("Expect"));
    EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  }
}

TEST(HttpClientTest, FollowsRedirects) {
  CurlHttpClient client;
  TestHttpServer server;
  server.SetHandler([&](const TestRequest& r) {
    if (r.target == "/old") {
      // The last field holds the whole answer as raw text, which is how a Location header gets in.
      // "Content-Length: 0" tells the client that the answer is complete, so it need not wait for
      // the connection to close.
      return TestResponse{0, "", "", "", "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"};
    }
    if (r.target == "/posted") {
      return TestResponse{0, "", "", "", "HTTP/1.1 303 See Other\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"};
    }
    return TestResponse{200, "", "text/plain", "here by " + r.method, ""};
  });
  // In this initializer the fourth field is the body and the fifth the time-out; {} leaves both
  // unset.
  auto response = client.Do(Context(), HttpRequest{"GET", server.Url() + "/old", {}, {}, {}, kDefaultMaxResponseBytes});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "here by GET");
  // One request for /old and one for /new. The count is taken before the POST below, which adds
  // requests of its own.
  EXPECT_EQ(server.RequestCount(), 2u);
  // A POST answered with 303 continues as a GET without the body.
  auto posted =
      client.Do(Context(), HttpRequest{"POST", server.Url() + "/posted", {}, "{}", {}, kDefaultMaxResponseBytes});
  ASSERT_TRUE(posted) << posted.error().Text();
  EXPECT_EQ(posted->body, "here by GET");
}

TEST(HttpClientTest, TimeOutCancellationAndBodyLimit) {
  CurlHttpClient client;
  std::promise<void> release;
  // A shared_future can be copied with the handler that captures it, and each copy waits for the
  // same release.
  std::shared_future<void> released = release.get_future().share();
  TestHttpServer server([released](const TestRequest& r) {
    // The wait is bounded because a failed ASSERT can leave the test before release is set. The
    // server is destroyed before the promise, so nothing else would free a held handler by then.
    if (r.target == "/slow") released.wait_for(std::chrono::seconds(10));
    return TestResponse{200, "", "text/plain", std::string(4096, 'x'), ""};
  });
  HttpRequest slow{"GET", server.Url() + "/slow", {}, {}, std::chrono::milliseconds(200), kDefaultMaxResponseBytes};
  auto start = std::chrono::steady_clock::now();
  auto timed_out = client.Do(Context(), slow);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().Text(), StartsWith("Get \"" + slow.url + "\": "));
  EXPECT_THAT(timed_out.error().Text(), HasSubstr("timed out"));
  // Five seconds lies between the client's time-out of 200 ms and the handler's hold of 10 s.
  // Staying below it shows that the client gave up by itself and did not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto stopped = Context().WithCancel();
  // Cancelled before the call starts, so the error cannot depend on how far an exchange has got.
  stopped.cancel.Cancel();
  HttpRequest cancelled{"GET", server.Url() + "/fast", {}, {}, {}, kDefaultMaxResponseBytes};
  auto aborted = client.Do(stopped.context, cancelled);
  ASSERT_FALSE(aborted);
  EXPECT_THAT(aborted.error().Text(), HasSubstr("context canceled"));
  // Frees the handler that may still be holding the timed-out /slow request, before the last
  // request goes to the same server.
  release.set_value();

  HttpRequest limited{"GET", server.Url() + "/fast", {}, {}, {}, kDefaultMaxResponseBytes};
  limited.max_response_bytes = 1000;
  auto big = client.Do(Context(), limited);
  // A body over the limit does not fail the call. The 4096 bytes exceed the limit of 1000, yet the
  // result holds a response with its status, and the excess is reported in body_error.
  ASSERT_TRUE(big) << big.error().Text();
  ASSERT_TRUE(big->body_error);
  EXPECT_EQ(big->body_error->Text(), "response body exceeds 1000 bytes");
  EXPECT_EQ(big->status_code, 200);
}

TEST(HttpClientTest, ABodyOfAnnouncedLengthIsReadIntoRoomOfThatSize) {
  CurlHttpClient client;
  // Larger than a power of two, so that growth by doubling would leave
  // nearly twice the room needed.
  const std::string large(1'100'000, 'b');
  // The handler refers to large without copying it, so large must be declared before the server in
  // order to outlive it.
  TestHttpServer server([&large](const TestRequest& r) {
    if (r.target == "/lying") {
      // An announced length beyond the limit is not taken for room.
      return TestResponse{0, "", "", "", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n{}"};
    }
    return TestResponse{200, "", "application/octet-stream", large, ""};
  });
  auto response =
      client.Do(Context(), HttpRequest{"GET", server.Url() + "/large", {}, {}, {}, kDefaultMaxResponseBytes});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_FALSE(response->body_error);
  EXPECT_EQ(response->body, large);
  // The bound is 1,650,000 bytes. Doubling through powers of two would end at 2,097,152 and fail,
  // while room made for the announced length stays well below.
  EXPECT_LT(response->body.capacity(), large.size() + large.size() / 2);

  auto lying = client.Do(Context(), HttpRequest{"GET", server.Url() + "/lying", {}, {}, {}, 1000});
  ASSERT_TRUE(lying) << lying.error().Text();
  EXPECT_EQ(lying->body, "{}");
  // Neither the announced length nor the full limit may be reserved up front; the room has to
  // follow the two bytes that arrive.
  EXPECT_LT(lying->body.capacity(), 1000u);
  // Only the presence of an error is checked, not its text: the announced length is beyond the
  // limit and the body also ends far short of it.
  EXPECT_TRUE(lying->body_error);
}

TEST(HttpClientTest, ReasonPhrases) {
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(ReasonPhrase(299), "");
  HttpResponse r;
  r.status_code = 299;
  // A status without a known phrase gives the number alone, with no space after it.
  EXPECT_EQ(r.Status(), "299");
}

// A loopback port that resets every connection as soon as it is made:
// a peer that drops out before answering (plain or TLS).
class ResettingServer {
 public:
  ResettingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // addr{} leaves the port at zero, so bind lets the kernel pick a free one, and getsockname
    // then writes it back into addr for port_. The chain stops at the first call that fails.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening, because the loop uses fd_ from its first
    // round.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20 ms at a time so that the loop gets back to the stop check. A thread
        // blocked in accept would not notice a stop request, and the destructor's join would hang.
        if (::poll(&p, 1, 20) != 1) continue;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        linger reset{1, 0};  // close with RST instead of FIN
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(conn);
      }
    });
  }
  // The thread is joined before the socket is closed. Otherwise it could poll or accept on a
  // descriptor number that has since been given to something else.
  ~ResettingServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  // Not copyable: the object owns the descriptor, and its thread holds a pointer to this very
  // object.
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  // The scheme changes only the text. The port is the same, and with "https" the reset hits the
  // client during its TLS handshake.
  std::string Url(std::string_view scheme) const { return fmt::format("{}://127.0.0.1:{}/api", scheme, port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(HttpClientTest, TransportFailuresCarryTheirCondition) {
  ResettingServer resetting;
  CurlHttpClient client;
  SilentServer silent;
  int closed_port = korvel::testing::ClosedLoopbackPort();
  ASSERT_NE(closed_port, 0);
  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/api";
  auto stopped = Context().WithCancel();
  stopped.cancel.Cancel();
  struct Case {
    const char* name;
    Context ctx;
    HttpRequest request;
    ErrorCondition want;
    // Only the start of the expected message, since the rest can vary, such as the elapsed time
    // after "timed out after". The two reset rows stop right after the URL and leave the reason
    // open.
    std::string text;
  };
  // The last row uses the refusing port together with a cancelled context. It expects kCancelled
  // and not kUnavailable, so the stop has to take precedence over the connection failure.
  std::vector<Case> cases = {
      {"time-out", Context(),
       HttpRequest{"GET", silent.Url() + "/jwks", {}, {}, std::chrono::milliseconds(100), kDefaultMaxResponseBytes},
       ErrorCondition::kDeadlineExceeded, "Get \"" + silent.Url() + "/jwks\": Operation timed out after "},
      {"refused", Context(), HttpRequest{"POST", refused_url, {}, "{}", {}, kDefaultMaxResponseBytes},
       ErrorCondition::kUnavailable,
       "Post \"" + refused_url + "\": Failed to connect to 127.0.0.1 port " + std::to_string(closed_port)},
      {"reset before any answer", Context(),
       HttpRequest{"GET", resetting.Url("http"), {}, {}, {}, kDefaultMaxResponseBytes}, ErrorCondition::kUnavailable,
       "Get \"" + resetting.Url("http") + "\": "},
      {"TLS handshake cut off", Context(),
       HttpRequest{"GET", resetting.Url("https"), {}, {}, {}, kDefaultMaxResponseBytes}, ErrorCondition::kUnavailable,
       "Get \"" + resetting.Url("https") + "\": "},
      {"stopped before the call", stopped.context,
       HttpRequest{"DELETE", refused_url, {}, {}, {}, kDefaultMaxResponseBytes}, ErrorCondition::kCancelled,
       "Delete \"" + refused_url + "\": context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.Do(c.ctx, c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Condition(), c.want) << response.error().Text();
    EXPECT_THAT(response.error().Text(), StartsWith(c.text));
  }
}

TEST(HttpClientTest, ABodyCutShortIsABodyErrorOfAnUnavailablePeer) {
  CurlHttpClient client;
  TestHttpServer server(
      Always(TestResponse{0, "", "", "", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"keys\":["}));
  auto response =
      client.Do(Context(), HttpRequest{"GET", server.Url() + "/jwks", {}, {}, {}, kDefaultMaxResponseBytes});
  // The status line did arrive, so the call succeeds and the fault is in body_error. The 9 bytes
  // received out of the announced 1000 are kept in body. In the test above no answer arrives, and
  // the Result itself is the error.
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status_code, 200);
  ASSERT_TRUE(response->body_error);
  EXPECT_EQ(response->body_error->Condition(), ErrorCondition::kUnavailable) << response->body_error->Text();
  EXPECT_EQ(response->body, "{\"keys\":[");
}

// An HTTP error status still gives a Result with a response. Callers have to look at IsSuccess()
// as well, because a true Result only means that an answer came.
TEST(HttpClientTest, StatusesAreAnswersNotErrors) {
  CurlHttpClient client;
  TestHttpServer server(Always(TestResponse{503, "", "text/plain", "later", ""}));
  auto response = client.Do(Context(), HttpRequest{"GET", server.Url() + "/x", {}, {}, {}, kDefaultMaxResponseBytes});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->Status(), "503 Service Unavailable");
  EXPECT_FALSE(response->IsSuccess());
}

// kNone does not mean success: 302, 405 and 418 give it too. Among the 4xx rows 429 alone counts
// as unavailable, like the 5xx rows, and 600 marks the upper end of that range.
TEST(HttpClientTest, ConditionForStatus) {
  struct Case {
    int status;
    ErrorCondition want;
  } cases[] = {
      {200, ErrorCondition::kNone},
      {204, ErrorCondition::kNone},
      {302, ErrorCondition::kNone},
      {400, ErrorCondition::kInvalidInput},
      {401, ErrorCondition::kUnauthenticated},
      {403, ErrorCondition::kForbidden},
      {404, ErrorCondition::kNotFound},
      {405, ErrorCondition::kNone},
      {409, ErrorCondition::kConflict},
      {418, ErrorCondition::kNone},
      {422, ErrorCondition::kInvalidInput},
      {429, ErrorCondition::kUnavailable},
      {500, ErrorCondition::kUnavailable},
      {501, ErrorCondition::kUnavailable},
      {502, ErrorCondition::kUnavailable},
      {503, ErrorCondition::kUnavailable},
      {599, ErrorCondition::kUnavailable},
      {600, ErrorCondition::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConditionForStatus(c.status), c.want) << c.status;
  }
}

}  // namespace
}  // namespace korvel::net
