// <utility> first: Boost 1.74's Asio uses std::exchange without it in C++23.
#include <utility>

#include "integration/messaging_mqtt/fake_broker.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "messaging/mqtt/codec.h"

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Shared by the broker object, its accept thread and the serving threads, and held through
// shared_ptr so that it outlives whichever of them ends last. The mutex guards active_fds, while
// stopping is atomic because the accept loop reads it without the lock. All socket calls are
// synchronous, so nobody has to run io.
struct FakeBroker::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::mutex mutex;
  std::set<int> active_fds;  // sockets of the scripts under way
  std::atomic<bool> stopping{false};
  std::unique_ptr<ssl::context> tls;
  Mailbox<TlsHandshake> handshakes;
  std::optional<std::string> server_name;  // of the handshake under way (broker thread)
};

namespace {

// Stream is a plain TCP socket or a TLS stream over one. The WebSocket layer sits on top, so
// ws_.next_layer() gives the raw HTTP or frame bytes, already decrypted under TLS. Failures come
// back through error codes as false or nullopt and do not throw.
template <class Stream>
class Session final : public FakeSession {
 public:
  template <typename... Args>
  explicit Session(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  void AnswerHttp(int status) override {
    beast::error_code ec;
    asio::streambuf request;
    asio::read_until(ws_.next_layer(), request, "\r\n\r\n", ec);
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(ws_.next_layer(), asio::buffer(answer), ec);
    // Ends the TCP connection beneath any TLS, so the client sees end of stream right after the
    // answer.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }

  bool Accept() override {
    // Must be set before accept, which builds and sends the upgrade response.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
    beast::error_code ec;
    ws_.accept(ec);
    // Later writes go out as binary messages, which MQTT over WebSocket requires; Beast would
    // otherwise send text.
    ws_.binary(true);
    return !ec;
  }

  std::optional<std::string> ReadPacket() override {
    // The reader is asked before the socket, because one WebSocket message may hold several
    // packets or only part of one. An empty outer optional ends reading; an empty inner one means
    // more bytes are needed, so another message is read and appended. Leftover bytes stay in
    // reader_ for the next call.
    while (true) {
      auto next = reader_.Next();
      if (!next) return std::nullopt;
      if (*next) return std::string(1, static_cast<char>((*next)->first)) + std::string((*next)->body);
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      reader_.Append(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    }
  }

  void IgnoreUntilClosed() override {
    std::array<char, 4096> buf{};
    // Going below ws_ matters: a Beast read would itself answer a Ping or Close frame.
    beast::error_code ec;
    while (!ec) ws_.next_layer().read_some(asio::buffer(buf), ec);
  }

  bool Send(const std::string& bytes) override {
    beast::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }

  // For 10 bytes and a fragment of 4, the writes start at 0, 4 and 8 and carry 4, 4 and 2 bytes;
  // only the last sets the final flag, since 8 + 4 reaches 10. The fragment size must be above
  // zero for the loop to advance. Empty input sends nothing and returns true.
  bool SendFragmented(const std::string& bytes, std::size_t fragment, bool pings) override {
    beast::error_code ec;
    for (std::size_t at = 0; at < bytes.size() && !ec; at += fragment) {
      bool last = at + fragment >= bytes.size();
      ws_.write_some(last, asio::buffer(bytes.data() + at, std::min(fragment, bytes.size() - at)), ec);
      if (pings && !ec) ws_.ping({}, ec);
    }
    return !ec;
  }

  Stream& Next() { return ws_.next_layer(); }

 private:
  websocket::stream<Stream> ws_;
  mqtt::PacketReader reader_{0};
};

// OpenSSL calls this from within the handshake in Serve. Without SNI the name is null and
// server_name keeps the empty value Serve gave it. Returning OK lets the handshake go on whatever
// name was asked for.
int RecordServerName(SSL* ssl, int* /*alert*/, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr) static_cast<FakeBroker::State*>(arg)->server_name = name;
  return SSL_TLSEXT_ERR_OK;
}

// MQTT variable byte integer: seven bits per byte, lowest group first, with the top bit set while
// more follow. 321 gives 65 with the top bit set (0xC1), then 2 (0x02). The do-while makes zero
// still produce one byte.
void PutVarInt(std::string& out, std::size_t v) {
  do {
    auto byte = static_cast<uint8_t>(v % 128);
    v /= 128;
    if (v > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v > 0);
}

}  // namespace

// Runs the script over one accepted connection, whose socket is registered
// (so that the destructor can unblock it) and is taken off the register at
// the end.
template <class Stream>
void Serve(FakeBroker::State& state, Session<Stream>& session, tcp::socket& socket, const FakeBroker::Script& script) {
  const int fd = socket.native_handle();
  bool go = true;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    beast::error_code ec;
    // Cleared first, or a client without SNI would be recorded with the previous client's name.
    state.server_name.reset();
    session.Next().handshake(ssl::stream_base::server, ec);
    // Recorded for failed handshakes too, so a test can await a client's refusal.
    state.handshakes.Put({!ec, state.server_name});
    go = !ec;
  }
  if (go) script(session);
  std::lock_guard lock(state.mutex);
  // Done while the session still owns the open socket. Once it is closed the system may reuse the
  // number, and the destructor could then shut down an unrelated descriptor.
  state.active_fds.erase(fd);
}

namespace {

// Accepts one connection and runs the script over it; false once the
// broker is stopping.
bool ServeNext(const std::shared_ptr<FakeBroker::State>& state, const FakeBroker::Script& script,
               std::vector<std::jthread>* concurrent) {
  beast::error_code ec;
  tcp::socket socket(state->io);
  state->acceptor.accept(socket, ec);
  if (ec || state->stopping) return false;
  {
    // Registered here, so that a broker stopping meanwhile shuts it down
    // too, before or after its script starts.
    std::lock_guard lock(state->mutex);
    state->active_fds.insert(socket.native_handle());
    if (state->stopping) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  // Holds the state by shared_ptr but the script only by reference, so the script must outlive
  // every thread that runs this.
  auto serve = [state, &script](tcp::socket accepted) {
    if (state->tls) {
      Session<ssl::stream<tcp::socket>> session(std::move(accepted), *state->tls);
      Serve(*state, session, session.Next().next_layer(), script);
    } else {
      Session<tcp::socket> session(std::move(accepted));
      Serve(*state, session, session.Next(), script);
    }
  };
  if (concurrent == nullptr) {
    // Runs on the accept thread, so the next connection is not accepted until this script returns.
    serve(std::move(socket));
  } else {
    concurrent->emplace_back([serve, accepted = std::move(socket)]() mutable { serve(std::move(accepted)); });
  }
  return true;
}

}  // namespace

std::unique_ptr<FakeBroker> FakeBroker::Start(Script script, std::optional<FakeTls> tls, bool concurrent) {
  std::unique_ptr<FakeBroker> broker(new FakeBroker());
  auto state = std::make_shared<State>();
  if (tls) {
    state->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    state->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
    // Taken while the ClientHello is read, so that a handshake the client
    // then breaks off still shows what it asked for.
    SSL_CTX_set_tlsext_servername_arg(state->tls->native_handle(), state.get());
    SSL_CTX_callback_ctrl(state->tls->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                          reinterpret_cast<void (*)()>(RecordServerName));
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol());
  state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  // Binding to port 0 lets the system pick a free port, so the real number is read back here. As
  // the socket already listens, a client may connect as soon as Start returns, even before the
  // thread reaches accept.
  state->port = state->acceptor.local_endpoint().port();
  broker->state_ = state;
  broker->thread_ = std::jthread([state, script = std::move(script), concurrent] {
    // Declared before the loop so that they are joined (after the
    // destructor shut their sockets down) before the script goes.
    std::vector<std::jthread> sessions;
    while (!state->stopping && ServeNext(state, script, concurrent ? &sessions : nullptr)) {
    }
  });
  return broker;
}

FakeBroker::~FakeBroker() {
  // Set before the lock is taken: a connection registered earlier is found in active_fds below,
  // and one registered later sees the flag in ServeNext and shuts itself down.
  state_->stopping = true;
  {
    std::lock_guard lock(state_->mutex);
    // Shut down, not closed: blocked reads return, while the descriptor stays with the session
    // that will close it.
    for (int fd : state_->active_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  thread_.join();
}

std::string FakeBroker::Url() const { return Url("127.0.0.1"); }

std::string FakeBroker::Url(const std::string& host) const {
  return (state_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(state_->port) + "/messages";
}

Mailbox<FakeBroker::TlsHandshake>& FakeBroker::TlsHandshakes() { return state_->handshakes; }

// The properties come already encoded, without their length, which is added here. Reason 0 with no
// properties gives a body of three zero bytes (flags, reason, property length), hence 20 03 00 00
// 00.
std::string ConnackPacket(int reason_code, const std::string& properties) {
  std::string body{'\0', static_cast<char>(reason_code)};
  PutVarInt(body, properties.size());
  body += properties;
  std::string out{'\x20'};
  PutVarInt(out, body.size());
  return out + body;
}

std::string PublishPacket(const std::string& topic, const std::string& payload, int qos, int packet_id) {
  std::string out;
  mqtt::AppendPublish(out, topic, payload, static_cast<uint8_t>(qos), false, static_cast<uint16_t>(packet_id));
  return out;
}

}  // namespace korvel::testing
