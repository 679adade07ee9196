// <utility> first: Boost 1.74's Asio uses std::exchange without it in C++23.
#include <utility>

#include "messaging/mqtt/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/mutex.h"

namespace korvel::mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in when the options carry no logger, so that the session can log without testing a
// pointer.
class NullLoggerImpl : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
};

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;
  std::string host_header;  // host[:port] as the Host header wants it
};

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else if (text.starts_with("wss://")) {
    url.tls = true;
    rest = text.substr(6);
  } else {
    return Failf(ErrorCondition::kInvalidInput, "broker URL {} is not ws:// or wss://", text);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // User information in front of the host is refused rather than taken for part of the name.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Failf(ErrorCondition::kInvalidInput, "broker URL {} has no usable host", text);
  }
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return Failf(ErrorCondition::kInvalidInput, "broker URL {} is not valid", text);
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failf(ErrorCondition::kInvalidInput, "broker URL {} is not valid", text);
      port = after.substr(1);
    }
  } else {
    // The last colon starts the port, so an IPv6 address has to come in brackets. Without a colon,
    // substr takes the whole authority as the host; with nothing after it, the default port
    // applies.
    std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Failf(ErrorCondition::kInvalidInput, "broker URL {} has no host", text);
  if (!port.empty()) {
    // The order matters: at most five characters, digits only, and then std::stoi can neither
    // throw nor overflow. 99999 passes the first two tests and fails the last.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return Failf(ErrorCondition::kInvalidInput, "broker URL {} has an invalid port", text);
    }
    url.port = std::string(port);
  } else {
    url.port = url.tls ? "443" : "80";
  }
  // Keeps the brackets and a port the URL spells out, but adds no default port.
  url.host_header = std::string(authority);
  return url;
}

// For PUBACK codes from 0x80 on. kInvalidInput marks refusals that lie in the message itself;
// codes without a case of their own count as kUnavailable.
ErrorCondition ConditionOfPuback(uint8_t code) {
  switch (code) {
    case reason::kNotAuthorized: return ErrorCondition::kForbidden;
    case reason::kTopicNameInvalid:
    case reason::kPacketTooLarge:
    case 0x99:  // payload format invalid
      return ErrorCondition::kInvalidInput;
    default: return ErrorCondition::kUnavailable;
  }
}

std::string CodeText(uint8_t code) { return fmt::format("{} (0x{:02x})", ReasonCodeText(code), code); }

// The WebSocket over a plain or a TLS stream, behind one interface so that
// the session is written once.
using IoHandler = std::function<void(beast::error_code, std::size_t)>;

// Handlers run on the thread that runs the io_context. A buffer passed in must stay valid until
// its handler has run, and Beast allows one read and one write at a time. Client::Impl keeps to
// that with writing_ and by starting the next read only from the handler of the last.
class Transport {
 public:
  virtual ~Transport() = default;
  // TCP connect (to the proxy when there is one, then a CONNECT tunnel
  // through it), TLS handshake (wss) and the WebSocket upgrade.
  virtual void Open(const tcp::resolver::results_type& endpoints, const Url& url, const std::optional<Proxy>& proxy,
                    std::function<void(Result<>)> done) = 0;
  virtual void ReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void Write(asio::const_buffer buffer, IoHandler handler) = 0;
  // The WebSocket closing handshake; done runs however it ends.
  virtual void Close(std::function<void()> done) = 0;
  // Drops the socket: every pending operation completes at once.
  virtual void Abort() = 0;
};

// NextLayer is a plain tcp_stream or an ssl_stream over one. The handlers capture this, so the
// object must stay alive until the last of them has run.
template <class NextLayer>
class WsTransport final : public Transport {
 public:
  // Selects the branch in Secure at compile time, so that the calls on the SSL handle are not
  // instantiated for a plain stream.
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  template <typename... Args>
  explicit WsTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  void Open(const tcp::resolver::results_type& endpoints, const Url& url, const std::optional<Proxy>& proxy,
            std::function<void(Result<>)> done) override {
    // Tries the endpoints in turn until one accepts. url and proxy are copied into the handler,
    // because the references need not last until it runs.
    beast::get_lowest_layer(ws_).async_connect(endpoints, [this, url, proxy, done = std::move(done)](
                                                              beast::error_code ec, const tcp::endpoint&) mutable {
      if (ec) {
        if (proxy) {
          return done(Failf(ErrorCondition::kUnavailable, "connect to proxy {}: {}", proxy->Display(), ec.message()));
        }
        return done(Failf(ErrorCondition::kUnavailable, "connect to {}:{}: {}", url.host, url.port, ec.message()));
      }
      beast::error_code ignored;
      // Keeps small packets such as PUBACK and PINGREQ from being held back to be merged with
      // later ones. A failure costs only latency and is ignored.
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
      // TLS and the upgrade run through the tunnel, so the certificate is checked against the
      // broker's host even when a proxy is used.
      if (!proxy) return Secure(url, std::move(done));
      Tunnel(url, *proxy, [this, url, done = std::move(done)](Result<> tunnelled) mutable {
        if (!tunnelled) return done(std::move(tunnelled));
        Secure(url, std::move(done));
      });
    });
  }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    ws_.async_read_some(buffer, std::move(handler));
  }

  void Write(asio::const_buffer buffer, IoHandler handler) override { ws_.async_write(buffer, std::move(handler)); }

  void Close(std::function<void()> done) override {
    // The error is dropped because the caller ends the connection either way.
    ws_.async_close(websocket::close_code::normal, [done = std::move(done)](beast::error_code) { done(); });
  }

  // The handlers of the cancelled operations still run, with an error, after this returns; they
  // must therefore check the session's state before they act. Calling it on a closed socket does
  // no harm, as errors are ignored.
  void Abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // Asks the proxy for a tunnel to the broker. Nothing but the answer's
  // header may arrive before we speak through the tunnel.
  void Tunnel(const Url& url, const Proxy& proxy, std::function<void(Result<>)> done) {
    // Puts back the brackets that ParseUrl removed: ::1 with port 443 becomes [::1]:443, while
    // broker becomes broker:443.
    std::string target = url.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", url.host, url.port)
                                                                 : fmt::format("{}:{}", url.host, url.port);
    // Shared with the handler because async_write reads the request until it completes. 11 means
    // HTTP/1.1.
    auto request = std::make_shared<http::request<http::empty_body>>(http::verb::connect, target, 11);
    request->set(http::field::host, target);
    request->set(http::field::user_agent, "korvel-mqtt");
    if (!proxy.authorization.empty()) request->set(http::field::proxy_authorization, proxy.authorization);
    auto& stream = beast::get_lowest_layer(ws_);
    http::async_write(
        stream, *request,
        [this, request, display = proxy.Display(), done = std::move(done)](beast::error_code ec, std::size_t) mutable {
          if (ec) return done(Failf(ErrorCondition::kUnavailable, "proxy {}: {}", display, ec.message()));
          // Buffer and parser are members because the read uses them after this handler has
          // returned. The two limits of 16 KiB bound what a proxy can make us hold.
          proxy_buffer_ = std::make_unique<beast::flat_buffer>(16 * 1024);
          proxy_answer_ = std::make_unique<http::response_parser<http::empty_body>>();
          proxy_answer_->header_limit(16 * 1024);
          http::async_read_header(
              beast::get_lowest_layer(ws_), *proxy_buffer_, *proxy_answer_,
              [this, display, done = std::move(done)](beast::error_code read_ec, std::size_t) mutable {
                if (read_ec) {
                  return done(Failf(ErrorCondition::kUnavailable, "proxy {}: {}", display, read_ec.message()));
                }
                unsigned status = proxy_answer_->get().result_int();
                // Both values are read before the parser and the buffer are freed. Bytes behind
                // the header would be lost with the buffer, and the next protocol layer would
                // start in the middle of its stream.
                bool early_bytes = proxy_buffer_->size() != 0;
                proxy_answer_.reset();
                proxy_buffer_.reset();
                // Any 2xx status opens the tunnel; 407, for example, divides to 4 and is reported
                // as a refusal.
                if (status / 100 != 2) {
                  return done(Failf(ErrorCondition::kUnavailable, "proxy {} refused the tunnel with status {}", display,
                                    status));
                }
                if (early_bytes) {
                  return done(
                      Failf(ErrorCondition::kUnavailable, "proxy {} sent data before the tunnel was used", display));
                }
                done(Ok());
              });
        });
  }

  // The TLS handshake for wss, then the upgrade.
  void Secure(const Url& url, std::function<void(Result<>)> done) {
    if constexpr (kTls) {
      // Must come before the handshake, which sends the server name and checks the certificate
      // with these settings.
      if (auto verify = SetUpTls(url); !verify) return done(std::move(verify));
      ws_.next_layer().async_handshake(
          ssl::stream_base::client, [this, url, done = std::move(done)](beast::error_code tls_ec) mutable {
            if (tls_ec) {
              // OpenSSL's error says only that verification failed; the
              // verify result says why (a name the certificate lacks, an
              // unknown issuer, an expired certificate).
              long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
              // A handshake that fails for another reason, such as a dropped connection, leaves
              // the result at X509_V_OK, and only the handshake error is reported.
              if (verify != X509_V_OK) {
                return done(Failf(ErrorCondition::kUnavailable, "TLS handshake with {}: {}: {}", url.host,
                                  tls_ec.message(), X509_verify_cert_error_string(verify)));
              }
              return done(Failf(ErrorCondition::kUnavailable, "TLS handshake with {}: {}", url.host, tls_ec.message()));
            }
            Upgrade(url, std::move(done));
          });
    } else {
      Upgrade(url, std::move(done));
    }
  }

  // Tells OpenSSL which name or address the certificate must carry. It works on this connection's
  // SSL handle, not on the shared context.
  Result<> SetUpTls(const Url& url) {
    SSL* ssl = ws_.next_layer().native_handle();
    beast::error_code ec;
    // Used only as a test: parsing succeeds when the host is a numeric address.
    asio::ip::make_address(url.host, ec);
    bool is_ip = !ec;
    if (is_ip) {
      // No SNI for an address (RFC 6066); the certificate must name the address.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
        return Failf(ErrorCondition::kInvalidInput, "cannot verify TLS peer address {}", url.host);
      }
    } else {
      // Two separate settings: the first sends the name to the server, which may choose its
      // certificate by it; the second makes verification require that name. With the first alone,
      // a certificate for another host from a known issuer would pass.
      if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(url.host.c_str())) !=
              1 ||
          SSL_set1_host(ssl, url.host.c_str()) != 1) {
        return Failf(ErrorCondition::kInvalidInput, "cannot set TLS peer name {}", url.host);
      }
    }
    // An OpenSSL client does not fail on a bad certificate by default; this makes the handshake do
    // so.
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    return Ok();
  }

  // Last step of opening. The options must be set before async_handshake, which sends the
  // decorated request.
  void Upgrade(const Url& url, std::function<void(Result<>)> done) {
    // Beast's own timeouts and pings are off. The session's connect timer, close timer and MQTT
    // keep-alive bound these phases instead.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, "mqtt");
      request.set(http::field::user_agent, "korvel-mqtt");
    }));
    // MQTT over WebSocket requires binary messages, and Beast sends text unless told otherwise.
    ws_.binary(true);
    // Each Write goes out as a single frame.
    ws_.auto_fragment(false);
    // MQTT packets are cut from the byte stream, not from messages: a
    // message may be of any size and is read piecewise.
    ws_.read_message_max(0);
    ws_.async_handshake(response_, url.host_header, url.path, [this, done = std::move(done)](beast::error_code ec) {
      // The server answered with something other than 101. 401 and 403 keep their meaning for the
      // caller; a 503, for example, becomes kUnavailable.
      if (ec == websocket::error::upgrade_declined) {
        unsigned status = response_.result_int();
        ErrorCondition condition = status == 401   ? ErrorCondition::kUnauthenticated
                                   : status == 403 ? ErrorCondition::kForbidden
                                                   : ErrorCondition::kUnavailable;
        return done(Failf(condition, "WebSocket upgrade answered with status {}", status));
      }
      if (ec) return done(Failf(ErrorCondition::kUnavailable, "WebSocket upgrade: {}", ec.message()));
      // A server that leaves the header out fails here too, before any MQTT byte is sent.
      if (response_[http::field::sec_websocket_protocol] != "mqtt") {
        return done(Fail(ErrorCondition::kUnavailable, "WebSocket upgrade did not agree to the mqtt subprotocol"));
      }
      done(Ok());
    });
  }

  websocket::stream<NextLayer> ws_;
  // A member because the handshake fills it asynchronously and the handler reads the status and
  // the subprotocol from it.
  websocket::response_type response_;
  // This and proxy_answer_ exist only while the proxy's answer is being read.
  std::unique_ptr<beast::flat_buffer> proxy_buffer_;
  std::unique_ptr<http::response_parser<http::empty_body>> proxy_answer_;
};

// Hands one result from the I/O thread to a blocked caller. It is held by shared_ptr on both
// sides, because a caller whose context stops leaves before the callback calls Set.
template <typename T>
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;

  void Set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    cv.notify_all();
  }
};

// Waits for the waiter or the context, whichever comes first.
template <typename T>
T Await(const std::shared_ptr<Waiter<T>>& waiter, const Context& ctx, std::string_view what) {
  // Registered before the lock is taken: with a context stopped already
  // the callback runs at once on this thread and takes the lock itself.
  std::stop_callback wake(ctx.StopToken(), [&] {
    // Taking the lock orders this after the waiting thread's predicate check. Without it the
    // notification could fall between that check and the sleep and be lost.
    std::lock_guard inner(waiter->mutex);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->value.has_value() || ctx.Stopped(); });
  // A result wins when it and the stop arrive together. A cancelled wait does not withdraw the
  // operation: a publication may still reach the server, and its late result is dropped with the
  // waiter.
  if (waiter->value) return std::move(*waiter->value);
  return Failf(ErrorCondition::kCancelled, "{} cancelled", what);
}

}  // namespace

// Made on the first call and then shared by every client; the language makes the initialisation of
// a local static thread-safe.
std::shared_ptr<Logger> NullLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<NullLoggerImpl>();
  return logger;
}

// Serves a refused CONNACK and a server's DISCONNECT alike, so that callers can tell rejected
// credentials from a server that is merely unavailable.
ErrorCondition ConditionOfRefusal(uint8_t reason_code) {
  if (reason_code == reason::kBadUserNameOrPassword || reason_code == reason::kNotAuthorized) {
    return ErrorCondition::kUnauthenticated;
  }
  return ErrorCondition::kUnavailable;
}

// Everything below runs on the I/O thread unless it says otherwise. The
// handlers capture `this`: the Impl outlives its thread (joined before the
// Impl is destroyed), and handlers never run after that.
class Client::Impl {
 public:
  // Starts nothing: the I/O thread begins in Connect. The initialisers read options_, which works
  // because options_ is declared before logger_ and reader_. The work guard keeps io_.run() from
  // returning while no operation is pending.
  Impl(ClientOptions options, Url url)
      : options_(std::move(options)),
        url_(std::move(url)),
        logger_(options_.logger ? options_.logger : NullLogger()),
        reader_(options_.maximum_packet_size),
        resolver_(io_),
        connect_timer_(io_),
        keep_alive_timer_(io_),
        close_timer_(io_),
        work_(asio::make_work_guard(io_)) {
    // Reused for every read. A packet larger than this is put together in reader_ over several
    // reads.
    read_buf_.resize(64 * 1024);
  }

  // Closes in order when still connected and waits for the I/O thread, since its handlers use this
  // object. The result has no caller to go to.
  ~Impl() { (void)Disconnect(reason::kNormalDisconnection, {}); }

  // ---- caller threads ----

  Result<> Connect(const Context& ctx) {
    {
      MutexLock lock(mutex_);
      // started_ is never reset, so even a failed attempt uses the client up; another attempt
      // needs a new Client.
      if (started_) return Fail(ErrorCondition::kConflict, "connect: a client connects only once");
      started_ = true;
    }
    // A proxy in the options takes precedence over the environment. When Connect returns here or
    // at the CA file, no thread exists yet: a later Disconnect posts a close that never runs, and
    // Join finds nothing to wait for.
    auto proxy = options_.proxy ? ParseProxyUrl(*options_.proxy) : ProxyFromEnvironment(url_.tls, url_.host);
    if (!proxy) return FailWrap(proxy.error(), "proxy");
    proxy_ = std::move(*proxy);
    if (url_.tls) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      tls_->set_default_verify_paths(ec);
      // Only logged, because the CA file below may be all that is needed. A CA file that was asked
      // for and cannot be loaded ends the attempt.
      if (ec) logger_->Error(fmt::format("Cannot load the default trust store: {}", ec.message()));
      if (!options_.ca_file.empty()) {
        tls_->load_verify_file(options_.ca_file, ec);
        if (ec) {
          return Failf(ErrorCondition::kInvalidInput, "load CA file {}: {}", options_.ca_file, ec.message());
        }
      }
      transport_ = std::make_unique<WsTransport<beast::ssl_stream<beast::tcp_stream>>>(io_, *tls_);
    } else {
      transport_ = std::make_unique<WsTransport<beast::tcp_stream>>(io_);
    }
    auto waiter = std::make_shared<Waiter<Result<>>>();
    // Set, like transport_ and proxy_, before the thread starts, so the I/O thread sees these
    // members without a lock.
    connect_waiter_ = waiter;
    // Queued before the thread runs, so Start comes ahead of a close posted by another thread
    // later on.
    asio::post(io_, [this] { Start(); });
    {
      MutexLock lock(join_mutex_);
      thread_ = std::jthread([this] { io_.run(); });
      io_thread_id_ = thread_.get_id();
    }
    {
      // Registered before the lock is taken: with a context stopped already
      // the callback runs at once on this thread and takes the lock itself.
      std::stop_callback wake(ctx.StopToken(), [&] {
        // The lock keeps the notification from slipping in between the predicate check and the
        // sleep, as in Await.
        std::lock_guard inner(waiter->mutex);
        waiter->cv.notify_all();
      });
      std::unique_lock lock(waiter->mutex);
      waiter->cv.wait(lock, [&] { return waiter->value.has_value() || ctx.Stopped(); });
    }
    if (!waiter->value) {
      // The context stopped. The I/O thread ends the attempt and sets the result, which is waited
      // for here. When the connection came up in the meantime, FailConnect does nothing and
      // Connect returns success.
      asio::post(io_, [this] { FailConnect(Error("connect cancelled", ErrorCondition::kCancelled)); });
      std::unique_lock lock(waiter->mutex);
      waiter->cv.wait(lock, [&] { return waiter->value.has_value(); });
    }
    Result<> result = *waiter->value;
    // By the time a failure is set, Finish has released the work guard, so the thread runs out of
    // work and the join returns.
    if (!result) Join();
    return result;
  }

  // Returns once the I/O thread has ended, except on that thread itself. Later calls find nothing
  // to close and return Ok, as does a call before Connect.
  Result<> Disconnect(uint8_t code, std::string reason_string) {
    if (OnIoThread()) {
      // A handler cannot wait for its own thread: start the close and let
      // the owner's destructor join.
      BeginClose(code, std::move(reason_string));
      return Ok();
    }
    {
      MutexLock lock(mutex_);
      if (!started_) return Ok();
      // finished_ is tested and the close is posted under the mutex that Finish takes, so Finish
      // cannot come between the two.
      if (!finished_) {
        asio::post(io_, [this, code, reason_string = std::move(reason_string)]() mutable {
          BeginClose(code, std::move(reason_string));
        });
      }
    }
    // mutex_ must be free here: the I/O thread takes it in MarkDisconnected and Finish, and would
    // otherwise never end.
    Join();
    MutexLock lock(mutex_);
    if (!close_failure_) return Ok();
    // Reported once, to the call that closed.
    Error failure = std::move(*close_failure_);
    close_failure_.reset();
    return std::unexpected(std::move(failure));
  }

  // Checks made here call done on the caller's thread; later outcomes call it on the I/O thread.
  // QoS 0 is done when its bytes are written, QoS 1 when the PUBACK arrives.
  void PublishAsync(std::string topic, std::string payload, uint8_t qos, bool retain, PublishDone done) {
    if (!IsValidTopicName(topic)) return done(Fail(ErrorCondition::kInvalidInput, "publish: invalid topic name"));
    if (qos > 1) return done(Fail(ErrorCondition::kInvalidInput, "publish: only QoS 0 and 1 are supported"));
    // Shared so that the payload is not copied when posted and done is still at hand when the post
    // is refused.
    auto op =
        std::make_shared<PublishOp>(PublishOp{std::move(topic), std::move(payload), qos, retain, std::move(done)});
    if (!PostIfConnected([this, op] { StartPublish(op); })) {
      op->done(Fail(ErrorCondition::kUnavailable, "publish: not connected"));
    }
  }

  void SubscribeAsync(std::vector<SubscribeRequest> requests, AckDone done) {
    if (requests.empty()) return done(Fail(ErrorCondition::kInvalidInput, "subscribe: no topic filter"));
    for (auto& r : requests) {
      if (!IsValidTopicFilter(r.filter)) {
        return done(Failf(ErrorCondition::kInvalidInput, "subscribe: invalid topic filter {}", r.filter));
      }
      // QoS 2 is lowered to 1 here, whereas PublishAsync refuses it.
      r.qos = std::min<uint8_t>(r.qos, 1);
    }
    // Taken before requests is moved into the handler; OnSubscriptionAck later compares it with
    // the number of reason codes.
    std::size_t count = requests.size();
    // Shared because both the posted work and the branch for a missing connection need it, and
    // only one of them runs it.
    auto shared_done = std::make_shared<AckDone>(std::move(done));
    if (!PostIfConnected([this, requests = std::move(requests), count, shared_done] {
          SendAcknowledged(PacketType::kSubscribe, count, *shared_done,
                           [&](uint16_t id) { return EncodeSubscribe(id, requests); });
        })) {
      (*shared_done)(Fail(ErrorCondition::kUnavailable, "subscribe: not connected"));
    }
  }

  // The same path as SubscribeAsync; only the packet and the type of acknowledgement differ.
  void UnsubscribeAsync(std::vector<std::string> filters, AckDone done) {
    if (filters.empty()) return done(Fail(ErrorCondition::kInvalidInput, "unsubscribe: no topic filter"));
    for (const auto& f : filters) {
      if (!IsValidTopicFilter(f)) {
        return done(Failf(ErrorCondition::kInvalidInput, "unsubscribe: invalid topic filter {}", f));
      }
    }
    std::size_t count = filters.size();
    auto shared_done = std::make_shared<AckDone>(std::move(done));
    if (!PostIfConnected([this, filters = std::move(filters), count, shared_done] {
          SendAcknowledged(PacketType::kUnsubscribe, count, *shared_done,
                           [&](uint16_t id) { return EncodeUnsubscribe(id, filters); });
        })) {
      (*shared_done)(Fail(ErrorCondition::kUnavailable, "unsubscribe: not connected"));
    }
  }

  // False for every running thread until Connect has stored the identifier, because a
  // default-constructed one matches none of them.
  bool OnIoThread() const { return std::this_thread::get_id() == io_thread_id_; }

  // Set only when the server answered CONNECT with a code of 0x80 or more. A failure of the
  // network, the proxy or TLS leaves it empty.
  std::optional<ConnectRefusal> Refusal() const {
    MutexLock lock(mutex_);
    return refusal_;
  }
  // Stays available after the connection has ended; use IsConnected for the present state.
  std::optional<Connack> Accepted() const {
    MutexLock lock(mutex_);
    return accepted_;
  }
  bool IsConnected() const {
    MutexLock lock(mutex_);
    return connected_;
  }
  // Needs no lock: options_ is not changed after construction. The reference is valid as long as
  // the client.
  const std::string& ClientId() const { return options_.client_id; }

 private:
  // A publication on its way from the caller to the I/O thread. One with QoS 1 may also wait in
  // publish_queue_.
  struct PublishOp {
    std::string topic;
    std::string payload;
    uint8_t qos;
    bool retain;
    PublishDone done;
  };
  // The state only moves forward. A failed connect goes from kNew or kConnecting straight to
  // kClosed, and a dropped connection skips kClosing, which is for endings where a DISCONNECT
  // still has to go out.
  enum class State { kNew, kConnecting, kConnected, kClosing, kClosed };

  // Posts work while the connection is up. Under the mutex, so that no post
  // slips in after the I/O thread has drained its last work.
  template <typename F>
  bool PostIfConnected(F&& work) {
    MutexLock lock(mutex_);
    if (!connected_) return false;
    asio::post(io_, std::forward<F>(work));
    // True says only that the work is posted. The connection may end before it runs, so
    // StartPublish and SendAcknowledged test state_ again.
    return true;
  }

  // Concurrent callers queue on join_mutex_ until the thread has ended; the later ones then find
  // it no longer joinable.
  void Join() {
    if (OnIoThread()) return;
    MutexLock lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  // ---- I/O thread: connecting ----

  void Start() {
    if (state_ != State::kNew) return;  // closed before it started
    state_ = State::kConnecting;
    if (proxy_) {
      logger_->Debug(
          fmt::format("Connecting to {} as {} through proxy {}", options_.url, options_.client_id, proxy_->Display()));
    } else {
      logger_->Debug(fmt::format("Connecting to {} as {}", options_.url, options_.client_id));
    }
    // One limit for resolving, connecting, TLS, upgrade and CONNACK together. OnConnack or Finish
    // cancels it.
    connect_timer_.expires_after(options_.connect_timeout);
    connect_timer_.async_wait([this](beast::error_code ec) {
      // A timer that has already expired can no longer be cancelled, so its handler may run after
      // the connection came up; the state decides.
      if (ec || state_ != State::kConnecting) return;
      FailConnect(Error(fmt::format("no connection to {} within {} ms", options_.url, options_.connect_timeout.count()),
                        ErrorCondition::kDeadlineExceeded));
    });
    auto open = [this](const tcp::resolver::results_type& results) {
      transport_->Open(results, url_, proxy_, [this](Result<> opened) { OnOpened(std::move(opened)); });
    };
    // An address needs no resolver (whose helper thread would live as long
    // as the client).
    const std::string& host = proxy_ ? proxy_->host : url_.host;
    // With a proxy only the proxy's name is resolved here. The broker's name goes to the proxy as
    // text.
    const std::string& port_text = proxy_ ? proxy_->port : url_.port;
    beast::error_code not_an_address;
    auto address = asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
      auto port = static_cast<uint16_t>(std::stoi(port_text));
      return open(tcp::resolver::results_type::create(tcp::endpoint(address, port), host, port_text));
    }
    resolver_.async_resolve(
        host, port_text, [this, host, open](beast::error_code ec, const tcp::resolver::results_type& results) {
          // The answer may arrive after the attempt was given up; opening a socket then would keep
          // the thread alive.
          if (state_ != State::kConnecting) return;
          if (ec) {
            return FailConnect(Error(fmt::format("resolve {}: {}", host, ec.message()), ErrorCondition::kUnavailable));
          }
          open(results);
        });
  }

  void OnOpened(Result<> opened) {
    // After a timeout or a cancel, the aborted open also ends up here; its error must not replace
    // the first one.
    if (state_ != State::kConnecting) return;
    if (!opened) return FailConnect(opened.error());
    logger_->Debug(fmt::format("WebSocket open to {}; sending CONNECT", options_.url));
    // A clean start with no session expiry: the server keeps no subscriptions between connections,
    // so the owner has to subscribe again on each one. The cast of the keep-alive cannot truncate,
    // because New limits it to 65535.
    ConnectPacket connect{.client_id = options_.client_id,
                          .username = options_.username,
                          .password = options_.password,
                          .keep_alive_s = static_cast<uint16_t>(options_.keep_alive.count()),
                          .clean_start = true,
                          .session_expiry_s = 0,
                          .maximum_packet_size = options_.maximum_packet_size};
    Send(EncodeConnect(connect));
    // Starts the read loop, which OnRead then keeps going with one read at a time.
    ReadMore();
  }

  void OnConnack(const Connack& connack) {
    connect_timer_.cancel();
    if (connack.reason_code >= 0x80) {
      std::string reason_string = connack.reason_string.value_or("");
      {
        MutexLock lock(mutex_);
        // Stored before FailConnect wakes the caller, so that Refusal() has an answer as soon as
        // Connect returns.
        refusal_ = ConnectRefusal{connack.reason_code, reason_string};
      }
      std::string text = fmt::format("connection refused: {}", CodeText(connack.reason_code));
      if (!reason_string.empty()) text += fmt::format(": {}", reason_string);
      return FailConnect(Error(text, ConditionOfRefusal(connack.reason_code)));
    }
    state_ = State::kConnected;
    receive_maximum_ = connack.receive_maximum;
    // Zero stands for a server that named no limit.
    server_maximum_packet_ = connack.maximum_packet_size.value_or(0);
    // The server's keep-alive overrides our own; zero turns the pings off.
    keep_alive_ =
        connack.server_keep_alive_s ? std::chrono::seconds(*connack.server_keep_alive_s) : options_.keep_alive;
    maximum_qos_ = connack.maximum_qos;
    retain_available_ = connack.retain_available;
    // Both clocks start now; ArmKeepAlive works out its first deadline from them.
    last_received_ = last_sent_ = Clock::now();
    {
      MutexLock lock(mutex_);
      accepted_ = connack;
      connected_ = true;
    }
    logger_->Debug(fmt::format("Connected to {} as {} (keep-alive {} s, receive maximum {})", options_.url,
                               options_.client_id, keep_alive_.count(), receive_maximum_));
    ArmKeepAlive();
    // Comes last, so a caller that publishes right after Connect already finds connected_ set.
    connect_waiter_->Set(Ok());
  }

  // The single end for a failed or cancelled attempt. It does nothing once the connection is up,
  // because a cancel posted by Connect may arrive just after the CONNACK.
  void FailConnect(const Error& error) {
    if (state_ == State::kConnected || state_ == State::kClosing) return;
    if (state_ != State::kClosed) {
      logger_->Error(fmt::format("Connecting to {} failed: {}", options_.url, error.Text()));
      state_ = State::kClosed;
      // Runs before the waiter is set, so the work guard is gone when the caller goes on to join
      // the thread.
      Shutdown(error);
    }
    if (connect_waiter_ && !connect_waiter_->value) connect_waiter_->Set(Result<>(std::unexpected(error)));
  }

  // ---- I/O thread: reading ----

  void ReadMore() {
    transport_->ReadSome(asio::buffer(read_buf_), [this](beast::error_code ec, std::size_t n) { OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, std::size_t n) {
    if (state_ == State::kClosed || state_ == State::kNew) return;
    if (ec) {
      // Expected while closing; the close handler, a failed write or the close timer ends the
      // session.
      if (state_ == State::kClosing) return;
      std::string text = ec == websocket::error::closed ? "connection closed by the server"
                                                        : fmt::format("connection lost: {}", ec.message());
      if (state_ == State::kConnecting) return FailConnect(Error(text, ErrorCondition::kUnavailable));
      return Lost(Error(text, ErrorCondition::kUnavailable));
    }
    // Any received byte proves the server alive, so ordinary traffic answers an outstanding ping
    // as well as a PINGRESP does.
    last_received_ = Clock::now();
    ping_outstanding_ = false;
    reader_.Append(std::string_view(read_buf_.data(), n));
    // One read may hold several packets, and handling one of them can end the connection; the
    // state is therefore tested before each.
    while (state_ == State::kConnecting || state_ == State::kConnected || state_ == State::kClosing) {
      auto next = reader_.Next();
      if (!next) {
        Violation(next.error());
        return;
      }
      // The rest is an incomplete packet, which stays in reader_ until more bytes arrive.
      if (!*next) break;
      if (!OnPacket(**next)) return;
    }
    if (state_ != State::kClosed) ReadMore();
  }

  // False once the connection is ending.
  bool OnPacket(const RawPacket& packet) {
    // The first packet must be a CONNACK. A refused one leaves the state at kClosed, and the false
    // returned stops the read loop.
    if (state_ == State::kConnecting) {
      if (packet.Type() != PacketType::kConnack) {
        Violation({reason::kProtocolError, "first packet is not a CONNACK"});
        return false;
      }
      auto connack = DecodeConnack(packet);
      if (!connack) {
        Violation(connack.error());
        return false;
      }
      OnConnack(*connack);
      return state_ == State::kConnected;
    }
    switch (packet.Type()) {
      case PacketType::kPublish: {
        auto publish = DecodePublish(packet);
        if (!publish) {
          Violation(publish.error());
          return false;
        }
        // The acknowledgement exchange of QoS 2 is not implemented, so such a message ends the
        // connection.
        if (publish->qos > 1) {
          Violation({reason::kQosNotSupported, "PUBLISH with QoS 2"});
          return false;
        }
        // Messages that arrive during the close are dropped and not acknowledged.
        if (state_ == State::kClosing) return true;
        if (options_.handlers.on_message) {
          Message message{std::string(publish->topic), std::string(publish->payload), publish->qos, publish->retain};
          // Runs on the I/O thread: until the handler returns, nothing else is read, written or
          // timed on this connection.
          options_.handlers.on_message(message);
        }
        // Acknowledged only after the handler has returned. The state is tested again because the
        // handler may have called Disconnect, and a PUBACK must not follow the DISCONNECT.
        if (publish->qos == 1 && state_ == State::kConnected) Send(EncodePuback(publish->packet_id, reason::kSuccess));
        return state_ != State::kClosed;
      }
      case PacketType::kPuback: {
        auto ack = DecodePuback(packet);
        if (!ack) {
          Violation(ack.error());
          return false;
        }
        OnPuback(*ack);
        return true;
      }
      case PacketType::kSuback:
      case PacketType::kUnsuback: {
        auto ack = packet.Type() == PacketType::kSuback ? DecodeSuback(packet) : DecodeUnsuback(packet);
        if (!ack) {
          Violation(ack.error());
          return false;
        }
        return OnSubscriptionAck(packet.Type(), *ack);
      }
      case PacketType::kPingresp: {
        auto ping = DecodePingresp(packet);
        if (!ping) {
          Violation(ping.error());
          return false;
        }
        // Nothing left to do: OnRead cleared ping_outstanding_ when the bytes came in.
        return true;
      }
      case PacketType::kDisconnect: {
        auto disconnect = DecodeDisconnect(packet);
        if (!disconnect) {
          Violation(disconnect.error());
          return false;
        }
        OnServerDisconnect(*disconnect);
        return false;
      }
      default:
        // Includes a second CONNACK, which is valid only as the first packet.
        Violation({reason::kProtocolError,
                   fmt::format("unexpected packet of type {} from the server", static_cast<int>(packet.Type()))});
        return false;
    }
  }

  void OnPuback(const Ack& ack) {
    auto it = inflight_.find(ack.packet_id);
    if (it == inflight_.end()) {
      logger_->Debug(fmt::format("PUBACK for unknown packet identifier {} ignored", ack.packet_id));
      return;
    }
    // Taken out of the map before it runs: done may call Disconnect, which goes through inflight_
    // at once and would call it a second time.
    PublishDone done = std::move(it->second);
    inflight_.erase(it);
    if (ack.reason_code >= 0x80) {
      std::string text = fmt::format("publish refused: {}", CodeText(ack.reason_code));
      if (ack.reason_string) text += ": " + *ack.reason_string;
      done(Fail(ConditionOfPuback(ack.reason_code), text));
    } else {
      // Codes below 0x80 are successes and are passed on as they are, such as 0x10 for a message
      // without matching subscribers.
      done(ack.reason_code);
    }
    // The acknowledgement freed a place under the receive maximum, so a waiting publication may go
    // out.
    PumpPublishQueue();
  }

  bool OnSubscriptionAck(PacketType type, const SubscriptionAck& ack) {
    auto it = acks_.find(ack.packet_id);
    // SUBSCRIBE and UNSUBSCRIBE share one identifier space, so an acknowledgement of the wrong
    // kind must not complete the operation.
    if (it == acks_.end() || it->second.type != type) {
      logger_->Debug(fmt::format("Acknowledgement for unknown packet identifier {} ignored", ack.packet_id));
      return true;
    }
    // The server owes one code per filter: two codes for three filters cannot be matched up. The
    // entry stays in acks_, so that Violation fails it along with the other pending operations.
    if (ack.reason_codes.size() != it->second.count) {
      Violation({reason::kProtocolError, fmt::format("acknowledgement with {} reason codes for {} filters",
                                                     ack.reason_codes.size(), it->second.count)});
      return false;
    }
    AckDone done = std::move(it->second.done);
    acks_.erase(it);
    // The codes are handed over unjudged; the caller has to look for refused filters among them.
    done(ack.reason_codes);
    return true;
  }

  void OnServerDisconnect(const mqtt::Disconnect& disconnect) {
    ServerDisconnect info{disconnect.reason_code, disconnect.reason_string.value_or(""), disconnect.has_properties};
    std::string text = fmt::format("server disconnected: {}", CodeText(info.reason_code));
    if (!info.reason_string.empty()) text += ": " + info.reason_string;
    logger_->Debug(fmt::format("Server sent DISCONNECT {}{}", CodeText(info.reason_code),
                               info.reason_string.empty() ? "" : ": " + info.reason_string));
    // The server's DISCONNECT crossed ours. The close already under way finishes the session and
    // no loss is reported.
    if (state_ == State::kClosing) return;
    // The handler sees the DISCONNECT before the loss it causes.
    state_ = State::kClosed;
    Shutdown(Error(text, ErrorCondition::kUnavailable));
    if (options_.handlers.on_server_disconnect) options_.handlers.on_server_disconnect(info);
    // Pending operations fail with kUnavailable, while the loss carries the condition of the
    // reason code, so that the owner can recognise rejected credentials.
    ReportLost(Error(text, ConditionOfRefusal(info.reason_code)));
  }

  // The server broke the protocol: tell it why (when connected), then end.
  void Violation(const ProtocolViolation& violation) {
    logger_->Error(fmt::format("Protocol violation by the server: {}; disconnecting with {}", violation.text,
                               CodeText(violation.reason_code)));
    Error error(fmt::format("protocol violation by the server: {}", violation.text), ErrorCondition::kUnavailable);
    if (state_ == State::kConnecting) {
      FailConnect(error);
    } else if (state_ == State::kConnected) {
      Send(EncodeDisconnect(violation.reason_code, violation.text));
      // The write handler calls Flush again, and with the queue empty this flag makes it close the
      // WebSocket.
      close_after_flush_ = true;
      Lost(error, /*abort=*/false);
    }
  }

  // ---- I/O thread: writing ----

  void Send(std::string_view bytes) {
    // Only out_pending_ grows here; out_writing_ belongs to the write in progress. The recorded
    // end lets Flush cut between packets.
    out_pending_.append(bytes);
    pending_ends_.push_back(out_pending_.size());
    // When a write is in progress, its handler calls Flush and picks these bytes up.
    if (!writing_) Flush();
  }

  // Packets queued meanwhile go out together, in WebSocket messages of at
  // most kMaxMessage bytes (a larger packet alone): servers limit the size
  // of a message, and a burst must not become one huge message.
  static constexpr std::size_t kMaxMessage = 128 * 1024;

  // Moves whole packets into out_writing_ and starts one write; call it only while writing_ is
  // false. With packets ending at 50000, 120000 and 150000, the first message takes 120000 bytes,
  // as 150000 would exceed 131072, and the third packet goes out next.
  void Flush() {
    if (pending_pos_ == out_pending_.size()) {
      if (close_after_flush_) {
        close_after_flush_ = false;
        CloseWebSocket();
      }
      return;
    }
    writing_ = true;
    // The first packet is taken whatever its size, so one above the limit still goes out.
    std::size_t cut = pending_ends_.front();
    pending_ends_.pop_front();
    while (!pending_ends_.empty() && pending_ends_.front() - pending_pos_ <= kMaxMessage) {
      cut = pending_ends_.front();
      pending_ends_.pop_front();
    }
    // Copied, because out_pending_ may grow and reallocate while the write still reads its buffer.
    out_writing_.assign(out_pending_, pending_pos_, cut - pending_pos_);
    pending_pos_ = cut;
    // Collects the QoS 0 callbacks whose packets lie wholly within this message; the write handler
    // runs them.
    while (!qos0_pending_.empty() && qos0_pending_.front().first <= cut) {
      written_callbacks_.push_back(std::move(qos0_pending_.front().second));
      qos0_pending_.pop_front();
    }
    if (pending_pos_ == out_pending_.size()) {
      out_pending_.clear();
      pending_pos_ = 0;
      pending_ends_.clear();
      for (auto& entry : qos0_pending_) entry.first = 0;
    } else if (pending_pos_ > kMaxMessage && pending_pos_ * 2 > out_pending_.size()) {
      // The written front is dropped only when it is longer than one message and more than half
      // the buffer, which keeps the cost of moving the rest low. At 200000 of 300000 bytes it
      // goes, 100000 remain, and an end at 300000 becomes 100000.
      out_pending_.erase(0, pending_pos_);
      for (auto& end : pending_ends_) end -= pending_pos_;
      for (auto& entry : qos0_pending_) entry.first -= pending_pos_;
      pending_pos_ = 0;
    }
    last_sent_ = Clock::now();
    transport_->Write(asio::buffer(out_writing_), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      out_writing_.clear();
      // Taken out before any of them runs, because a callback may start another write that fills
      // written_callbacks_ again.
      auto callbacks = std::move(written_callbacks_);
      written_callbacks_.clear();
      if (ec) {
        // FailPending does not reach these callbacks, which left qos0_pending_ when the write
        // began, so they are failed here.
        for (auto& done : callbacks) done(Fail(ErrorCondition::kUnavailable, "publish: connection lost"));
        if (state_ == State::kConnecting) {
          return FailConnect(Error(fmt::format("write: {}", ec.message()), ErrorCondition::kUnavailable));
        }
        if (state_ == State::kConnected) {
          Lost(Error(fmt::format("write: {}", ec.message()), ErrorCondition::kUnavailable));
        } else if (state_ == State::kClosing) {
          // The caller of Disconnect is waiting for the outcome; this is what it gets back.
          CloseFailed(Error(fmt::format("disconnect: write: {}", ec.message()), ErrorCondition::kUnavailable));
          Finish();
        }
        return;
      }
      // For QoS 0, success means that the bytes were handed to the socket, not that the server has
      // them.
      for (auto& done : callbacks) done(uint8_t{reason::kSuccess});
      if (state_ == State::kClosed && !close_after_flush_) return;
      Flush();
    });
  }

  // Checks what the caller's thread could not: the limits from the server's CONNACK. A publication
  // that breaks one fails alone, instead of making the server end the connection.
  void StartPublish(const std::shared_ptr<PublishOp>& op) {
    if (state_ != State::kConnected) {
      return op->done(Fail(ErrorCondition::kUnavailable, "publish: not connected"));
    }
    if (op->qos > maximum_qos_) {
      return op->done(Failf(ErrorCondition::kInvalidInput, "publish: the server accepts QoS {} at most", maximum_qos_));
    }
    if (op->retain && !retain_available_) {
      return op->done(Fail(ErrorCondition::kInvalidInput, "publish: the server does not retain messages"));
    }
    std::size_t size = PublishSize(op->topic, op->payload.size(), op->qos);
    // 268,435,455 is the largest remaining length that MQTT can encode; the 5 adds the type byte
    // and a length field of four bytes.
    if ((server_maximum_packet_ != 0 && size > server_maximum_packet_) || size > 268'435'455 + 5) {
      return op->done(Failf(ErrorCondition::kInvalidInput,
                            "publish: packet of {} bytes exceeds the server's maximum of {}", size,
                            server_maximum_packet_));
    }
    // QoS 0 is encoded straight into the output and does not count against the receive maximum.
    // done waits under the packet's end offset.
    if (op->qos == 0) {
      AppendPublish(out_pending_, op->topic, op->payload, 0, op->retain, 0);
      pending_ends_.push_back(out_pending_.size());
      qos0_pending_.emplace_back(out_pending_.size(), std::move(op->done));
      if (!writing_) Flush();
      return;
    }
    publish_queue_.push_back(op);
    PumpPublishQueue();
  }

  // Sends queued QoS 1 publications while the server's receive maximum allows.
  void PumpPublishQueue() {
    bool sent = false;
    // With a receive maximum of 10 and 10 unacknowledged, the eleventh waits here until OnPuback
    // calls again.
    while (state_ == State::kConnected && !publish_queue_.empty() && inflight_.size() < receive_maximum_) {
      auto op = std::move(publish_queue_.front());
      publish_queue_.pop_front();
      auto id = NextPacketId();
      if (!id) {
        op->done(Fail(ErrorCondition::kUnavailable, "publish: no free packet identifier"));
        continue;
      }
      inflight_[*id] = std::move(op->done);
      AppendPublish(out_pending_, op->topic, op->payload, 1, op->retain, *id);
      pending_ends_.push_back(out_pending_.size());
      sent = true;
    }
    // One flush after the loop, so that packets released together can share a message.
    if (sent && !writing_) Flush();
  }

  // Common to SUBSCRIBE and UNSUBSCRIBE: picks an identifier, files done in acks_ under the
  // acknowledgement it expects, then has encode build the packet with that identifier. done is
  // moved from only once an identifier was found.
  template <typename Encode>
  void SendAcknowledged(PacketType type, std::size_t count, AckDone& done, Encode encode) {
    if (state_ != State::kConnected) return done(Fail(ErrorCondition::kUnavailable, "not connected"));
    auto id = NextPacketId();
    if (!id) return done(Fail(ErrorCondition::kUnavailable, "no free packet identifier"));
    acks_[*id] = PendingAck{type == PacketType::kSubscribe ? PacketType::kSuback : PacketType::kUnsuback, count,
                            std::move(done)};
    Send(encode(*id));
  }

  // Goes on from the last identifier, so that a freed one is not reused at once, and skips those
  // pending in either map. After 65535 comes 1, because 0 is not valid in MQTT. Empty when all
  // 65535 are taken.
  std::optional<uint16_t> NextPacketId() {
    for (int tries = 0; tries < 65535; ++tries) {
      next_id_ = static_cast<uint16_t>(next_id_ == 65535 ? 1 : next_id_ + 1);
      if (!inflight_.contains(next_id_) && !acks_.contains(next_id_)) return next_id_;
    }
    return std::nullopt;
  }

  // ---- I/O thread: keep-alive ----

  void ArmKeepAlive() {
    if (keep_alive_.count() == 0 || state_ != State::kConnected) return;
    auto ka = std::chrono::duration_cast<Clock::duration>(keep_alive_);
    // With a keep-alive of 20 s, the timer fires 20 s after the last write or 30 s after the last
    // received byte, whichever comes first.
    Clock::time_point next = std::min(last_sent_ + ka, last_received_ + ka * 3 / 2);
    // Left out while a ping is outstanding: that time has already passed, and the timer would fire
    // again and again without waiting.
    if (!ping_outstanding_) next = std::min(next, last_received_ + ka);
    keep_alive_timer_.expires_at(next);
    keep_alive_timer_.async_wait([this](beast::error_code ec) {
      if (ec || state_ != State::kConnected) return;
      auto now = Clock::now();
      auto ka_now = std::chrono::duration_cast<Clock::duration>(keep_alive_);
      // Tested before any ping is sent: at 20 s keep-alive, 30 s of silence from the server count
      // as a lost connection.
      if (now - last_received_ >= ka_now * 3 / 2) {
        return Lost(Error(fmt::format("no answer from the server within {} ms (keep-alive {} s)",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(ka_now * 3 / 2).count(),
                                      keep_alive_.count()),
                          ErrorCondition::kDeadlineExceeded));
      }
      // A ping when we have been silent, or the server has: its answer
      // shows the connection still carries traffic both ways.
      if (!ping_outstanding_ && (now - last_sent_ >= ka_now || now - last_received_ >= ka_now)) {
        ping_outstanding_ = true;
        Send(EncodePingreq());
      } else if (now - last_sent_ >= ka_now) {
        // An earlier ping is still unanswered, but the server must go on hearing from us within
        // the keep-alive.
        Send(EncodePingreq());
      }
      // Traffic may have moved the deadlines since the timer was set; then nothing was sent and
      // this waits for the new ones.
      ArmKeepAlive();
    });
  }

  // ---- I/O thread: endings ----

  void BeginClose(uint8_t code, std::string reason_string) {
    switch (state_) {
      // A close before Start has run leaves kClosed behind, and Start then returns without
      // connecting.
      case State::kNew:
      case State::kConnecting: FailConnect(Error("connect cancelled", ErrorCondition::kCancelled)); return;
      case State::kClosing:
      case State::kClosed: return;
      case State::kConnected: break;
    }
    logger_->Debug(fmt::format("Disconnecting from {} with {}", options_.url, CodeText(code)));
    // Set before the callbacks run, so one that calls Disconnect again returns at the switch
    // above.
    state_ = State::kClosing;
    MarkDisconnected();
    // Nothing is waited for. Bytes already in out_pending_ still go out ahead of the DISCONNECT,
    // so a publication reported as cancelled may have reached the server.
    FailPending(Error("cancelled by disconnect", ErrorCondition::kCancelled));
    close_timer_.expires_after(options_.close_timeout);
    // Covers both the flush of the output and the closing handshake, so that Disconnect does not
    // wait for a silent server for ever.
    close_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      std::string text = fmt::format("no close from {} within {} ms", options_.url, options_.close_timeout.count());
      logger_->Error(fmt::format("No close from {} within {} ms; dropping the connection", options_.url,
                                 options_.close_timeout.count()));
      CloseFailed(Error(std::move(text), ErrorCondition::kDeadlineExceeded));
      Finish();
    });
    close_after_flush_ = true;
    Send(EncodeDisconnect(code, reason_string));
  }

  // The close that Disconnect started did not end in order; only the first
  // failure is kept.
  void CloseFailed(Error error) {
    MutexLock lock(mutex_);
    if (!close_failure_) close_failure_ = std::move(error);
  }

  void CloseWebSocket() {
    // Finish also cancels the close timer, so an orderly close leaves no failure behind.
    transport_->Close([this] { Finish(); });
  }

  // The connection ended under us; report it once.
  void Lost(const Error& error, bool abort = true) {
    // The first report leaves kConnected, so a read error and a write error from the same break
    // yield one loss.
    if (state_ != State::kConnected) return;
    logger_->Error(fmt::format("Connection to {} lost: {}", options_.url, error.Text()));
    if (abort) {
      state_ = State::kClosed;
      Shutdown(error);
    } else {
      // A DISCONNECT is on its way: flush it, close, and stop waiting at the close limit.
      state_ = State::kClosing;
      MarkDisconnected();
      FailPending(error);
      close_timer_.expires_after(options_.close_timeout);
      close_timer_.async_wait([this](beast::error_code ec) {
        // No CloseFailed here: the owner learns of this ending through the loss report.
        if (!ec) Finish();
      });
    }
    // Comes after the state has changed, so the handler finds IsConnected false.
    ReportLost(error);
  }

  // Called only for a connection that was up. A failed attempt is returned by Connect, and a close
  // through Disconnect is not a loss.
  void ReportLost(const Error& error) {
    if (options_.handlers.on_connection_lost) options_.handlers.on_connection_lost(error);
  }

  // Everything stops: operations fail, the socket drops, timers end, and
  // the I/O thread runs out of work.
  void Shutdown(const Error& error) {
    // First, so that a callback run by FailPending which publishes again is refused instead of
    // posted.
    MarkDisconnected();
    FailPending(error);
    Finish();
  }

  void MarkDisconnected() {
    MutexLock lock(mutex_);
    connected_ = false;
  }

  void FailPending(const Error& error) {
    // All containers are emptied into locals before the first callback runs, so one that comes
    // back into this class finds nothing pending and each callback runs once.
    auto inflight = std::move(inflight_);
    inflight_.clear();
    auto queue = std::move(publish_queue_);
    publish_queue_.clear();
    auto acks = std::move(acks_);
    acks_.clear();
    auto written = std::move(qos0_pending_);
    qos0_pending_.clear();
    for (auto& [id, done] : inflight) done(Fail(error));
    for (auto& op : queue) op->done(Fail(error));
    for (auto& [id, ack] : acks) ack.done(Fail(error));
    for (auto& [end, done] : written) done(Fail(error));
  }

  // The common end of every path; it may run more than once. Cancelled handlers still run
  // afterwards and see kClosed.
  void Finish() {
    state_ = State::kClosed;
    connect_timer_.cancel();
    keep_alive_timer_.cancel();
    close_timer_.cancel();
    resolver_.cancel();
    if (transport_) transport_->Abort();
    MutexLock lock(mutex_);
    // Releasing the guard lets io_.run() return once the remaining handlers have run. The flag is
    // set under the mutex that Disconnect holds while it posts.
    if (!finished_) {
      finished_ = true;
      work_.reset();
    }
  }

  // An unanswered SUBSCRIBE or UNSUBSCRIBE: type is the acknowledgement expected, count the number
  // of filters sent.
  struct PendingAck {
    PacketType type;
    std::size_t count;
    AckDone done;
  };

  // Declared first: destroyed after every I/O object that uses it.
  asio::io_context io_;
  ClientOptions options_;
  Url url_;
  std::shared_ptr<Logger> logger_;
  PacketReader reader_;
  // Declared before transport_, whose TLS stream is built on it, and so destroyed after it.
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Transport> transport_;
  tcp::resolver resolver_;
  std::optional<Proxy> proxy_;
  asio::steady_timer connect_timer_;
  asio::steady_timer keep_alive_timer_;
  asio::steady_timer close_timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  // I/O thread only.
  State state_ = State::kNew;
  std::vector<char> read_buf_;
  // Encoded packets back to back; everything before pending_pos_ has already been copied out for
  // writing.
  std::string out_pending_;
  // The bytes of the write in progress; they must not change until its handler has run.
  std::string out_writing_;
  bool writing_ = false;
  bool close_after_flush_ = false;
  std::size_t pending_pos_ = 0;                                   // out_pending_ before this is written
  std::deque<std::size_t> pending_ends_;                          // where each queued packet ends in out_pending_
  std::deque<std::pair<std::size_t, PublishDone>> qos0_pending_;  // done once written up to the offset
  // Callbacks of the QoS 0 packets in the current write.
  std::vector<PublishDone> written_callbacks_;
  // QoS 1 publications sent but not acknowledged, at most receive_maximum_ of them.
  std::map<uint16_t, PublishDone> inflight_;
  std::deque<std::shared_ptr<PublishOp>> publish_queue_;
  std::map<uint16_t, PendingAck> acks_;
  // The identifier handed out last; starting at 0 makes the first one 1.
  uint16_t next_id_ = 0;
  // This and the three limits below hold their defaults until the CONNACK sets them.
  uint16_t receive_maximum_ = 65535;
  uint32_t server_maximum_packet_ = 0;
  uint8_t maximum_qos_ = 1;
  bool retain_available_ = true;
  std::chrono::seconds keep_alive_{0};
  Clock::time_point last_sent_{};
  Clock::time_point last_received_{};
  bool ping_outstanding_ = false;
  std::shared_ptr<Waiter<Result<>>> connect_waiter_;

  // Shared with caller threads.
  mutable Mutex mutex_;
  bool started_ KORVEL_GUARDED_BY(mutex_) = false;
  bool connected_ KORVEL_GUARDED_BY(mutex_) = false;
  bool finished_ KORVEL_GUARDED_BY(mutex_) = false;
  std::optional<Error> close_failure_ KORVEL_GUARDED_BY(mutex_);
  std::optional<ConnectRefusal> refusal_ KORVEL_GUARDED_BY(mutex_);
  std::optional<Connack> accepted_ KORVEL_GUARDED_BY(mutex_);

  // Held during the join, so the I/O thread must never wait for it, and nobody may call Join while
  // holding mutex_.
  Mutex join_mutex_;
  std::jthread thread_ KORVEL_GUARDED_BY(join_mutex_);
  // Atomic because any thread may ask OnIoThread while Connect stores the value.
  std::atomic<std::thread::id> io_thread_id_{};
};

// ---- Client ----

Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  auto url = ParseUrl(options.url);
  if (!url) return Fail(url.error());
  // MQTT writes the length of a string in two bytes, hence the limit.
  if (!IsValidMqttUtf8(options.client_id) || options.client_id.size() > 65535) {
    return Fail(ErrorCondition::kInvalidInput, "client identifier is not valid UTF-8");
  }
  // CONNECT carries the keep-alive in two bytes; 0 is allowed and turns the pings off.
  if (options.keep_alive.count() < 0 || options.keep_alive.count() > 65535) {
    return Fail(ErrorCondition::kInvalidInput, "keep-alive must lie between 0 and 65535 s");
  }
  if (options.maximum_packet_size != 0 && options.maximum_packet_size < 64) {
    return Fail(ErrorCondition::kInvalidInput, "maximum packet size below 64 bytes");
  }
  return std::unique_ptr<Client>(new Client(std::make_unique<Impl>(std::move(options), std::move(*url))));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete. Destroying Impl disconnects and joins the I/O thread.
Client::~Client() = default;

Result<> Client::Connect(const Context& ctx) {
  // The result comes from handlers on that very thread, so waiting on it would never end.
  if (impl_->OnIoThread()) return Fail(ErrorCondition::kConflict, "connect from the client's own thread");
  return impl_->Connect(ctx);
}
std::optional<ConnectRefusal> Client::Refusal() const { return impl_->Refusal(); }
std::optional<Connack> Client::Accepted() const { return impl_->Accepted(); }
bool Client::IsConnected() const { return impl_->IsConnected(); }
const std::string& Client::ClientId() const { return impl_->ClientId(); }

void Client::PublishAsync(std::string topic, std::string payload, uint8_t qos, bool retain, PublishDone done) {
  impl_->PublishAsync(std::move(topic), std::move(payload), qos, retain, std::move(done));
}

// The asynchronous call plus a wait. The callback shares the waiter, so it can still run after a
// cancelled call has returned.
Result<uint8_t> Client::Publish(std::string topic, std::string payload, uint8_t qos, bool retain, const Context& ctx) {
  if (impl_->OnIoThread()) return Fail(ErrorCondition::kConflict, "blocking publish from the client's own thread");
  auto waiter = std::make_shared<Waiter<Result<uint8_t>>>();
  impl_->PublishAsync(std::move(topic), std::move(payload), qos, retain,
                      [waiter](Result<uint8_t> r) { waiter->Set(std::move(r)); });
  return Await(waiter, ctx, "publish");
}

void Client::SubscribeAsync(std::vector<SubscribeRequest> requests, AckDone done) {
  impl_->SubscribeAsync(std::move(requests), std::move(done));
}

// As Publish: success means that the server answered, and each filter's own result is in the
// returned codes.
Result<std::vector<uint8_t>> Client::Subscribe(std::vector<SubscribeRequest> requests, const Context& ctx) {
  if (impl_->OnIoThread()) return Fail(ErrorCondition::kConflict, "blocking subscribe from the client's own thread");
  auto waiter = std::make_shared<Waiter<Result<std::vector<uint8_t>>>>();
  impl_->SubscribeAsync(std::move(requests), [waiter](Result<std::vector<uint8_t>> r) { waiter->Set(std::move(r)); });
  return Await(waiter, ctx, "subscribe");
}

void Client::UnsubscribeAsync(std::vector<std::string> filters, AckDone done) {
  impl_->UnsubscribeAsync(std::move(filters), std::move(done));
}

Result<std::vector<uint8_t>> Client::Unsubscribe(std::vector<std::string> filters, const Context& ctx) {
  if (impl_->OnIoThread()) return Fail(ErrorCondition::kConflict, "blocking unsubscribe from the client's own thread");
  auto waiter = std::make_shared<Waiter<Result<std::vector<uint8_t>>>>();
  impl_->UnsubscribeAsync(std::move(filters), [waiter](Result<std::vector<uint8_t>> r) { waiter->Set(std::move(r)); });
  return Await(waiter, ctx, "unsubscribe");
}

// Unlike the blocking calls above, this is allowed from a handler: there it only starts the close
// and returns Ok.
Result<> Client::Disconnect(uint8_t reason_code, std::string reason_string) {
  return impl_->Disconnect(reason_code, std::move(reason_string));
}

}  // namespace korvel::mqtt
