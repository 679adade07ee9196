/*
 * Runs one MQTT session with the broker on the local host as a chain of asynchronous steps:
 * connect, CONNECT, CONNACK, SUBSCRIBE, SUBACK, and only then is the link up and on_ready called.
 * From the first connect on, a read loop cuts the byte stream into packets, and OnPacket answers
 * them and feeds messages to Central. Replies and publications gather in one outgoing queue that a
 * single write chain drains. The strand guards this state; only two atomic flags are also used
 * from callers' threads. Errors end in Fail, which closes the socket and picks the callback to
 * tell.
 */
#include "central_sim/central_link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "central_sim/log.h"
#include "central_sim/mqtt_codec.h"
#include "central_sim/packet_queue.h"

namespace korvel::central_sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Pending handlers hold a shared_ptr to this object, so it outlives its owner until the last
// completion has run. It serves one connection only and is not started twice.
class CentralLink::Impl : public std::enable_shared_from_this<CentralLink::Impl> {
 public:
  Impl(asio::io_context& io, Central& central, uint16_t port, std::string password)
      : central_(central),
        port_(port),
        password_(std::move(password)),
        strand_(asio::make_strand(io)),
        socket_(strand_) {}

  // The callbacks are stored before the post, so every handler on the strand already sees them.
  void Start(std::function<void(Result<>)> on_ready, std::function<void(const Error&)> on_lost) {
    on_ready_ = std::move(on_ready);
    on_lost_ = std::move(on_lost);
    asio::post(strand_, [self = shared_from_this()] {
      tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), self->port_);
      self->socket_.async_connect(ep, [self](boost::system::error_code ec) {
        if (ec) return self->Fail("connect to broker: " + ec.message());
        // Without this, small packets such as acknowledgements could be held back by Nagle's
        // algorithm.
        self->socket_.set_option(tcp::no_delay(true));
        self->Send(mqtt::EncodeV5Connect("korvel-central", "central", self->password_, 0));
        self->Read();
      });
    });
  }

  void Stop() {
    // Set at once on the caller's thread: Publish refuses from here on, and the read that the
    // close below aborts reaches Fail without being reported.
    stopping_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->socket_.is_open()) {
        self->SendNow(mqtt::EncodeDisconnect(0, ""));
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
      }
    });
  }

  bool Publish(std::string topic, std::string payload, uint8_t qos, bool retain) {
    // True means only that the message was handed to the strand. It can still be lost if the link
    // breaks before it is written or acknowledged.
    if (!up_ || stopping_) return false;
    // Forwards decided while reading from the broker run here at once (on
    // the strand) and leave with that read's other replies in one write.
    asio::dispatch(strand_, [self = shared_from_this(), topic = std::move(topic), payload = std::move(payload), qos,
                             retain]() mutable {
      // QoS 0 has no acknowledgement, so it takes no slot of the window and carries packet id 0.
      // Other values queue in waiting_ and leave as QoS 1.
      if (qos == 0) {
        self->out_.PushWith([&](std::string& out) { mqtt::AppendPublish(out, topic, payload, 0, retain, 0); });
        self->StartWrite();
        return;
      }
      self->waiting_.push_back(Pending{std::move(topic), std::move(payload), retain});
      self->Flush();
    });
    return true;
  }

 private:
  struct Pending {
    std::string topic;
    std::string payload;
    bool retain;
  };

  void Fail(const std::string& what) {
    // The exchange makes a loss count once: if a failed write is followed by the aborted read, the
    // second call finds false and stays silent.
    bool was_up = up_.exchange(false);
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (stopping_) return;
    // A failure before the SUBACK goes to on_ready_, a later one to on_lost_. The member is
    // emptied before the call, so on_ready_ fires once at most.
    if (on_ready_) {
      auto cb = std::move(on_ready_);
      on_ready_ = nullptr;
      cb(std::unexpected(Error(what)));
    } else if (was_up && on_lost_) {
      on_lost_(Error(what));
    }
  }

  // Sends publications waiting for a free slot of the receive maximum.
  void Flush() {
    // With a receive maximum of 2 and five messages waiting, two leave now and three stay until a
    // PUBACK lowers inflight_ and calls this again.
    while (!waiting_.empty() && inflight_ < receive_maximum_) {
      Pending p = std::move(waiting_.front());
      waiting_.pop_front();
      // MQTT forbids packet id 0 here, so after 65535 the wrapped counter goes on with 1.
      if (++packet_id_ == 0) packet_id_ = 1;
      ++inflight_;
      uint16_t id = packet_id_;
      out_.PushWith([&](std::string& out) { mqtt::AppendPublish(out, p.topic, p.payload, 1, p.retain, id); });
    }
    StartWrite();
  }

  void Send(std::string_view packet) {
    out_.Push(packet);
    StartWrite();
  }

  // While a read is being handled the replies wait for its end, so that
  // they leave together.
  void StartWrite() {
    // Only one async_write may run on a socket at a time, or the bytes of two packets could mix.
    // If one is running, its completion picks up what was queued meanwhile.
    if (!writing_ && !in_read_) WriteNext();
  }

  // For the last words before close: no completion needed.
  void SendNow(const std::string& packet) {
    boost::system::error_code ignored;
    asio::write(socket_, asio::buffer(packet), ignored);
  }

  // Writes every queued packet in one go.
  void WriteNext() {
    if (out_.PendingBytes() == 0) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The buffer does not own its bytes, so what TakeAll returns must stay untouched until the
    // handler runs; the next TakeAll therefore comes only from there.
    asio::async_write(socket_, asio::buffer(out_.TakeAll()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->Fail("write to broker: " + ec.message());
                        self->WriteNext();
                      });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) return self->Fail("broker link closed: " + ec.message());
                              // A TCP read may end in the middle of a packet or hold several. The
                              // loop takes out the complete ones and the framer keeps the rest for
                              // the next read.
                              self->framer_.Append(std::string_view(self->buf_.data(), n));
                              mqtt::Packet packet;
                              self->in_read_ = true;
                              while (true) {
                                auto status = self->framer_.Next(packet);
                                if (status == mqtt::Framer::Status::kNeedMore) break;
                                if (status != mqtt::Framer::Status::kPacket) {
                                  self->in_read_ = false;
                                  return self->Fail("broker sent a malformed packet");
                                }
                                // False means Fail has already closed the socket. Returning
                                // without another Read ends the loop and gives up its reference to
                                // this object.
                                if (!self->OnPacket(packet)) {
                                  self->in_read_ = false;
                                  return;
                                }
                              }
                              // Must be cleared before StartWrite, which otherwise does nothing
                              // and leaves the gathered replies in the queue.
                              self->in_read_ = false;
                              self->StartWrite();
                              self->Read();
                            });
  }

  // Returns whether reading should go on. A refused connection or subscription ends the link,
  // while a malformed PUBLISH is logged and skipped.
  bool OnPacket(const mqtt::Packet& packet) {
    switch (packet.type()) {
      case mqtt::kConnack: {
        auto ack = mqtt::ParseConnack(packet.body);
        if (!ack || ack->reason_code != 0) {
          Fail("broker refused Central's connection");
          return false;
        }
        // The broker can lower the window but not raise it above 1000: 20 gives 20, 65535 gives
        // 1000, and no value keeps the default of 1000.
        if (ack->receive_maximum) receive_maximum_ = std::min<std::size_t>(*ack->receive_maximum, 1000);
        // Packet id 1 is free again when the first publication takes it, because Publish refuses
        // until the SUBACK has arrived.
        Send(mqtt::EncodeSubscribe(1, "", {{"sig/#", 1}}));
        return true;
      }
      case mqtt::kSuback: {
        auto ack = mqtt::ParseSuback(packet.body);
        // One filter was requested, so one code must come back. 0 and 1 are granted QoS levels;
        // failure codes start at 128.
        if (!ack || ack->codes.size() != 1 || ack->codes[0] > 1) {
          Fail("broker refused Central's subscription");
          return false;
        }
        // Set before the callback, so that on_ready can publish straight away.
        up_ = true;
        if (on_ready_) {
          auto cb = std::move(on_ready_);
          on_ready_ = nullptr;
          cb(Ok());
        }
        return true;
      }
      case mqtt::kPublish: {
        auto pub = mqtt::ParsePublish(packet.flags(), packet.body);
        if (!pub) {
          LogError("Broker sent a malformed PUBLISH", {{"error", pub.error().Text()}});
          return true;
        }
        // The acknowledgement is queued for retained messages too; only their delivery to Central
        // is skipped.
        if (pub->qos == 1) Send(mqtt::EncodeAck(mqtt::kPuback, pub->packet_id, 0));
        if (pub->qos == 2) Send(mqtt::EncodeAck(mqtt::kPubrec, pub->packet_id, 0));
        // A retained message is a replay of stored state, not a new signal.
        if (!pub->retain) central_.OnMessage(pub->topic, pub->payload);
        return true;
      }
      case mqtt::kPubrel: {
        if (packet.body.size() >= 2) {
          // The id is big-endian: bytes 0x01 0x02 give 258. The casts keep a char of 0x80 or more
          // from being sign-extended.
          uint16_t id =
              static_cast<uint16_t>((static_cast<uint8_t>(packet.body[0]) << 8) | static_cast<uint8_t>(packet.body[1]));
          Send(mqtt::EncodeAck(mqtt::kPubcomp, id, 0));
        }
        return true;
      }
      case mqtt::kPuback:
        // The check keeps an unexpected PUBACK from wrapping the unsigned count to a huge value,
        // which would block Flush for good.
        if (inflight_ > 0) --inflight_;
        Flush();
        return true;
      case mqtt::kDisconnect: Fail("broker disconnected Central"); return false;
      default: return true;
    }
  }

  Central& central_;
  uint16_t port_;
  std::string password_;
  asio::strand<asio::io_context::executor_type> strand_;
  // Built on strand_, so its completion handlers run there without further binding; strand_ must
  // be declared first.
  tcp::socket socket_;
  std::array<char, 64 * 1024> buf_{};
  mqtt::Framer framer_{256 * 1024 * 1024};
  PacketQueue out_;
  bool writing_ = false;
  bool in_read_ = false;
  std::deque<Pending> waiting_;
  std::size_t inflight_ = 0;
  std::size_t receive_maximum_ = 1000;
  uint16_t packet_id_ = 0;
  std::atomic<bool> up_{false};
  std::atomic<bool> stopping_{false};
  std::function<void(Result<>)> on_ready_;
  std::function<void(const Error&)> on_lost_;
};

// The new Impl gets a copy of the member password_, since the parameter has been moved from by
// then. This relies on password_ being declared before impl_.
CentralLink::CentralLink(asio::io_context& io, Central& central, uint16_t broker_port, std::string password)
    : io_(io),
      central_(central),
      broker_port_(broker_port),
      password_(std::move(password)),
      impl_(std::make_shared<Impl>(io, central, broker_port, password_)) {}

// This only drops a reference. A pending read keeps the Impl and its socket alive, so call Stop
// first to close the connection.
CentralLink::~CentralLink() = default;

// The copy is taken under the lock and used outside it, so a concurrent Restart cannot destroy the
// object during a call.
std::shared_ptr<CentralLink::Impl> CentralLink::Current() const {
  std::lock_guard lock(mutex_);
  return impl_;
}

void CentralLink::Start(std::function<void(Result<>)> on_ready, std::function<void(const Error&)> on_lost) {
  Current()->Start(std::move(on_ready), std::move(on_lost));
}

// A fresh connection object rather than a reset one: completions of the old
// socket that are still queued then cannot touch the new state.
void CentralLink::Restart(std::function<void(Result<>)> on_ready, std::function<void(const Error&)> on_lost) {
  auto next = std::make_shared<Impl>(io_, central_, broker_port_, password_);
  std::shared_ptr<Impl> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(impl_, next);
  }
  // A Publish that fetched the old object just before the swap now gets false. The two objects
  // have separate strands, so the new connect may start before the old socket is closed.
  old->Stop();
  next->Start(std::move(on_ready), std::move(on_lost));
}

void CentralLink::Stop() { Current()->Stop(); }

bool CentralLink::Publish(std::string topic, std::string payload, uint8_t qos, bool retain) {
  return Current()->Publish(std::move(topic), std::move(payload), qos, retain);
}

}  // namespace korvel::central_sim
