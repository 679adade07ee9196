/*
 * Relays one MQTT-over-WebSocket connection to a broker on the local host and filters what the
 * client may do. Client bytes pass through a framer and a per-packet check into to_broker_; broker
 * bytes pass through a second framer into to_client_. Each direction has at most one write under
 * way, and a finished write starts the next one or resumes reading that was paused. Handlers share
 * the session's flags without locks, so they must run on the stream's executor; calls from other
 * threads are posted there. Endings set closing_ first, then release the broker socket and the
 * registration, while the client may still receive what is queued.
 */
#include "central_sim/relay.h"

#include <map>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "central_sim/framing.h"
#include "central_sim/log.h"
#include "central_sim/mqtt_codec.h"
#include "central_sim/packet_queue.h"

namespace korvel::central_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The broker side is not held to the configured client limit. The length field of an MQTT packet
// tops out at 268,435,455, one below this value.
constexpr std::size_t kBrokerMaxPacket = 256 * 1024 * 1024;
// Marks a filter whose result the broker has yet to give. It stays inside the relay:
// OnBrokerPacket replaces it before a SUBACK goes to the client.
constexpr uint8_t kPendingCode = 0xFF;
// Reading from one side stops while this much waits for the other side, so
// that a slow reader cannot make the relay buffer without bound.
constexpr std::size_t kHighWater = 1024 * 1024;

// One relayed connection, over plain TCP or TLS depending on NextLayer. No container holds it: the
// pending handlers share ownership, and it is destroyed when the last of them is gone.
template <class NextLayer>
class RelaySession : public std::enable_shared_from_this<RelaySession<NextLayer>> {
 public:
  // ws_ has to be initialised first, because the broker socket and the timer take their executor
  // from it; that puts the handlers of both connections on the same executor. config.central is
  // dereferenced here, so it must not be null, and Central must outlive the session.
  RelaySession(NextLayer&& next, const RelayConfig& config)
      : ws_(std::move(next)),
        broker_(ws_.get_executor()),
        connect_timer_(ws_.get_executor()),
        config_(config),
        central_(*config.central),
        client_framer_(config.max_packet),
        broker_framer_(kBrokerMaxPacket),
        planner_(config.central->Framing().Settings()) {}

  // Does nothing when an ending has already unregistered the connection, since Unregister clears
  // the id.
  ~RelaySession() { Unregister(); }

  // Takes over a stream whose HTTP upgrade request has already been read.
  void Run(HttpRequestMessage request) {
    // The HTTP session left a deadline on this stream. It has to be lifted, or it would cut a
    // long-lived connection; the WebSocket timeouts set next take its place.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::server, "korvel-central-sim");
      res.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    // A message may hold several packets, so its limit is larger than that of one packet: with
    // max_packet at 1,048,576 it is 2,097,216 bytes. The framer applies the limit per packet.
    ws_.read_message_max(config_.max_packet * 2 + 64);
    ws_.binary(true);
    // Each message goes out as the frames the framing plans and no others:
    // Beast would otherwise cut messages above 4 KiB into continuation
    // frames on its own.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        LogWarn("WebSocket handshake failed", {{"error", ec.message()}});
        return;
      }
      self->OnAccepted();
    });
  }

  // Called from any thread (test controls, revocations).
  void DisconnectFromOutside(uint8_t code, std::string reason) {
    // Session state may only be touched on the executor, so the work is posted with its own copy
    // of the reason. By the time it runs the session may already be ending, hence the check of
    // closing_ inside.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_) return;
      LogInfo("Disconnecting client", {{"client_id", self->client_id_},
                                       {"subject", self->identity_.subject},
                                       {"reason_code", std::to_string(code)},
                                       {"reason", reason}});
      self->central_.RecordEvent("disconnect", OJson{{"client_id", self->client_id_},
                                                     {"subject", self->identity_.subject},
                                                     {"reason_code", code},
                                                     {"reason_string", reason}});
      self->CloseWithDisconnect(code, reason);
    });
  }

 private:
  // kAwaitConnect accepts nothing but a CONNECT. In kAwaitBroker the client is authorised and its
  // packets are queued, but the broker socket is not ready. kConnected allows writes to the
  // broker.
  enum class State { kAwaitConnect, kAwaitBroker, kConnected };

  void OnAccepted() {
    connect_timer_.expires_after(std::chrono::seconds(10));
    // The weak pointer keeps the timer from holding a finished session alive. Cancelling cannot
    // recall a handler that is already queued, so the state is checked again as well as the error
    // code.
    connect_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->state_ != State::kAwaitConnect || self->closing_) return;
      LogWarn("No CONNECT within 10 s; closing", {});
      self->CloseWebSocket(websocket::close_code::policy_error);
    });
    ReadClient();
  }

  // ---- client -> broker ----

  void ReadClient() {
    // Every path that continues reading comes through here, so this check ends the read loop once
    // the session is closing.
    if (closing_) return;
    ws_.async_read(ws_buffer_,
                   [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnClientRead(ec); });
  }

  void OnClientRead(beast::error_code ec) {
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::operation_aborted && !closing_) {
        LogInfo("Client connection ended", {{"client_id", client_id_}, {"reason", ec.message()}});
      }
      Teardown();
      return;
    }
    // WebSocket message boundaries carry no meaning for MQTT: a message may hold several packets
    // or only part of one. The framer joins the bytes, and the loop below handles each complete
    // packet and leaves the rest for the next read.
    auto data = ws_buffer_.cdata();
    client_framer_.Append(std::string_view(static_cast<const char*>(data.data()), data.size()));
    ws_buffer_.consume(ws_buffer_.size());
    mqtt::Packet packet;
    while (!closing_) {
      auto status = client_framer_.Next(packet);
      if (status == mqtt::Framer::Status::kNeedMore) break;
      if (status == mqtt::Framer::Status::kMalformed)
        return Violation(mqtt::reason::kMalformedPacket, "malformed packet");
      if (status == mqtt::Framer::Status::kTooLarge)
        return Violation(mqtt::reason::kPacketTooLarge, "packet too large");
      if (!OnClientPacket(packet)) return;
    }
    if (closing_) return;
    // Keep reading while the broker write is under way: what arrives
    // meanwhile goes to the broker in one write.
    if (state_ == State::kAwaitBroker || to_broker_.PendingBytes() >= kHighWater) {
      // WriteBroker clears this flag and reads again once the broker queue has drained. While the
      // broker connection is being set up, reading pauses whatever the queue size.
      client_read_paused_ = true;
      return;
    }
    ReadClient();
  }

  // False when the session is closing.
  bool OnClientPacket(const mqtt::Packet& packet) {
    if (state_ == State::kAwaitConnect) return OnConnect(packet);
    switch (packet.type()) {
      case mqtt::kConnect: Violation(mqtt::reason::kProtocolError, "second CONNECT"); return false;
      case mqtt::kPublish: return OnPublish(packet);
      case mqtt::kPubrel: {
        uint16_t id = PacketId(packet.body);
        // The broker never saw the refused QoS 2 publish, so the relay has to answer its PUBREL.
        // Erasing the id lets the client use it again for a publish that is forwarded.
        if (denied_qos2_.erase(id) > 0) {
          QueueClient(mqtt::EncodeAck(mqtt::kPubcomp, id, 0x92));
          return true;
        }
        break;
      }
      case mqtt::kSubscribe: return OnSubscribe(packet);
      default: break;
    }
    QueueBroker(packet.raw);
    return true;
  }

  // Handles the first packet. On success the session moves to kAwaitBroker with the CONNECT
  // queued; each refusal returns false, which stops the packet loop.
  bool OnConnect(const mqtt::Packet& packet) {
    if (packet.type() != mqtt::kConnect) {
      LogWarn("First packet is not a CONNECT; closing", {{"packet_type", std::to_string(packet.type())}});
      central_.RecordEvent("refusal", OJson{{"what", "connect"}, {"detail", "first packet is not a CONNECT"}});
      CloseWebSocket(websocket::close_code::protocol_error);
      return false;
    }
    connect_timer_.cancel();
    // The protocol level is read before the full parse, because older versions lay out the CONNECT
    // differently. A client at level 4 (MQTT 3.1.1) thus gets a CONNACK in the old format that it
    // can read, not a parse error.
    auto level = mqtt::ConnectProtocolLevel(packet.body);
    if (!level) {
      LogWarn("Unreadable CONNECT; closing", {{"error", level.error().Text()}});
      central_.RecordEvent("refusal", OJson{{"what", "connect"}, {"detail", level.error().Text()}});
      CloseWebSocket(websocket::close_code::protocol_error);
      return false;
    }
    if (*level != 5) {
      LogWarn("CONNECT of an older MQTT version refused", {{"level", std::to_string(*level)}});
      central_.RecordEvent("connect",
                           OJson{{"accepted", false}, {"reason_code", 1}, {"reason_string", "MQTT 5 is required"}});
      QueueClient(mqtt::EncodeConnackV3(0x01));
      CloseAfterFlush();
      return false;
    }
    auto connect = mqtt::ParseConnect(packet.body);
    if (!connect) {
      LogWarn("Malformed CONNECT refused", {{"error", connect.error().Text()}});
      central_.RecordEvent("connect", OJson{{"accepted", false},
                                            {"reason_code", mqtt::reason::kMalformedPacket},
                                            {"reason_string", connect.error().Text()}});
      QueueClient(mqtt::EncodeConnack(mqtt::reason::kMalformedPacket, connect.error().Text()));
      CloseAfterFlush();
      return false;
    }
    // Kept before the decision so that log lines and events about a refusal can name the client.
    client_id_ = std::string(connect->client_id);
    // Stays empty when the client has no will, so that Central can tell this from a will with some
    // topic.
    std::optional<std::string_view> will_topic;
    if (connect->has_will) will_topic = connect->will_topic;
    ConnectDecision decision =
        central_.AuthorizeConnect(connect->username, connect->password, connect->client_id, will_topic);
    if (decision.reason_code != 0) {
      LogInfo("Broker connection refused", {{"client_id", client_id_},
                                            {"reason_code", std::to_string(decision.reason_code)},
                                            {"reason", decision.reason_string}});
      central_.RecordEvent("connect", OJson{{"client_id", client_id_},
                                            {"accepted", false},
                                            {"reason_code", decision.reason_code},
                                            {"reason_string", decision.reason_string}});
      QueueClient(mqtt::EncodeConnack(decision.reason_code, decision.reason_string));
      CloseAfterFlush();
      return false;
    }
    identity_ = decision.identity;
    state_ = State::kAwaitBroker;
    // Queued before the connection exists. QueueBroker does not write in this state, so the
    // CONNECT waits at the head of the queue, ahead of packets the client sends without waiting
    // for the CONNACK.
    QueueBroker(mqtt::EncodeConnect(*connect, "relay", config_.relay_password));
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), config_.broker_port);
    broker_.async_connect(endpoint, [self = this->shared_from_this()](beast::error_code ec) {
      // Closing the socket also completes a pending connect, so the handler may run for a session
      // that has ended.
      if (self->closing_) return;
      if (ec) {
        LogError("Broker unreachable", {{"error", ec.message()}});
        self->QueueClient(mqtt::EncodeConnack(0x88, "broker unavailable"));
        self->CloseAfterFlush();
        return;
      }
      self->broker_.set_option(tcp::no_delay(true));
      // From here on QueueBroker may start writes itself. The WriteBroker call below sends the
      // CONNECT and whatever gathered behind it, then resumes the paused client reads.
      self->state_ = State::kConnected;
      self->ReadBroker();
      self->WriteBroker();
    });
    return true;
  }

  // Checks the publish against the identity and forwards the original bytes. Returns false only
  // where the connection is being ended; a refused QoS 1 or 2 publish is answered and the session
  // goes on.
  bool OnPublish(const mqtt::Packet& packet) {
    auto publish = mqtt::ParsePublish(packet.flags(), packet.body);
    if (!publish) {
      Violation(mqtt::reason::kMalformedPacket, publish.error().Text());
      return false;
    }
    std::string_view topic = publish->topic;
    // The permission check needs the real topic. A publish with topic and alias stores the pair,
    // replacing an earlier one; a later publish with an empty topic and the same alias looks it
    // up. The packet is forwarded with its alias untouched, so the broker keeps a table of its
    // own.
    if (publish->topic_alias) {
      if (topic.empty()) {
        auto it = aliases_.find(*publish->topic_alias);
        if (it == aliases_.end()) {
          Violation(mqtt::reason::kTopicAliasInvalid, "unknown topic alias");
          return false;
        }
        topic = it->second;
      } else {
        aliases_[*publish->topic_alias] = std::string(topic);
      }
    }
    if (!mqtt::IsValidTopicName(topic)) {
      Violation(mqtt::reason::kTopicNameInvalid, "invalid topic name");
      return false;
    }
    if (!central_.MayPublish(identity_, topic)) {
      std::string refused(topic);
      LogWarn("Publish refused", {{"client_id", client_id_}, {"subject", identity_.subject}, {"topic", refused}});
      central_.RecordEvent("refusal", OJson{{"what", "publish"},
                                            {"client_id", client_id_},
                                            {"subject", identity_.subject},
                                            {"role", identity_.role},
                                            {"topic", refused},
                                            {"qos", publish->qos}});
      // QoS 0 has no acknowledgement that could carry a reason code, so a DISCONNECT is the only
      // way to tell the client.
      if (publish->qos == 0) {
        CloseWithDisconnect(mqtt::reason::kNotAuthorized, "not authorised to publish to " + refused);
        return false;
      }
      if (publish->qos == 1) {
        QueueClient(mqtt::EncodeAck(mqtt::kPuback, publish->packet_id, mqtt::reason::kNotAuthorized));
      } else {
        // Remembered so that a PUBREL for this id is answered here and not passed to a broker that
        // does not know it.
        denied_qos2_.insert(publish->packet_id);
        QueueClient(mqtt::EncodeAck(mqtt::kPubrec, publish->packet_id, mqtt::reason::kNotAuthorized));
      }
      return true;
    }
    QueueBroker(packet.raw);
    return true;
  }

  // Sorts the filters into refused and allowed, keeping one code per filter in the client's order.
  // With filters A, B and C of which only B is not permitted, codes becomes pending,
  // kNotAuthorized, pending, and allowed holds A and C.
  bool OnSubscribe(const mqtt::Packet& packet) {
    auto subscribe = mqtt::ParseSubscribe(packet.flags(), packet.body);
    if (!subscribe) {
      Violation(mqtt::reason::kMalformedPacket, subscribe.error().Text());
      return false;
    }
    std::vector<uint8_t> codes;
    std::vector<mqtt::SubscribeEntry> allowed;
    for (const auto& entry : subscribe->entries) {
      if (!mqtt::IsValidTopicFilter(entry.filter)) {
        codes.push_back(mqtt::reason::kTopicFilterInvalid);
      } else if (!central_.MaySubscribe(identity_, entry.filter)) {
        LogWarn("Subscribe refused",
                {{"client_id", client_id_}, {"subject", identity_.subject}, {"filter", std::string(entry.filter)}});
        central_.RecordEvent("refusal", OJson{{"what", "subscribe"},
                                              {"client_id", client_id_},
                                              {"subject", identity_.subject},
                                              {"role", identity_.role},
                                              {"topic", std::string(entry.filter)}});
        codes.push_back(mqtt::reason::kNotAuthorized);
      } else {
        codes.push_back(kPendingCode);
        allowed.push_back(entry);
      }
    }
    // With nothing left to ask the broker, the relay answers itself. If all filters passed, the
    // original packet goes out and the broker's SUBACK needs no rewriting. Only a mixed result is
    // split: the broker gets the allowed filters under the same packet id, and codes waits in
    // pending_subs_ for its answer.
    if (allowed.empty()) {
      QueueClient(mqtt::EncodeSuback(subscribe->packet_id, "", codes));
    } else if (allowed.size() == codes.size()) {
      QueueBroker(packet.raw);
    } else {
      pending_subs_[subscribe->packet_id] = codes;
      QueueBroker(mqtt::EncodeSubscribe(subscribe->packet_id, subscribe->properties, allowed));
    }
    return true;
  }

  void QueueBroker(std::string_view packet) {
    to_broker_.Push(packet);
    // Before kConnected the packet only waits. During a write it is picked up when that write
    // completes.
    if (state_ == State::kConnected && !writing_broker_) WriteBroker();
  }

  // Writes everything queued for the broker in one go; packets queued while
  // it is under way follow in the next write.
  void WriteBroker() {
    if (closing_) return;
    if (to_broker_.PendingBytes() == 0) {
      writing_broker_ = false;
      // The queue is empty, so a client read that was paused for the broker can start again.
      // Clearing the flag first keeps one pause from starting two reads.
      if (client_read_paused_) {
        client_read_paused_ = false;
        ReadClient();
      }
      return;
    }
    writing_broker_ = true;
    // The view from TakeAll must survive until the write completes. It does because only this
    // function takes from to_broker_, and it runs again only after completion; new packets go to
    // the other buffer.
    asio::async_write(broker_, asio::buffer(to_broker_.TakeAll()),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          if (!self->closing_) LogWarn("Broker write failed", {{"error", ec.message()}});
                          self->CloseAfterFlush();
                          return;
                        }
                        self->WriteBroker();
                      });
  }

  // ---- broker -> client ----

  void ReadBroker() {
    broker_.async_read_some(
        asio::buffer(broker_buf_),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->OnBrokerRead(ec, n); });
  }

  // Handles one chunk from the broker. Packets are only queued inside the loop; the write is
  // started once after it.
  void OnBrokerRead(beast::error_code ec, std::size_t n) {
    if (closing_) return;
    if (ec) {
      // mosquitto closed the connection (after a DISCONNECT or a refusal).
      CloseAfterFlush();
      return;
    }
    broker_framer_.Append(std::string_view(broker_buf_.data(), n));
    mqtt::Packet packet;
    while (true) {
      auto status = broker_framer_.Next(packet);
      if (status == mqtt::Framer::Status::kNeedMore) break;
      if (status != mqtt::Framer::Status::kPacket) {
        LogError("Broker sent a malformed packet", {{"client_id", client_id_}});
        CloseWithDisconnect(mqtt::reason::kUnspecified, "broker error");
        return;
      }
      OnBrokerPacket(packet);
    }
    if (!writing_client_) WriteClient();
    // WriteClient may itself have ended the session, for instance with a planned reset, so
    // closing_ is checked again before the next read.
    if (closing_) return;
    // Keep reading while the client is being written to, up to a limit.
    if (to_client_.PendingBytes() >= kHighWater) {
      // WriteClient clears this and resumes reading when the client queue has drained.
      broker_read_paused_ = true;
      return;
    }
    ReadBroker();
  }

  // Queues the packet for the client (rewritten where the relay split a
  // subscription).
  void OnBrokerPacket(const mqtt::Packet& packet) {
    if (packet.type() == mqtt::kConnack) {
      auto ack = mqtt::ParseConnack(packet.body);
      uint8_t code = ack ? ack->reason_code : mqtt::reason::kUnspecified;
      central_.RecordEvent("connect", OJson{{"client_id", client_id_},
                                            {"subject", identity_.subject},
                                            {"role", identity_.role},
                                            {"app", identity_.app},
                                            {"accepted", code == 0},
                                            {"reason_code", code}});
      if (code == 0) {
        LogInfo("Broker connection accepted",
                {{"client_id", client_id_}, {"subject", identity_.subject}, {"role", identity_.role}});
        // Central keeps this callback for as long as the registration lasts. A strong pointer
        // would keep the session alive through its own registration, so the callback holds a weak
        // one. Registration waits for the broker's acceptance, so refused connections are not
        // registered.
        std::weak_ptr<RelaySession> weak = this->shared_from_this();
        registration_ = central_.RegisterConnection(identity_, client_id_, [weak](uint8_t c, std::string reason) {
          if (auto self = weak.lock()) self->DisconnectFromOutside(c, std::move(reason));
        });
        // When the CONNACK can be rewritten to state the relay's packet limit, that version
        // replaces the original; otherwise the raw packet is sent below.
        if (auto announced = mqtt::AnnounceMaximumPacketSize(packet.body, static_cast<uint32_t>(config_.max_packet))) {
          to_client_.Push(*announced);
          return;
        }
      }
    } else if (packet.type() == mqtt::kSuback) {
      auto ack = mqtt::ParseSuback(packet.body);
      if (ack) {
        auto pending = pending_subs_.find(ack->packet_id);
        if (pending != pending_subs_.end()) {
          // Merges the broker's codes into the places marked pending. If codes is pending,
          // kNotAuthorized, pending and the broker answers 1 and 0, the client gets 1,
          // kNotAuthorized, 0. Places the broker gives no code for become kUnspecified.
          std::vector<uint8_t> codes = pending->second;
          std::size_t next = 0;
          for (auto& code : codes) {
            if (code == kPendingCode) code = next < ack->codes.size() ? ack->codes[next++] : mqtt::reason::kUnspecified;
          }
          pending_subs_.erase(pending);
          to_client_.Push(mqtt::EncodeSuback(ack->packet_id, ack->properties, codes));
          return;
        }
      }
    }
    to_client_.Push(packet.raw);
  }

  void QueueClient(std::string_view packet) {
    to_client_.Push(packet);
    if (!writing_client_) WriteClient();
  }

  // Sends the next thing due to the client and is called again after each completed write. An
  // unfinished plan comes first, then the next queued packet. When nothing is left it closes the
  // WebSocket if the session is ending, or resumes broker reads that were paused.
  void WriteClient() {
    if (plan_next_ < plan_.size()) return RunPlan();
    plan_.clear();
    plan_next_ = 0;
    std::string_view next = to_client_.TakeOne();
    // An empty view means the queue is drained, which is why CloseAfterFlush can rely on this
    // branch to finish the ending.
    if (next.empty()) {
      writing_client_ = false;
      if (closing_) {
        CloseWebSocket(websocket::close_code::normal);
      } else if (broker_read_paused_) {
        broker_read_paused_ = false;
        ReadBroker();
      }
      return;
    }
    writing_client_ = true;
    FramingControl& framing = central_.Framing();
    // A cut applies to established sessions only; the packets of an ending are sent whole.
    if (state_ == State::kConnected && !closing_) {
      if (auto how = framing.TakeCut(client_id_)) {
        LogInfo("Cutting the connection in the middle of a packet",
                {{"client_id", client_id_}, {"how", std::string(CutHowName(*how))}});
        plan_ = FramePlanner::PlanCut(next, *how);
        return RunPlan();
      }
    }
    FramingSettings settings = framing.Settings();
    if (settings.mode == FramingMode::kPacket) {
      // One MQTT packet per WebSocket message: clients such as paho.mqtt.c
      // lose packets that share a message.
      ws_.async_write(asio::buffer(next), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
          self->closing_ = true;
          self->Teardown();
          return;
        }
        self->WriteClient();
      });
      return;
    }
    if (FramePlanner::PerPacket(settings.mode)) {
      plan_ = planner_.Plan(settings, next);
    } else {
      // Modes that are not per packet join everything queued. The bytes have to be copied, because
      // each TakeOne invalidates the view returned by the one before.
      std::string batch(next);
      for (auto more = to_client_.TakeOne(); !more.empty(); more = to_client_.TakeOne()) batch.append(more);
      plan_ = planner_.Plan(settings, batch);
    }
    RunPlan();
  }

  // Sends the planned frames one after another; a message written in
  // several calls goes out as continuation frames, and a PING between two
  // of them lands between fragments.
  void RunPlan() {
    if (plan_next_ >= plan_.size()) return WriteClient();
    // The index moves on before the write starts, so the completion handler continues with the
    // following step. The step's bytes stay in plan_ during the write; WriteClient replaces the
    // plan only when all its steps are used up.
    const FrameStep& step = plan_[plan_next_++];
    auto done = [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->closing_ = true;
        self->Teardown();
        return;
      }
      self->RunPlan();
    };
    switch (step.kind) {
      case FrameStep::Kind::kFrame:
        ws_.async_write_some(step.fin, asio::buffer(step.data),
                             [done](beast::error_code ec, std::size_t) { done(ec); });
        return;
      case FrameStep::Kind::kPing: ws_.async_ping(websocket::ping_data("korvel"), done); return;
      case FrameStep::Kind::kReset: {
        // SO_LINGER 0: close() sends a TCP reset instead of a FIN.
        closing_ = true;
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        Teardown();
        return;
      }
      case FrameStep::Kind::kClose: CloseWebSocket(websocket::close_code::going_away); return;
    }
  }

  // ---- endings ----

  static uint16_t PacketId(std::string_view body) {
    if (body.size() < 2) return 0;
    return static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]));
  }

  void Violation(uint8_t code, const std::string& reason) {
    LogWarn("Protocol violation; disconnecting",
            {{"client_id", client_id_}, {"reason_code", std::to_string(code)}, {"reason", reason}});
    central_.RecordEvent("refusal", OJson{{"what", "protocol"},
                                          {"client_id", client_id_},
                                          {"subject", identity_.subject},
                                          {"reason_code", code},
                                          {"reason_string", reason}});
    // Before a CONNECT has been accepted there is no MQTT session to end, so only the WebSocket is
    // closed.
    if (state_ == State::kAwaitConnect) {
      CloseWebSocket(websocket::close_code::protocol_error);
      return;
    }
    CloseWithDisconnect(code, reason);
  }

  // Packets not yet taken for the broker are dropped, while those queued for the client are still
  // sent ahead of the DISCONNECT. The DISCONNECT must be queued before CloseAfterFlush: with an
  // idle writer, that call would find the queue empty and close the WebSocket at once.
  void CloseWithDisconnect(uint8_t code, const std::string& reason) {
    if (closing_) return;
    to_broker_.DropPending();
    QueueClient(mqtt::EncodeDisconnect(code, reason));
    CloseAfterFlush();
  }

  // Does nothing once the socket is closed, so the endings may call it repeatedly. Callers set
  // closing_ first, so that the broker handlers completing because of the close recognise an
  // ending.
  void CloseBroker() {
    beast::error_code ignored;
    if (broker_.is_open()) {
      // While a write is under way these bytes could land in the middle of another packet, so the
      // socket is then closed without a DISCONNECT.
      if (state_ == State::kConnected && !writing_broker_) {
        // A normal DISCONNECT, so that the broker drops the session quietly.
        std::string bye = mqtt::EncodeDisconnect(0, "");
        asio::write(broker_, asio::buffer(bye), ignored);
      }
      broker_.shutdown(tcp::socket::shutdown_both, ignored);
      broker_.close(ignored);
    }
  }

  // Ends the broker side now and the client side once its queue is empty. If a client write is
  // running, its completion continues the flush; otherwise WriteClient is called here to start it.
  void CloseAfterFlush() {
    closing_ = true;
    CloseBroker();
    Unregister();
    if (!writing_client_) WriteClient();
  }

  // Closes the WebSocket without waiting for queued packets. Several endings can meet here, and
  // ws_closing_ makes sure that the close is started once.
  void CloseWebSocket(websocket::close_code code) {
    closing_ = true;
    CloseBroker();
    Unregister();
    connect_timer_.cancel();
    if (ws_closing_) return;
    ws_closing_ = true;
    ws_.async_close(code, [self = this->shared_from_this()](beast::error_code) { self->Teardown(); });
  }

  // The last step, when the client connection has failed or finished closing. It leaves ws_ alone;
  // the stream is destroyed with the session.
  void Teardown() {
    closing_ = true;
    connect_timer_.cancel();
    CloseBroker();
    Unregister();
  }

  void Unregister() {
    if (registration_ != 0) {
      central_.UnregisterConnection(registration_);
      registration_ = 0;
    }
  }

  // Must stay the first member: broker_ and connect_timer_ are built from its executor.
  websocket::stream<NextLayer> ws_;
  tcp::socket broker_;
  asio::steady_timer connect_timer_;
  RelayConfig config_;
  Central& central_;
  mqtt::Framer client_framer_;
  mqtt::Framer broker_framer_;
  beast::flat_buffer ws_buffer_;
  std::array<char, 64 * 1024> broker_buf_{};
  PacketQueue to_broker_;
  PacketQueue to_client_;
  bool writing_broker_ = false;
  bool writing_client_ = false;
  bool client_read_paused_ = false;
  bool broker_read_paused_ = false;
  // Set as soon as any ending begins, though the client queue may still be draining. ws_closing_
  // follows only when the WebSocket close itself starts.
  bool closing_ = false;
  bool ws_closing_ = false;
  State state_ = State::kAwaitConnect;
  std::string client_id_;
  BrokerIdentity identity_;
  // 0 means that the connection is not registered with Central.
  uint64_t registration_ = 0;
  // Codes of split subscriptions by packet id, kept until the broker's SUBACK arrives.
  std::map<uint16_t, std::vector<uint8_t>> pending_subs_;
  std::set<uint16_t> denied_qos2_;
  std::map<uint16_t, std::string> aliases_;
  // Frames planned for the data being written (non-default framings).
  FramePlanner planner_;
  // Owns the bytes of the frame being written, so it must not change during a write.
  std::vector<FrameStep> plan_;
  std::size_t plan_next_ = 0;
};

}  // namespace

// The session has to be created by make_shared, since Run calls shared_from_this. After the
// return, the handler started by Run keeps it alive.
void StartRelay(beast::tcp_stream stream, HttpRequestMessage request, const RelayConfig& config) {
  std::make_shared<RelaySession<beast::tcp_stream>>(std::move(stream), config)->Run(std::move(request));
}

void StartRelay(beast::ssl_stream<beast::tcp_stream> stream, HttpRequestMessage request, const RelayConfig& config) {
  std::make_shared<RelaySession<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), config)
      ->Run(std::move(request));
}

}  // namespace korvel::central_sim
