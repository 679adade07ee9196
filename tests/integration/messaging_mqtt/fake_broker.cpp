// <utility> first: Boost 1.74's Asio uses std::exchange without it in C++23.
#include <utility>

#include "integration/messaging_mqtt/fake_broker.h"

#include <sys/socket.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "messaging/mqtt/codec.h"

namespace korvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeBroker::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::mutex mutex;
  int active_fd = -1;
  std::atomic<bool> stopping{false};
};

namespace {

class Session final : public FakeSession {
 public:
  explicit Session(tcp::socket socket) : ws_(std::move(socket)) {}

  void AnswerHttp(int status) override {
    beast::error_code ec;
    asio::streambuf request;
    asio::read_until(ws_.next_layer(), request, "\r\n\r\n", ec);
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(ws_.next_layer(), asio::buffer(answer), ec);
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  bool Accept() override {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
    beast::error_code ec;
    ws_.accept(ec);
    ws_.binary(true);
    return !ec;
  }

  std::optional<std::string> ReadPacket() override {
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
    beast::error_code ec;
    while (!ec) ws_.next_layer().read_some(asio::buffer(buf), ec);
  }

  bool Send(const std::string& bytes) override {
    beast::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }

  bool SendFragmented(const std::string& bytes, std::size_t fragment, bool pings) override {
    beast::error_code ec;
    for (std::size_t at = 0; at < bytes.size() && !ec; at += fragment) {
      bool last = at + fragment >= bytes.size();
      ws_.write_some(last, asio::buffer(bytes.data() + at, std::min(fragment, bytes.size() - at)), ec);
      if (pings && !ec) ws_.ping({}, ec);
    }
    return !ec;
  }

  int NativeHandle() { return ws_.next_layer().native_handle(); }

 private:
  websocket::stream<tcp::socket> ws_;
  mqtt::PacketReader reader_{0};
};

void PutVarInt(std::string& out, std::size_t v) {
  do {
    auto byte = static_cast<uint8_t>(v % 128);
    v /= 128;
    if (v > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v > 0);
}

}  // namespace

std::unique_ptr<FakeBroker> FakeBroker::Start(Script script) {
  std::unique_ptr<FakeBroker> broker(new FakeBroker());
  auto state = std::make_shared<State>();
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol());
  state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  state->port = state->acceptor.local_endpoint().port();
  broker->state_ = state;
  broker->thread_ = std::jthread([state, script = std::move(script)] {
    while (!state->stopping) {
      beast::error_code ec;
      tcp::socket socket(state->io);
      state->acceptor.accept(socket, ec);
      if (ec || state->stopping) return;
      Session session(std::move(socket));
      {
        std::lock_guard lock(state->mutex);
        state->active_fd = session.NativeHandle();
      }
      script(session);
      std::lock_guard lock(state->mutex);
      state->active_fd = -1;
    }
  });
  return broker;
}

FakeBroker::~FakeBroker() {
  state_->stopping = true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->active_fd >= 0) ::shutdown(state_->active_fd, SHUT_RDWR);
  }
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  thread_.join();
}

std::string FakeBroker::Url() const { return "ws://127.0.0.1:" + std::to_string(state_->port) + "/messages"; }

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
