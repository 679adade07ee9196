/*
 * Hands out queued packets, all at once or singly, by swapping the pending buffers with the
 * drained ones; the returned views point into taken_.
 */
#include "central_sim/packet_queue.h"

#include <utility>

namespace korvel::central_sim {

std::string_view PacketQueue::TakeAll() {
  taken_.clear();
  taken_sizes_.clear();
  std::swap(taken_, pending_);
  std::swap(taken_sizes_, pending_sizes_);
  // Marks the whole batch as consumed, so a following TakeOne fetches newly pending packets.
  next_ = taken_sizes_.size();
  offset_ = taken_.size();
  return taken_;
}

std::string_view PacketQueue::TakeOne() {
  if (next_ == taken_sizes_.size()) {
    taken_.clear();
    taken_sizes_.clear();
    std::swap(taken_, pending_);
    std::swap(taken_sizes_, pending_sizes_);
    next_ = 0;
    offset_ = 0;
    if (taken_sizes_.empty()) return {};
  }
  std::string_view packet(taken_.data() + offset_, taken_sizes_[next_]);
  offset_ += taken_sizes_[next_];
  ++next_;
  return packet;
}

}  // namespace korvel::central_sim
