/*
 * Accepts TCP connections, optionally with TLS, and serves HTTP on them until a request upgrades
 * to the relay. Every connection gets its own strand and an HttpSession, which reads a request,
 * has Central answer it, writes the answer and only then reads the next. An answer may go out at
 * once, after a delay, or when a matching event arrives or a time limit passes. An MQTT upgrade
 * moves the stream to StartRelay and ends the HTTP session. Creating the server binds the port;
 * connections are accepted only after Start.
 */
#include "central_sim/server.h"

#include <chrono>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "central_sim/log.h"
#include "central_sim/relay.h"

namespace korvel::central_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Settings common to all sessions, filled in once by Start and reached through a pointer to const
// afterwards.
struct Shared {
  Central* central = nullptr;
  RelayConfig relay;
  std::size_t max_body = 0;
};

// Looks for the exact item mqtt in a comma-separated header value. For "mqttv3.1, mqtt" the first
// item does not match, and the second does once its leading space is trimmed. An empty value gives
// false.
bool OffersMqtt(std::string_view protocols) {
  while (!protocols.empty()) {
    auto comma = protocols.find(',');
    std::string_view item = protocols.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "mqtt") return true;
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return false;
}

// One HTTP connection. Its pending handlers own it, so it disappears when no read, write or timer
// refers to it any longer.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  HttpSession(Stream&& stream, std::shared_ptr<const Shared> shared)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), shared_(std::move(shared)) {}

  ~HttpSession() {
    // An id of 0 means that no waiter is registered.
    if (waiter_id_ != 0) shared_->central->Events().RemoveWaiter(waiter_id_);
  }

  void Run() {
    if constexpr (kTls) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          LogWarn("TLS handshake failed", {{"error", ec.message()}});
          return;
        }
        self->Read();
      });
    } else {
      Read();
    }
  }

 private:
  void Read() {
    // A parser handles a single message, so each request gets a new one with its limits set again.
    // buffer_ is kept, because it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(shared_->max_body);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(120));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // Sorts out failed reads, then routes the request: upgrades to the relay, everything else to
  // Central.
  void OnRead(beast::error_code ec) {
    // Ordinary ways for a connection to end, including an idle one that timed out. There is no
    // request to answer, so it is closed without a log line.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return Close();
    }
    if constexpr (kTls) {
      if (ec == asio::ssl::error::stream_truncated) return Close();
    }
    // Defaults for the error answers below, where no parsed request supplies them. The connection
    // is not kept, since after a failed parse it is unknown where the next request would begin.
    version_ = 11;
    keep_alive_ = false;
    if (ec == http::error::body_limit) {
      LogWarn("Request body too large", {{"limit", std::to_string(shared_->max_body)}});
      return Send(Problem(413, "request.too_large", "the request body exceeds the limit", ""));
    }
    if (ec) {
      LogWarn("Bad HTTP request", {{"error", ec.message()}});
      return Send(Problem(400, "request.malformed", "malformed HTTP request: " + ec.message(), ""));
    }
    HttpRequestMessage req = parser_->release();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    std::string target(req.target());
    // Without a question mark, find returns npos and substr keeps the whole target; "/a?b=1" gives
    // "/a".
    std::string path = target.substr(0, target.find('?'));
    if (beast::websocket::is_upgrade(req)) {
      // A refused upgrade is answered and then the connection is closed.
      keep_alive_ = false;
      if (path != "/messages") return Send(Problem(404, "request.not_found", "no WebSocket endpoint here", path));
      auto offered = req[http::field::sec_websocket_protocol];
      if (!OffersMqtt(std::string_view(offered.data(), offered.size()))) {
        LogWarn("WebSocket upgrade without the mqtt subprotocol refused", {});
        return Send(Problem(400, "request.websocket_subprotocol", "the WebSocket subprotocol mqtt is required", path));
      }
      // stream_ is moved from here on, so the session must not touch it again. No handler is
      // started, and the session ends when this one returns.
      StartRelay(std::move(stream_), std::move(req), shared_->relay);
      return;
    }
    if (path == "/messages") {
      HttpResponse r = Problem(426, "request.upgrade_required", "MQTT is served over WebSocket here", path);
      r.headers.emplace_back("Upgrade", "websocket");
      return Send(r);
    }
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::move(target);
    request.host = std::string(req[http::field::host]);
    request.authorization = std::string(req[http::field::authorization]);
    request.content_type = std::string(req[http::field::content_type]);
    // Taken from the headers, not from the body's size: a request with Content-Length 0 counts as
    // having a body.
    request.has_body = req.has_content_length() || req.chunked();
    request.body = std::move(req.body());
    HttpResponse response = shared_->central->Handle(request);
    if (response.status >= 400) {
      LogInfo("Request answered with a problem",
              {{"method", request.method}, {"path", path}, {"status", std::to_string(response.status)}});
    }
    // A wait takes precedence over a delay, and the content of the answer is then built later, by
    // OnWaitWake.
    if (response.wait_since) return StartWait(*response.wait_since, response.wait_kind, response.wait_for);
    if (response.delay.count() > 0) {
      // The local response would be gone when the timer fires, so it moves into the session.
      pending_ = std::move(response);
      timer_.expires_after(pending_.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->Send(self->pending_); });
      return;
    }
    Send(response);
  }

  // Holds the request open until a matching event exists or wait_for has passed. The timer's
  // handler owns the session meanwhile; the event waiter refers to it only weakly.
  void StartWait(uint64_t since, std::string kind, std::chrono::milliseconds wait_for) {
    wait_since_ = since;
    wait_kind_ = std::move(kind);
    wait_done_ = false;
    timer_.expires_after(wait_for);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->OnWaitWake(true);
    });
    ArmWaiter();
  }

  void ArmWaiter() {
    std::weak_ptr<HttpSession> weak = this->shared_from_this();
    auto executor = stream_.get_executor();
    // The callback may run outside this session's strand, so it does no more than post there. The
    // executor is copied so that posting does not need the session to exist.
    waiter_id_ = shared_->central->Events().AddWaiter([weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->OnWaitWake(false);
      });
    });
    // An event may have arrived between the check and the waiter.
    if (shared_->central->Events().HasSince(wait_since_, wait_kind_)) {
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnWaitWake(false); });
    }
  }

  void OnWaitWake(bool timed_out) {
    // The timer and several posted wakes can all arrive for one wait. The first to finish it sets
    // wait_done_, and the others stop here, so only one answer is sent.
    if (wait_done_) return;
    // A wake alone does not prove that a matching event exists. Without one the wait goes on with
    // a new waiter, and the original time limit still applies.
    if (!timed_out && !shared_->central->Events().HasSince(wait_since_, wait_kind_)) {
      ArmWaiter();
      return;
    }
    wait_done_ = true;
    shared_->central->Events().RemoveWaiter(waiter_id_);
    waiter_id_ = 0;
    timer_.cancel();
    Send(shared_->central->EventsResponse(wait_since_, wait_kind_));
  }

  void Send(const HttpResponse& response) {
    // The response is a member because the write needs it until completion. Resetting it clears
    // the headers of the previous answer; everything needed from the argument is copied, so a
    // temporary may be passed.
    res_ = {};
    res_.result(static_cast<unsigned>(response.status));
    res_.version(version_);
    res_.set(http::field::server, "korvel-central-sim");
    if (!response.content_type.empty()) res_.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) res_.set(name, value);
    res_.body() = response.body;
    res_.keep_alive(keep_alive_);
    // Sets the length headers from the body, so it has to follow the assignment of the body.
    res_.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (!self->keep_alive_) return self->Close();
      self->Read();
    });
  }

  // TLS connections get a shutdown exchange limited to five seconds before the socket is closed.
  // Plain ones close the sending side only and go on to Drain.
  void Close() {
    beast::error_code ignored;
    if constexpr (kTls) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored2;
        beast::get_lowest_layer(self->stream_).socket().close(ignored2);
      });
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  // A lingering close: the answer has gone out, but the peer may still be
  // sending (a body over the limit). Closing with unread bytes would reset
  // the connection and the peer could lose the answer, so read and discard
  // until it closes its side, for a few seconds at most.
  void Drain() {
    // An empty buffer marks the first call. The deadline is set only then and not for each chunk,
    // so a peer that keeps sending cannot extend it.
    if (drain_.empty()) {
      drain_.resize(64 * 1024);
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    }
    stream_.async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->Drain();
    });
  }

  // Declared before timer_, which is built from its executor.
  Stream stream_;
  asio::steady_timer timer_;
  std::shared_ptr<const Shared> shared_;
  beast::flat_buffer buffer_;
  std::vector<char> drain_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  // The answer held back by a delay.
  HttpResponse pending_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  uint64_t wait_since_ = 0;
  std::string wait_kind_;
  // True whenever no wait is in progress, so a late wake has no effect.
  bool wait_done_ = true;
  uint64_t waiter_id_ = 0;
};

}  // namespace

// Held by shared_ptr because the accept handlers keep it alive independently of the Server object.
// The io_context is only referenced and must outlive it.
class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(asio::io_context& io, ServerConfig config) : io_(io), config_(std::move(config)), acceptor_(io) {}

  // Opens the listening socket and loads the certificate. Each step runs only if the one before
  // succeeded, so ec holds the first error.
  Result<> Bind() {
    beast::error_code ec;
    // make_address parses numeric addresses and does not resolve names, so localhost is translated
    // by hand.
    auto address = asio::ip::make_address(config_.host == "localhost" ? "127.0.0.1" : config_.host, ec);
    if (ec) return Failf("--listen host {} is not an IP address", config_.host);
    tcp::endpoint endpoint(address, config_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen on {}:{}: {}", config_.host, config_.port, ec.message());
    if (config_.tls) {
      ssl_.emplace(asio::ssl::context::tls_server);
      // With these versions switched off, TLS 1.2 is the oldest that a client can negotiate.
      ssl_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ssl_->use_certificate_chain(asio::buffer(config_.tls->cert_pem), ec);
      if (!ec) ssl_->use_private_key(asio::buffer(config_.tls->key_pem), asio::ssl::context::pem, ec);
      if (ec) return Failf("load the server certificate: {}", ec.message());
    }
    return Ok();
  }

  // Asks the socket, not the configuration, so with a configured port of 0 it gives the port the
  // system chose.
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // shared_ must be set before the first accept, since each session copies it. Central is kept as
  // a plain pointer and must outlive the sessions.
  void Start(Central& central) {
    auto shared = std::make_shared<Shared>();
    shared->central = &central;
    shared->relay = RelayConfig{&central, config_.broker_port, config_.relay_password, config_.max_mqtt_packet};
    shared->max_body = config_.max_body;
    shared_ = shared;
    Accept();
  }

  // Closing the acceptor completes the pending accept, whose handler then does not start another.
  // Sessions already running are not touched.
  void Stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  void Accept() {
    // The new socket is bound to a strand of its own. The HTTP session, its timer and a later
    // relay take their executor from it, so one connection's handlers never run at the same time.
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec,
                                                                               tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        if (self->ssl_) {
          std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
              beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *self->ssl_), self->shared_)
              ->Run();
        } else {
          std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), self->shared_)->Run();
        }
      } else {
        LogWarn("Accept failed", {{"error", ec.message()}});
      }
      // Accepting continues after a failed accept too; only a closed acceptor ends the loop.
      self->Accept();
    });
  }

  asio::io_context& io_;
  ServerConfig config_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> ssl_;
  std::shared_ptr<const Shared> shared_;
};

// Address, port and certificate errors are returned here, before any Server exists. On success the
// port is already listening, but connections wait in the system's queue until Start.
Result<std::unique_ptr<Server>> Server::Create(asio::io_context& io, ServerConfig config) {
  auto impl = std::make_shared<Impl>(io, std::move(config));
  if (auto r = impl->Bind(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;
uint16_t Server::Port() const { return impl_->Port(); }
void Server::Start(Central& central) { impl_->Start(central); }
void Server::Stop() { impl_->Stop(); }

}  // namespace korvel::central_sim
