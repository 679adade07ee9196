// Channel<T>: a thread-safe FIFO queue between tasks, bounded or unbounded.
// Any number of threads may send and receive at once. A channel is closed
// once; values sent before the close are still delivered, after that
// receivers see the end. Blocking calls also end when their stop token
// is triggered, so a component's threads never hang on a queue at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/mutex.h"

namespace korvel {

template <typename T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A capacity of 0 is taken as 1: the channel has no rendezvous mode,
  // and a queue that can never hold a value would block every sender.
  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues value, waiting while the channel is full. Returns false (and
  // drops the value) when the channel is closed, or when stop is requested
  // before there is room. An already requested stop always wins, so a
  // stopping producer never slips one more value in.
  bool Send(T value, std::stop_token stop = {}) {
    MutexLock lock(mutex_);
    if (stop.stop_requested()) return false;
    ++blocked_senders_;
    bool ready = not_full_.wait(lock, stop, [this] {
      mutex_.AssertHeld();  // the wait calls its predicate with the lock held
      return closed_ || queue_.size() < capacity_;
    });
    --blocked_senders_;
    if (!ready || closed_) return false;
    queue_.push_back(std::move(value));
    lock.Unlock();
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest value, waiting while the channel is empty. Returns
  // nullopt once the channel is closed and drained, or when stop is
  // requested (a requested stop wins over queued values; drain them with
  // TryReceive when they matter).
  std::optional<T> Receive(std::stop_token stop = {}) {
    MutexLock lock(mutex_);
    if (stop.stop_requested()) return std::nullopt;
    ++blocked_receivers_;
    bool ready = not_empty_.wait(lock, stop, [this] {
      mutex_.AssertHeld();  // the wait calls its predicate with the lock held
      return closed_ || !queue_.empty();
    });
    --blocked_receivers_;
    if (!ready || queue_.empty()) return std::nullopt;
    T value = PopLocked();
    lock.Unlock();
    not_full_.notify_one();
    return value;
  }

  // As Receive, but waits no later than deadline: nullopt then as well
  // (Closed() tells the end of the channel from a time-out). Lets a task
  // that serves a queue also keep a timer without a thread of its own.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(const std::chrono::time_point<Clock, Duration>& deadline, std::stop_token stop = {}) {
    MutexLock lock(mutex_);
    if (stop.stop_requested()) return std::nullopt;
    ++blocked_receivers_;
    bool ready = not_empty_.wait_until(lock, stop, deadline, [this] {
      mutex_.AssertHeld();  // the wait calls its predicate with the lock held
      return closed_ || !queue_.empty();
    });
    --blocked_receivers_;
    if (!ready || queue_.empty()) return std::nullopt;
    T value = PopLocked();
    lock.Unlock();
    not_full_.notify_one();
    return value;
  }

  // Takes the oldest value if there is one; never blocks.
  std::optional<T> TryReceive() {
    MutexLock lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = PopLocked();
    lock.Unlock();
    not_full_.notify_one();
    return value;
  }

  // Closes the channel and wakes every waiting sender and receiver.
  // Returns true only for the call that actually closed it.
  bool Close() {
    {
      MutexLock lock(mutex_);
      if (closed_) return false;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool Closed() const {
    MutexLock lock(mutex_);
    return closed_;
  }

  // Number of queued values at the moment of the call.
  std::size_t Size() const {
    MutexLock lock(mutex_);
    return queue_.size();
  }

  std::size_t Capacity() const { return capacity_; }

  // Threads inside Send or Receive at the moment of the call (counted
  // under the channel's lock, so a counted thread is waiting or about to
  // re-check its condition). Lets tests act on a thread that is blocked.
  std::size_t BlockedSenders() const {
    MutexLock lock(mutex_);
    return blocked_senders_;
  }
  std::size_t BlockedReceivers() const {
    MutexLock lock(mutex_);
    return blocked_receivers_;
  }

 private:
  T PopLocked() KORVEL_REQUIRES(mutex_) {
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> queue_ KORVEL_GUARDED_BY(mutex_);
  bool closed_ KORVEL_GUARDED_BY(mutex_) = false;
  std::size_t blocked_senders_ KORVEL_GUARDED_BY(mutex_) = 0;
  std::size_t blocked_receivers_ KORVEL_GUARDED_BY(mutex_) = 0;
};

}  // namespace korvel
