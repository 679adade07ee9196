// FIFOMap: a thread-safe map that keeps its keys in the order of first
// insertion, optionally bounded in size, whose entries may expire after a
// time without access, tidied by a background task of its own.
// Every method may be called from any thread. The OnTidy veto runs with the
// map's write lock held when an insertion evicts (it must not call back into
// the same map) and without the lock during a tidy pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::util {

// Settings of one map, copied at construction.
template <typename V>
struct FIFOOptions {
  // Largest number of entries before an insertion evicts; <= 0: unbounded.
  std::int64_t max_size = 0;
  // Default time-to-live of an entry, counted from its last touch; 0: never.
  std::chrono::nanoseconds ttl{0};
  // Period of the tidy task; 0: no tidy task, hence no automatic expiry.
  std::chrono::nanoseconds tidy_interval{0};
  // Clock for touches and expiry; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Asked before an entry is removed for size or age: true allows removal.
  // Empty: always allow.
  std::function<bool(const V&)> on_tidy;
};

namespace fifo_internal {

// Negative durations count as their magnitude; the most negative one, which
// has no positive counterpart, becomes the largest duration.
constexpr std::chrono::nanoseconds AbsDuration(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::min()) return std::chrono::nanoseconds::max();
  return d < std::chrono::nanoseconds::zero() ? -d : d;
}

// Logs, on the process default logger, that entries will not expire
// because the map has no tidy task.
void WarnTTLWithoutTidyInterval();

}  // namespace fifo_internal

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class FIFOMap {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;
  using Options = FIFOOptions<V>;

  // A map without options: unbounded, nothing expires, no tidy task.
  FIFOMap() : now_(&Clock::now) {}

  // A map with options. Starts the tidy task when tidy_interval is not 0; its
  // first pass runs one full interval after construction.
  explicit FIFOMap(Options options) : options_(std::move(options)), now_(&Clock::now) {
    options_->ttl = fifo_internal::AbsDuration(options_->ttl);
    options_->tidy_interval = fifo_internal::AbsDuration(options_->tidy_interval);
    if (options_->now) now_ = options_->now;
    if (options_->tidy_interval > std::chrono::nanoseconds::zero()) {
      tidy_thread_ = std::jthread([this](std::stop_token stop) { TidyLoop(stop); });
    } else if (options_->ttl > std::chrono::nanoseconds::zero()) {
      WarnTTLWithoutTidyInterval();
    }
  }

  FIFOMap(const FIFOMap&) = delete;
  FIFOMap& operator=(const FIFOMap&) = delete;

  ~FIFOMap() { Close(); }

  // Inserts a new entry at the newest end, or replaces the value of an
  // existing one, which keeps its place and its own TTL.
  void Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    SetLocked(key, std::move(value), std::nullopt);
  }

  // As Set; the entry's own TTL becomes |ttl|, on update as well. An own TTL
  // of 0 means the entry never expires by age, whatever the map's TTL.
  void SetWithTTL(const K& key, V value, std::chrono::nanoseconds ttl) {
    std::unique_lock lock(mu_);
    SetLocked(key, std::move(value), ttl);
  }

  // The value, if present; a read counts as a touch and keeps the entry alive.
  std::optional<V> Get(const K& key) {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    it->second.last_touched = now_();
    return it->second.value;
  }

  // Presence only; does not touch.
  bool Has(const K& key) const {
    std::shared_lock lock(mu_);
    return items_.find(key) != items_.end();
  }

  // Time of the entry's last touch; does not touch.
  std::optional<TimePoint> LastTouched(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.last_touched;
  }

  // Drops the entry's own TTL so that the map's TTL applies again, counted
  // from now. False if the key is absent.
  bool ClearTTL(const K& key) {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    it->second.ttl.reset();
    it->second.last_touched = now_();
    return true;
  }

  // Removes the entry without asking the veto; true if it existed.
  bool Delete(const K& key) {
    std::unique_lock lock(mu_);
    return EraseLocked(key);
  }

  // Removes and returns the oldest entry without asking the veto.
  std::optional<std::pair<K, V>> PopOldest() {
    std::unique_lock lock(mu_);
    if (head_ == nullptr) return std::nullopt;
    std::optional<std::pair<K, V>> result(std::in_place, head_->first, std::move(head_->second.value));
    EraseLocked(head_->first);
    return result;
  }

  // The oldest entry, neither removed nor touched.
  std::optional<std::pair<K, V>> Oldest() const {
    std::shared_lock lock(mu_);
    if (head_ == nullptr) return std::nullopt;
    return std::pair<K, V>(head_->first, head_->second.value);
  }

  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

  // Every key, oldest first, as a fresh copy.
  std::vector<K> KeysFIFO() const {
    std::shared_lock lock(mu_);
    std::vector<K> keys;
    keys.reserve(items_.size());
    for (const Entry* e = head_; e != nullptr; e = e->second.next) keys.push_back(e->first);
    return keys;
  }

  // Every value, oldest first, as a fresh copy of the list.
  std::vector<V> ValuesFIFO() const {
    std::shared_lock lock(mu_);
    std::vector<V> values;
    values.reserve(items_.size());
    for (const Entry* e = head_; e != nullptr; e = e->second.next) values.push_back(e->second.value);
    return values;
  }

  // Drops every entry without asking the veto.
  void Clear() {
    Index old;
    {
      std::unique_lock lock(mu_);
      old.swap(items_);
      head_ = nullptr;
      tail_ = nullptr;
      if (passes_ > 0) {
        for (auto& [key, node] : old) node.alive = false;
        retired_.push_back(std::move(old));
      }
    }
    // The old entries are destroyed here, outside the lock.
  }

  // Runs one tidy pass now, the same pass the tidy task runs on each tick:
  // surplus entries over max_size and entries idle longer than their TTL are
  // removed, oldest first, where the veto allows. No effect without options.
  void Tidy() { TidyPass(std::stop_token()); }

  // Ends the tidy task for good; the map stays usable. Acts once; returns
  // when the task has ended, except when called from the veto during a pass,
  // where the pass ends early instead.
  void Close() {
    if (closed_.exchange(true)) return;
    if (!tidy_thread_.joinable()) return;
    tidy_thread_.request_stop();
    if (tidy_thread_.get_id() != std::this_thread::get_id()) tidy_thread_.join();
  }

 private:
  struct Node;
  using Entry = std::pair<const K, Node>;
  using Index = std::unordered_map<K, Node, Hash, KeyEqual>;

  // The index owns the nodes; the list runs through them, so an entry costs
  // one allocation and its key is stored once.
  struct Node {
    Node(V&& v, Entry* p, TimePoint touched, std::optional<std::chrono::nanoseconds> own_ttl)
        : value(std::move(v)), prev(p), last_touched(touched), ttl(own_ttl) {}

    V value;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    TimePoint last_touched;
    // Present: overrides the map's TTL, even when 0.
    std::optional<std::chrono::nanoseconds> ttl;
    // False once removed; a tidy pass may still hold the node's address.
    bool alive = true;
  };

  void SetLocked(const K& key, V&& value, std::optional<std::chrono::nanoseconds> ttl) {
    if (ttl) {
      *ttl = fifo_internal::AbsDuration(*ttl);
      if (*ttl > std::chrono::nanoseconds::zero()) WarnTTLWithoutTidyInterval();
    }
    // One look-up serves both cases; the value is moved only on insertion.
    const TimePoint now = now_();
    auto [it, inserted] = items_.try_emplace(key, std::move(value), tail_, now, ttl);
    Entry* entry = &*it;
    if (!inserted) {
      // An update keeps the entry's place and never evicts.
      Node& node = entry->second;
      node.value = std::move(value);
      node.last_touched = now;
      if (ttl) node.ttl = ttl;
      return;
    }
    if (tail_ != nullptr) {
      tail_->second.next = entry;
    } else {
      head_ = entry;
    }
    tail_ = entry;
    EvictOlderThan(entry);
  }

  // Makes room for the entry just appended: removes the oldest entries the
  // veto allows until at most max_size remain. Vetoed entries stay where
  // they are; if every older entry is vetoed the map grows past max_size.
  void EvictOlderThan(const Entry* newest) {
    if (!options_ || options_->max_size <= 0) return;
    const auto max_size = static_cast<std::size_t>(options_->max_size);
    Entry* e = head_;
    while (e != newest && items_.size() > max_size) {
      Entry* next = e->second.next;
      if (!options_->on_tidy || options_->on_tidy(e->second.value)) EraseLocked(e->first);
      e = next;
    }
  }

  // Unlinks and removes the entry of key; false if there is none. While a
  // tidy pass runs, the node's memory is kept (marked dead) until the pass
  // ends, as the pass refers to entries by address.
  bool EraseLocked(const K& key) { return EraseLocked(key, /*keep_node=*/passes_ > 0); }

  bool EraseLocked(const K& key, bool keep_node) {
    auto removed = items_.extract(key);
    if (removed.empty()) return false;
    Unlink(removed.mapped());
    if (keep_node) {
      removed.mapped().alive = false;
      graveyard_.push_back(std::move(removed));
    }
    return true;
  }

  void Unlink(Node& n) {
    if (n.prev != nullptr) {
      n.prev->second.next = n.next;
    } else {
      head_ = n.next;
    }
    if (n.next != nullptr) {
      n.next->second.prev = n.prev;
    } else {
      tail_ = n.prev;
    }
    n.prev = nullptr;
    n.next = nullptr;
  }

  void WarnTTLWithoutTidyInterval() {
    if (options_ && options_->tidy_interval > std::chrono::nanoseconds::zero()) return;
    if (warned_.exchange(true, std::memory_order_relaxed)) return;
    fifo_internal::WarnTTLWithoutTidyInterval();
  }

  // The lock is taken per look-up and per removal, never for a whole pass,
  // so writers are not held up and the veto runs unlocked. The pass walks a
  // snapshot of the entries' addresses, which stay valid until it ends
  // (see EraseLocked): entries inserted during the pass wait for the next
  // one, entries removed meanwhile are skipped.
  void TidyPass(std::stop_token stop) {
    if (!options_) return;
    const Options& opts = *options_;
    const bool bounded = opts.max_size > 0;
    const auto max_size = static_cast<std::size_t>(opts.max_size);
    std::vector<Entry*> entries;
    {
      std::shared_lock lock(mu_);
      ++passes_;
      entries.reserve(items_.size());
      for (Entry* e = head_; e != nullptr; e = e->second.next) entries.push_back(e);
    }
    PassEnd end{this};
    for (Entry* e : entries) {
      if (stop.stop_requested()) return;
      const TimePoint now = now_();
      bool over_size = false;
      bool expired = false;
      std::optional<V> value;
      {
        std::shared_lock lock(mu_);
        const Node& node = e->second;
        if (!node.alive) continue;
        over_size = bounded && items_.size() > max_size;
        const auto ttl = node.ttl.value_or(opts.ttl);
        expired = ttl != std::chrono::nanoseconds::zero() && now - node.last_touched > ttl;
        if ((over_size || expired) && opts.on_tidy) value = node.value;
      }
      // A surplus entry that is vetoed is still checked for age, so the
      // veto may be asked twice about one entry in one pass.
      if (over_size && (!opts.on_tidy || opts.on_tidy(*value))) {
        EraseIfAlive(e);
        continue;
      }
      if (expired && (!opts.on_tidy || opts.on_tidy(*value))) EraseIfAlive(e);
    }
  }

  // A pass visits each address once, so a pass running alone may free what
  // it removes at once.
  void EraseIfAlive(Entry* e) {
    std::unique_lock lock(mu_);
    if (e->second.alive) EraseLocked(e->first, /*keep_node=*/passes_ > 1);
  }

  // Ends a pass, also when the veto throws: the last pass to end frees the
  // nodes removed meanwhile, outside the lock.
  struct PassEnd {
    FIFOMap* map;
    ~PassEnd() {
      std::vector<typename Index::node_type> graveyard;
      std::vector<Index> retired;
      {
        std::unique_lock lock(map->mu_);
        if (--map->passes_ == 0) {
          graveyard.swap(map->graveyard_);
          retired.swap(map->retired_);
        }
      }
    }
  };

  void TidyLoop(std::stop_token stop) {
    using std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<steady_clock::duration>(options_->tidy_interval);
    // A period too long to add to the clock means no tick ever comes.
    const auto later = [interval](steady_clock::time_point t) {
      return interval > steady_clock::time_point::max() - t ? steady_clock::time_point::max() : t + interval;
    };
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    auto next = later(steady_clock::now());
    while (!stop.stop_requested()) {
      // Only the stop request ends the wait early; the predicate never holds.
      wake.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      TidyPass(stop);
      next = later(next);
      // A pass longer than the period drops the missed ticks.
      if (const auto now = steady_clock::now(); next <= now) next = later(now);
    }
  }

  mutable std::shared_mutex mu_;
  Index items_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::optional<Options> options_;
  std::function<TimePoint()> now_;
  // Tidy passes in progress; changed under the shared lock at the start of
  // a pass (hence atomic), read under the exclusive lock.
  std::atomic<int> passes_{0};
  // Removed entries and cleared indexes kept alive for running passes.
  std::vector<typename Index::node_type> graveyard_;
  std::vector<Index> retired_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> warned_{false};
  // Last member: destroyed, hence joined, before anything the task uses.
  std::jthread tidy_thread_;
};

}  // namespace korvel::util
