// JobProcessingQueue<T>: the FIFO of work items of one consumer task that
// remembers which item the consumer took last, so that a cancel can tell
// "still waiting" (removed) from "in progress" (left to its worker). It
// carries a cancellation context derived from its owner's, cancelled by
// Stop. Every operation is thread-safe; NextJob blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/mutex.h"

namespace korvel::marking {

template <typename T>
class JobProcessingQueue {
 public:
  // Whether item carries the identifier.
  using Matcher = std::function<bool(const T& item, std::string_view id)>;
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // capacity bounds the waiting items (the item in progress not counted);
  // AddJob waits while it is reached.
  JobProcessingQueue(const Context& parent, Matcher cmp, std::size_t capacity = kUnbounded)
      : ctx_(parent.WithCancel()), cmp_(std::move(cmp)), capacity_(capacity == 0 ? 1 : capacity) {}

  JobProcessingQueue(const JobProcessingQueue&) = delete;
  JobProcessingQueue& operator=(const JobProcessingQueue&) = delete;
  ~JobProcessingQueue() { Stop(); }

  // Appends item, waiting while the queue is full. False (item dropped)
  // once the queue is stopped.
  bool AddJob(T item) {
    MutexLock lock(mu_);
    not_full_.wait(lock, [this] {
      mu_.AssertHeld();  // the wait calls its predicate with the lock held
      return stopped_ || jobs_.size() < capacity_;
    });
    if (stopped_) return false;
    jobs_.push_back(std::move(item));
    lock.Unlock();
    cond_.notify_one();
    return true;
  }

  // Waits for the oldest item and makes it the current one. nullopt once
  // the queue is stopped, also when items are still waiting.
  std::optional<T> NextJob() {
    MutexLock lock(mu_);
    cond_.wait(lock, [this] {
      mu_.AssertHeld();  // the wait calls its predicate with the lock held
      return stopped_ || !jobs_.empty();
    });
    if (stopped_) return std::nullopt;
    current_ = std::move(jobs_.front());
    jobs_.pop_front();
    T item = *current_;
    lock.Unlock();
    not_full_.notify_one();
    return item;
  }

  struct Removed {
    std::optional<T> item;
    bool is_current = false;
  };
  // The current item when it matches (left in place, is_current true);
  // else the first waiting match, taken out; else nothing.
  Removed RemoveJob(std::string_view id) {
    MutexLock lock(mu_);
    if (current_ && cmp_(*current_, id)) return Removed{*current_, true};
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (cmp_(*it, id)) {
        Removed removed{std::move(*it), false};
        jobs_.erase(it);
        lock.Unlock();
        not_full_.notify_one();
        return removed;
      }
    }
    return Removed{};
  }

  void ResetCurrentJob() {
    MutexLock lock(mu_);
    current_.reset();
  }

  // Stops the queue for good: waiters wake, the context is cancelled.
  void Stop() {
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    ctx_.cancel.Cancel();
    cond_.notify_all();
    not_full_.notify_all();
  }

  const Context& Ctx() const { return ctx_.context; }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return jobs_.size();
  }

 private:
  CancellableContext ctx_;
  Matcher cmp_;
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cond_;
  std::condition_variable_any not_full_;
  std::deque<T> jobs_ KORVEL_GUARDED_BY(mu_);
  std::optional<T> current_ KORVEL_GUARDED_BY(mu_);
  bool stopped_ KORVEL_GUARDED_BY(mu_) = false;
};

}  // namespace korvel::marking
