// The MQTT packets waiting to be written to one connection. Two buffers
// take turns: the one handed to a write stays untouched until the caller
// takes the next bytes, new packets go to the other. Both are reused, so a
// connection in its steady state writes without allocating. Belongs to one
// connection; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::central_sim {

class PacketQueue {
 public:
  void Push(std::string_view packet) {
    pending_.append(packet);
    pending_sizes_.push_back(packet.size());
  }

  // Appends one packet encoded in place by `encode(std::string&)`.
  template <class Encode>
  void PushWith(Encode&& encode) {
    std::size_t before = pending_.size();
    encode(pending_);
    pending_sizes_.push_back(pending_.size() - before);
  }

  // True when nothing is left: neither pending nor taken-but-unsent packets.
  bool Empty() const { return pending_.empty() && next_ == taken_sizes_.size(); }
  // Bytes pushed and not yet taken.
  std::size_t PendingBytes() const { return pending_.size(); }

  // Every pending packet at once, for a byte stream. The view stays valid
  // until the next Take call. Packets taken one by one and not yet returned
  // by TakeOne are dropped from the order, so do not mix the two on one
  // queue while packets are outstanding.
  std::string_view TakeAll();
  // The next packet alone, for transports that frame each packet (one
  // WebSocket message per MQTT packet). Empty when nothing is left. The view
  // stays valid until the next Take call.
  std::string_view TakeOne();
  // Forgets the packets not yet taken (a connection that is closing).
  void DropPending() {
    pending_.clear();
    pending_sizes_.clear();
  }

 private:
  std::string pending_;
  std::vector<std::size_t> pending_sizes_;
  std::string taken_;
  std::vector<std::size_t> taken_sizes_;
  std::size_t next_ = 0;    // index into taken_sizes_
  std::size_t offset_ = 0;  // byte offset of that packet in taken_
};

}  // namespace korvel::central_sim
