/*
 * Keeps a bounded, numbered history of events behind one mutex and hands it back as JSON. Append
 * numbers and stores an event, then runs the waiters that were registered up to that moment. A
 * reader passes the "next" of one Since as the `since` of the following call and so continues
 * where it stopped.
 */
#include "central_sim/events.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace korvel::central_sim {

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Trailing zeros are trimmed: 120000000 nanoseconds give ".12", and a whole second gets no
  // fraction at all.
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "Z";
}

uint64_t EventLog::Append(std::string kind, nlohmann::ordered_json data) {
  std::map<uint64_t, std::function<void()>> waiters;
  uint64_t seq;
  {
    std::lock_guard lock(mutex_);
    seq = ++seq_;
    events_.push_back(Event{seq, std::move(kind), NowRfc3339(), std::move(data)});
    while (events_.size() > capacity_) events_.pop_front();
    // Emptying the map under the lock makes each waiter run once, and calling the waiters after
    // the lock is released lets one of them call back into this log without a deadlock.
    waiters.swap(waiters_);
  }
  for (auto& [id, waiter] : waiters) waiter();
  return seq;
}

nlohmann::ordered_json EventLog::Since(uint64_t since, std::string_view kind) const {
  nlohmann::ordered_json out;
  out["events"] = nlohmann::ordered_json::array();
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.seq <= since || (!kind.empty() && e.kind != kind)) continue;
    nlohmann::ordered_json item;
    item["seq"] = e.seq;
    item["kind"] = e.kind;
    item["time"] = e.time;
    for (const auto& [key, value] : e.data.items()) item[key] = value;
    out["events"].push_back(std::move(item));
  }
  // This is the last number given out, not the last one matched, so a reader filtering by kind
  // does not go over skipped events again.
  out["next"] = seq_;
  return out;
}

bool EventLog::HasSince(uint64_t since, std::string_view kind) const {
  std::lock_guard lock(mutex_);
  // Sequence numbers rise towards the back, so the walk from the newest event can stop at the
  // first one not above `since`.
  for (auto it = events_.rbegin(); it != events_.rend() && it->seq > since; ++it) {
    if (kind.empty() || it->kind == kind) return true;
  }
  return false;
}

uint64_t EventLog::LastSeq() const {
  std::lock_guard lock(mutex_);
  return seq_;
}

uint64_t EventLog::AddWaiter(std::function<void()> waiter) {
  std::lock_guard lock(mutex_);
  uint64_t id = ++next_waiter_;
  waiters_.emplace(id, std::move(waiter));
  return id;
}

void EventLog::RemoveWaiter(uint64_t id) {
  std::lock_guard lock(mutex_);
  // An identifier whose waiter Append has already taken is no longer in the map; erasing it does
  // nothing, and that waiter still runs.
  waiters_.erase(id);
}

}  // namespace korvel::central_sim
