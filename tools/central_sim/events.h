// The ordered record of what Central received and decided (signals,
// connect announcements, broker connections and refusals), read back by
// tests through the /test/events control. Thread-safe; waiters are called
// outside the lock, on the appending thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel::central_sim {

class EventLog {
 public:
  explicit EventLog(std::size_t capacity = 200000) : capacity_(capacity) {}

  // Records an event; returns its sequence number (from 1).
  uint64_t Append(std::string kind, nlohmann::ordered_json data);

  // Events with a sequence number above `since`, optionally of one kind:
  // {"events":[{"seq","kind","time",...data}], "next": <last seq>}.
  nlohmann::ordered_json Since(uint64_t since, std::string_view kind) const;
  bool HasSince(uint64_t since, std::string_view kind) const;
  uint64_t LastSeq() const;

  // The waiter runs once, at the next Append; RemoveWaiter cancels it.
  uint64_t AddWaiter(std::function<void()> waiter);
  void RemoveWaiter(uint64_t id);

 private:
  struct Event {
    uint64_t seq;
    std::string kind;
    std::string time;
    nlohmann::ordered_json data;
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Event> events_;
  uint64_t seq_ = 0;
  uint64_t next_waiter_ = 0;
  std::map<uint64_t, std::function<void()>> waiters_;
};

// RFC 3339 text in UTC with nanoseconds ("2026-01-02T03:04:05.123456789Z").
std::string NowRfc3339();

}  // namespace korvel::central_sim
