// FIFOMap: a thread-safe map that keeps its keys in the order of first
// insertion, optionally bounded in size, whose entries may expire after a
// time without access, tidied by a background task of its own. Ages are
// measured on the steady clock: a device whose wall clock jumps by years
// at its first time sync neither loses every entry nor keeps them for ever.
// Every method may be called from any thread. The OnTidy veto runs with the
// map's write lock held when an insertion evicts (it must not call back into
// the same map) and without the lock during a tidy pass.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mutex.h"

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
  // Clock for touches and expiry; empty: the steady clock. Deliberately not
  // the wall clock, which may jump; a replacement (tests) must not go back.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Asked before an entry is removed for size or age: true allows removal.
  // Empty: always allow.
  std::function<bool(const V&)> on_tidy;
  // Told about each entry a tidy pass has removed, once it is gone and the
  // map's lock released (not about entries an insertion evicts: that
  // insertion's caller knows). Lets the owner drop what belongs to an entry
  // only after the entry itself, without doing it in the veto, which the
  // map may still overrule.
  std::function<void(const V&)> on_tidied;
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
  using Clock = std::chrono::steady_clock;
  static_assert(Clock::is_steady);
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
    WriterMutexLock lock(mu_);
    SetLocked(key, std::move(value), std::nullopt);
  }

  // As Set; the entry's own TTL becomes |ttl|, on update as well. An own TTL
  // of 0 means the entry never expires by age, whatever the map's TTL.
  void SetWithTTL(const K& key, V value, std::chrono::nanoseconds ttl) {
    WriterMutexLock lock(mu_);
    SetLocked(key, std::move(value), ttl);
  }

  // The value, if present; a read counts as a touch and keeps the entry alive.
  std::optional<V> Get(const K& key) {
    WriterMutexLock lock(mu_);
    const std::uint32_t s = Find(key, HashOf(key));
    if (s == kNone) return std::nullopt;
    slots_[s].last_touched = now_();
    NoteChangeLocked();
    return slots_[s].entry->second;
  }

  // Presence only; does not touch.
  bool Has(const K& key) const {
    ReaderMutexLock lock(mu_);
    return Find(key, HashOf(key)) != kNone;
  }

  // Time of the entry's last touch on the map's clock (a steady time, for
  // ages; not a calendar time); does not touch.
  std::optional<TimePoint> LastTouched(const K& key) const {
    ReaderMutexLock lock(mu_);
    const std::uint32_t s = Find(key, HashOf(key));
    if (s == kNone) return std::nullopt;
    return slots_[s].last_touched;
  }

  // Drops the entry's own TTL so that the map's TTL applies again, counted
  // from now. False if the key is absent.
  bool ClearTTL(const K& key) {
    WriterMutexLock lock(mu_);
    const std::uint32_t s = Find(key, HashOf(key));
    if (s == kNone) return false;
    slots_[s].ttl = kNoOwnTTL;
    slots_[s].last_touched = now_();
    NoteChangeLocked();
    return true;
  }

  // Removes the entry without asking the veto; true if it existed.
  bool Delete(const K& key) {
    // A map that holds nothing is not locked: a veto that removes companion
    // entries from another map, often an empty one, calls this for every
    // entry its own map's tidy pass removes.
    if (size_seen_.load(std::memory_order_relaxed) == 0) return false;
    // Declared before the lock, so the entry is destroyed after its release.
    std::optional<Entry> removed;
    Storage old;
    WriterMutexLock lock(mu_);
    const std::uint32_t s = Find(key, HashOf(key));
    if (s == kNone) return false;
    removed = TakeLocked(s);
    ShrinkIfSparseLocked(old);
    return true;
  }

  // Removes and returns the oldest entry without asking the veto.
  std::optional<std::pair<K, V>> PopOldest() {
    Storage old;
    WriterMutexLock lock(mu_);
    if (head_ == kNone) return std::nullopt;
    std::optional<Entry> result = TakeLocked(head_);
    ShrinkIfSparseLocked(old);
    return result;
  }

  // The oldest entry, neither removed nor touched.
  std::optional<std::pair<K, V>> Oldest() const {
    ReaderMutexLock lock(mu_);
    if (head_ == kNone) return std::nullopt;
    return *slots_[head_].entry;
  }

  std::size_t Len() const {
    ReaderMutexLock lock(mu_);
    return size_;
  }

  // Every key, oldest first, as a fresh copy.
  std::vector<K> KeysFIFO() const {
    ReaderMutexLock lock(mu_);
    std::vector<K> keys;
    keys.reserve(size_);
    for (std::uint32_t s = head_; s != kNone; s = slots_[s].next) keys.push_back(slots_[s].entry->first);
    return keys;
  }

  // Every value, oldest first, as a fresh copy of the list.
  std::vector<V> ValuesFIFO() const {
    ReaderMutexLock lock(mu_);
    std::vector<V> values;
    values.reserve(size_);
    for (std::uint32_t s = head_; s != kNone; s = slots_[s].next) values.push_back(slots_[s].entry->second);
    return values;
  }

  // Drops every entry without asking the veto.
  void Clear() {
    Storage old;
    {
      WriterMutexLock lock(mu_);
      ReleaseStorageLocked(old);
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
  using Entry = std::pair<K, V>;

  // Entries live in one array of slots and the insertion-order list runs
  // through them by index; an open-addressing table of slot indices finds
  // them by key. Removing an entry thus frees nothing but what the key and
  // value own, and a tidy pass walks neighbouring slots rather than chasing
  // scattered nodes.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Keeps slot indices below kNone and the table within 2^32 cells.
  static constexpr std::size_t kMaxSlots = std::size_t{3} << 30;
  // The map's TTL applies; own TTLs are never negative.
  static constexpr std::chrono::nanoseconds kNoOwnTTL{-1};

  struct Slot {
    // Empty while the slot is free.
    std::optional<Entry> entry;
    TimePoint last_touched{};
    // kNoOwnTTL, or the entry's own TTL, which overrides the map's even when 0.
    std::chrono::nanoseconds ttl = kNoOwnTTL;
    // List links of a live entry; a free slot links the free list with next.
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
    // Mixed hash of the key, so that removal by slot needs no rehashing.
    std::uint32_t hash = 0;
    // Raised whenever the slot takes a value (insert or update), so that a
    // tidy pass can tell the value its veto was asked about from one that
    // replaced it meanwhile.
    std::uint64_t version = 0;
  };

  // A table cell: slot index + 1 (0: empty cell) and the key's mixed hash,
  // which places the cell and screens key comparisons.
  struct Cell {
    std::uint32_t slot_plus_one = 0;
    std::uint32_t hash = 0;
  };

  // What Clear and shrinking take away from the map, to be freed unlocked.
  struct Storage {
    std::vector<Slot> slots;
    std::vector<Cell> cells;
  };

  std::uint32_t HashOf(const K& key) const {
    // Spreads weak hashes (identity hashes of integers) over the table.
    const auto mixed = static_cast<std::uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::uint32_t>(mixed >> 32);
  }

  std::size_t HomeOf(std::uint32_t hash) const KORVEL_REQUIRES_SHARED(mu_) { return hash >> (32 - cell_bits_); }

  std::uint32_t Find(const K& key, std::uint32_t hash) const KORVEL_REQUIRES_SHARED(mu_) {
    if (cells_.empty()) return kNone;
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t c = HomeOf(hash);; c = (c + 1) & mask) {
      const Cell& cell = cells_[c];
      if (cell.slot_plus_one == 0) return kNone;
      if (cell.hash == hash && eq_(slots_[cell.slot_plus_one - 1].entry->first, key)) return cell.slot_plus_one - 1;
    }
  }

  // The table keeps its load at most 4/5, so probes stay short and every
  // search meets an empty cell.
  void ReserveCellsFor(std::size_t count) KORVEL_REQUIRES(mu_) {
    if (count * 5 <= cells_.size() * 4) return;
    std::size_t bits = std::max<std::size_t>(cell_bits_, 3);
    while (count * 5 > (std::size_t{1} << bits) * 4) ++bits;
    RebuildCells(bits);
  }

  void RebuildCells(std::size_t bits) KORVEL_REQUIRES(mu_) {
    std::vector<Cell> cells(std::size_t{1} << bits);
    cells_.swap(cells);
    cell_bits_ = static_cast<unsigned>(bits);
    const std::size_t mask = cells_.size() - 1;
    for (const Cell& cell : cells) {
      if (cell.slot_plus_one == 0) continue;
      std::size_t c = HomeOf(cell.hash);
      while (cells_[c].slot_plus_one != 0) c = (c + 1) & mask;
      cells_[c] = cell;
    }
  }

  // Removes the cell of slot s, moving later cells of the probe run back so
  // that no tombstones are needed.
  void EraseCell(std::uint32_t s) KORVEL_REQUIRES(mu_) {
    const std::size_t mask = cells_.size() - 1;
    std::size_t hole = HomeOf(slots_[s].hash);
    while (cells_[hole].slot_plus_one != s + 1) hole = (hole + 1) & mask;
    for (std::size_t c = (hole + 1) & mask; cells_[c].slot_plus_one != 0; c = (c + 1) & mask) {
      // A cell may fill the hole when its home is not after the hole.
      if (((c - HomeOf(cells_[c].hash)) & mask) >= ((c - hole) & mask)) {
        cells_[hole] = cells_[c];
        hole = c;
      }
    }
    cells_[hole] = Cell{};
  }

  void SetLocked(const K& key, V&& value, std::optional<std::chrono::nanoseconds> ttl) KORVEL_REQUIRES(mu_) {
    if (ttl) {
      *ttl = fifo_internal::AbsDuration(*ttl);
      if (*ttl > std::chrono::nanoseconds::zero()) WarnTTLWithoutTidyInterval();
    }
    const TimePoint now = now_();
    const std::uint32_t hash = HashOf(key);
    NoteChangeLocked();
    if (const std::uint32_t s = Find(key, hash); s != kNone) {
      // An update keeps the entry's place and never evicts.
      Slot& slot = slots_[s];
      slot.entry->second = std::move(value);
      ++slot.version;
      slot.last_touched = now;
      if (ttl) slot.ttl = *ttl;
      return;
    }
    // Everything that may throw comes before the map changes.
    ReserveCellsFor(size_ + 1);
    if (free_head_ == kNone) {
      if (slots_.size() >= kMaxSlots) throw std::length_error("FIFOMap: too many entries");
      slots_.emplace_back();
      free_head_ = static_cast<std::uint32_t>(slots_.size() - 1);
    }
    const std::uint32_t s = free_head_;
    Slot& slot = slots_[s];
    slot.entry.emplace(key, std::move(value));
    ++slot.version;
    free_head_ = slot.next;
    slot.last_touched = now;
    slot.ttl = ttl.value_or(kNoOwnTTL);
    slot.hash = hash;
    slot.prev = tail_;
    slot.next = kNone;
    std::size_t c = HomeOf(hash);
    while (cells_[c].slot_plus_one != 0) c = (c + 1) & (cells_.size() - 1);
    cells_[c] = Cell{s + 1, hash};
    if (tail_ != kNone) {
      slots_[tail_].next = s;
    } else {
      head_ = s;
    }
    tail_ = s;
    ++size_;
    size_seen_.store(size_, std::memory_order_relaxed);
    EvictOlderThan(s);
  }

  // Makes room for the entry just appended: removes the oldest entries the
  // veto allows until at most max_size remain. Vetoed entries stay where
  // they are; if every older entry is vetoed the map grows past max_size.
  void EvictOlderThan(std::uint32_t newest) KORVEL_REQUIRES(mu_) {
    if (!options_ || options_->max_size <= 0) return;
    const auto max_size = static_cast<std::size_t>(options_->max_size);
    std::uint32_t s = head_;
    while (s != newest && size_ > max_size) {
      const std::uint32_t next = slots_[s].next;
      if (!options_->on_tidy || options_->on_tidy(slots_[s].entry->second)) (void)TakeLocked(s);
      s = next;
    }
  }

  // Unlinks the entry of slot s and frees the slot, handing the entry out so
  // that the caller may destroy it after releasing the lock. While a tidy
  // pass runs, freed slots are set aside rather than reused, as the pass
  // refers to entries by slot index.
  Entry TakeLocked(std::uint32_t s) KORVEL_REQUIRES(mu_) {
    NoteChangeLocked();
    EraseCell(s);
    Slot& slot = slots_[s];
    if (slot.prev != kNone) {
      slots_[slot.prev].next = slot.next;
    } else {
      head_ = slot.next;
    }
    if (slot.next != kNone) {
      slots_[slot.next].prev = slot.prev;
    } else {
      tail_ = slot.prev;
    }
    --size_;
    size_seen_.store(size_, std::memory_order_relaxed);
    Entry entry = std::move(*slot.entry);
    slot.entry.reset();
    slot.prev = kNone;
    if (passes_ > 0) {
      slot.next = parked_head_;
      parked_head_ = s;
      if (parked_tail_ == kNone) parked_tail_ = s;
    } else {
      slot.next = free_head_;
      free_head_ = s;
    }
    return entry;
  }

  void ReleaseStorageLocked(Storage& old) KORVEL_REQUIRES(mu_) {
    old.slots.swap(slots_);
    old.cells.swap(cells_);
    cell_bits_ = 0;
    head_ = tail_ = free_head_ = parked_head_ = parked_tail_ = kNone;
    size_ = 0;
    size_seen_.store(0, std::memory_order_relaxed);
    // Running passes learn from this that their snapshot is gone.
    ++clears_;
    NoteChangeLocked();
  }

  // After many removals the slots and the table are rebuilt at a size fit
  // for what remains, keeping the order; never while a pass holds slot
  // indices. Each rebuild follows at least as many removals as it moves
  // entries, so removal stays constant time on average.
  void ShrinkIfSparseLocked(Storage& old) KORVEL_REQUIRES(mu_) {
    constexpr std::size_t kMinSlots = 64;
    if (passes_ > 0 || slots_.size() < kMinSlots || size_ * 4 >= slots_.size()) return;
    if (size_ == 0) {
      ReleaseStorageLocked(old);
      return;
    }
    // Moving entries must not fail halfway; other types keep their slots.
    if constexpr (!std::is_nothrow_move_constructible_v<Entry>) return;
    std::size_t bits = 3;
    while (size_ * 5 > (std::size_t{1} << bits) * 4) ++bits;
    std::vector<Cell> cells(std::size_t{1} << bits);
    std::vector<Slot> slots;
    slots.reserve(size_ * 2);
    for (std::uint32_t s = head_; s != kNone; s = slots_[s].next) {
      Slot& from = slots_[s];
      Slot& to = slots.emplace_back();
      to.entry = std::move(from.entry);
      to.last_touched = from.last_touched;
      to.ttl = from.ttl;
      to.hash = from.hash;
      to.version = from.version;
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i].prev = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
      slots[i].next = i + 1 == slots.size() ? kNone : static_cast<std::uint32_t>(i + 1);
    }
    old.slots.swap(slots_);
    old.cells.swap(cells_);
    slots_.swap(slots);
    cells_.swap(cells);
    cell_bits_ = static_cast<unsigned>(bits);
    const std::size_t mask = cells_.size() - 1;
    for (std::uint32_t s = 0; s < slots_.size(); ++s) {
      std::size_t c = HomeOf(slots_[s].hash);
      while (cells_[c].slot_plus_one != 0) c = (c + 1) & mask;
      cells_[c] = Cell{s + 1, slots_[s].hash};
    }
    head_ = 0;
    tail_ = static_cast<std::uint32_t>(slots_.size() - 1);
    free_head_ = parked_head_ = parked_tail_ = kNone;
  }

  void WarnTTLWithoutTidyInterval() {
    if (options_ && options_->tidy_interval > std::chrono::nanoseconds::zero()) return;
    if (warned_.exchange(true, std::memory_order_relaxed)) return;
    fifo_internal::WarnTTLWithoutTidyInterval();
  }

  // Entries are looked up and removed a batch at a time, each batch under one
  // hold of the lock, never for a whole pass: writers wait for one batch at
  // most, and the veto runs unlocked. The removals a batch's vetoes allowed
  // and the look-ups of the next batch share one hold. The pass walks a
  // snapshot of slot indices, which keep naming the same entries until it
  // ends (see TakeLocked): entries inserted during the pass wait for the
  // next one, entries removed meanwhile are skipped.
  //
  // The verdicts of a batch stay as fresh as a look-up made just before
  // each veto: the size rule counts the removals allowed earlier in the
  // batch, and any change to the map (by a veto or another thread) ends the
  // batch, so that the entries not yet asked about are looked up again.
  void TidyPass(std::stop_token stop) {
    if (!options_) return;
    const Options& opts = *options_;
    std::vector<std::uint32_t> snapshot;
    std::uint64_t clears = 0;
    {
      ReaderMutexLock lock(mu_);
      clears = clears_;
      snapshot.reserve(size_);
      for (std::uint32_t s = head_; s != kNone; s = slots_[s].next) snapshot.push_back(s);
      // Last, once nothing can throw: PassEnd below takes the count back.
      ++passes_;
    }
    PassEnd end{this};
    const auto allowed = [&opts](const std::optional<V>& value) { return !opts.on_tidy || opts.on_tidy(*value); };
    const auto max_size = opts.max_size > 0 ? static_cast<std::size_t>(opts.max_size) : 0;
    Batch batch;
    // Nothing is allocated under the lock.
    batch.verdicts.reserve(kTidyBatch);
    batch.doomed.reserve(kTidyBatch);
    batch.removed.reserve(kTidyBatch);
    std::size_t next = 0;  // the first snapshot entry not asked about yet
    // Grows while batches end unchanged; a veto that changes the map each
    // time (one that removes the entry itself) keeps it at one entry, so
    // that no look-up is made in vain.
    std::size_t batch_size = 1;
    for (;;) {
      const bool more = next < snapshot.size() && !stop.stop_requested();
      if (batch.doomed.empty() && !more) return;
      const std::span<const std::uint32_t> slots =
          more ? std::span<const std::uint32_t>(snapshot).subspan(next, std::min(batch_size, snapshot.size() - next))
               : std::span<const std::uint32_t>();
      const TimePoint now = now_();
      bool cleared = false;
      if (!batch.doomed.empty()) {
        WriterMutexLock lock(mu_);
        for (const Doomed& doomed : batch.doomed) {
          if (auto entry = TakeIfStillDoomedLocked(doomed, clears, now)) batch.removed.push_back(std::move(*entry));
        }
        cleared = !LookUpLocked(slots, clears, now, batch);
      } else {
        ReaderMutexLock lock(mu_);
        cleared = !LookUpLocked(slots, clears, now, batch);
      }
      if (opts.on_tidied) {
        for (const Entry& entry : batch.removed) opts.on_tidied(entry.second);
      }
      // Destroyed here, after the lock's release.
      batch.removed.clear();
      batch.doomed.clear();
      if (cleared) return;
      std::size_t asked = 0;
      std::size_t going = 0;  // removals allowed in this batch
      for (Verdict& verdict : batch.verdicts) {
        // The first entry is always asked about, so that a pass ends
        // however busy the map is.
        if (asked > 0 && (stop.stop_requested() || changes_.load(std::memory_order_relaxed) != batch.changes)) break;
        ++asked;
        if (!verdict.present) continue;
        // A surplus entry that is vetoed is still checked for age, so the
        // veto may be asked twice about one entry in one pass.
        if (max_size > 0 && batch.size - going > max_size && allowed(verdict.value)) {
          batch.doomed.push_back(Doomed{verdict.slot, verdict.version, true});
          ++going;
        } else if (verdict.expired && allowed(verdict.value)) {
          batch.doomed.push_back(Doomed{verdict.slot, verdict.version, false});
          ++going;
        }
      }
      next += asked;
      const bool unchanged = changes_.load(std::memory_order_relaxed) == batch.changes;
      batch_size = unchanged ? std::min(2 * batch_size, kTidyBatch) : 1;
      // The copies go unlocked: one may be the last reference to its value.
      for (Verdict& verdict : batch.verdicts) verdict.value.reset();
    }
  }

  // How many entries a tidy pass looks up under one hold of the lock.
  static constexpr std::size_t kTidyBatch = 16;

  // What a tidy pass learns about one entry under the lock.
  struct Verdict {
    std::uint32_t slot = kNone;
    bool present = false;
    bool expired = false;
    std::uint64_t version = 0;
    // A copy for the veto, taken only when it may be asked.
    std::optional<V> value;
  };

  // An entry the veto allowed to go, and the rule it was asked under.
  struct Doomed {
    std::uint32_t slot = kNone;
    std::uint64_t version = 0;
    bool by_size = false;
  };

  // One batch of a tidy pass, its buffers reused from batch to batch.
  struct Batch {
    std::vector<Verdict> verdicts;
    // The number of entries and the count of changes at the look-ups.
    std::size_t size = 0;
    std::uint64_t changes = 0;
    std::vector<Doomed> doomed;
    std::vector<Entry> removed;
  };

  // Looks up the entries of the given slots into batch.verdicts. False when
  // a Clear has taken every entry of the pass's snapshot.
  bool LookUpLocked(std::span<const std::uint32_t> slots, std::uint64_t clears, TimePoint now, Batch& batch) const
      KORVEL_REQUIRES_SHARED(mu_) {
    if (clears_ != clears) return false;
    batch.size = size_;
    batch.changes = changes_.load(std::memory_order_relaxed);
    const bool over_size = OverSizeLocked();
    batch.verdicts.resize(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Verdict& verdict = batch.verdicts[i];
      const Slot& slot = slots_[slots[i]];
      verdict.slot = slots[i];
      verdict.present = slot.entry.has_value();
      if (!verdict.present) continue;
      verdict.expired = ExpiredLocked(slot, now);
      verdict.version = slot.version;
      if ((over_size || verdict.expired) && options_->on_tidy) verdict.value = slot.entry->second;
    }
    return true;
  }

  // The veto ran unlocked, so the entry may have changed since: it goes only
  // if it still holds the value the veto allowed to go and the rule that
  // asked still applies (a replacement, a read that kept it alive, or a
  // removal that left room keeps it).
  std::optional<Entry> TakeIfStillDoomedLocked(const Doomed& doomed, std::uint64_t clears, TimePoint now)
      KORVEL_REQUIRES(mu_) {
    if (clears_ != clears) return std::nullopt;
    const Slot& slot = slots_[doomed.slot];
    if (!slot.entry || slot.version != doomed.version) return std::nullopt;
    if (!(doomed.by_size && OverSizeLocked()) && !ExpiredLocked(slot, now)) return std::nullopt;
    return TakeLocked(doomed.slot);
  }

  // Counts a change of the map's entries, for tidy passes to notice.
  void NoteChangeLocked() KORVEL_REQUIRES(mu_) {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  bool OverSizeLocked() const KORVEL_REQUIRES_SHARED(mu_) {
    return options_->max_size > 0 && size_ > static_cast<std::size_t>(options_->max_size);
  }

  bool ExpiredLocked(const Slot& slot, TimePoint now) const KORVEL_REQUIRES_SHARED(mu_) {
    const auto ttl = slot.ttl == kNoOwnTTL ? options_->ttl : slot.ttl;
    return ttl != std::chrono::nanoseconds::zero() && now - slot.last_touched > ttl;
  }

  // Ends a pass, also when the veto throws: the last pass to end makes the
  // slots freed meanwhile reusable and shrinks a sparse map.
  struct PassEnd {
    FIFOMap* map;
    ~PassEnd() {
      Storage old;
      WriterMutexLock lock(map->mu_);
      if (--map->passes_ > 0) return;
      if (map->parked_head_ != kNone) {
        map->slots_[map->parked_tail_].next = map->free_head_;
        map->free_head_ = map->parked_head_;
        map->parked_head_ = map->parked_tail_ = kNone;
      }
      map->ShrinkIfSparseLocked(old);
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

  mutable SharedMutex mu_;
  std::vector<Slot> slots_ KORVEL_GUARDED_BY(mu_);
  std::vector<Cell> cells_ KORVEL_GUARDED_BY(mu_);
  // cells_ holds 2^cell_bits_ cells (none while cell_bits_ is 0).
  unsigned cell_bits_ KORVEL_GUARDED_BY(mu_) = 0;
  std::size_t size_ KORVEL_GUARDED_BY(mu_) = 0;
  std::uint32_t head_ KORVEL_GUARDED_BY(mu_) = kNone;
  std::uint32_t tail_ KORVEL_GUARDED_BY(mu_) = kNone;
  // Free slots ready for reuse, and those freed while a pass runs.
  std::uint32_t free_head_ KORVEL_GUARDED_BY(mu_) = kNone;
  std::uint32_t parked_head_ KORVEL_GUARDED_BY(mu_) = kNone;
  std::uint32_t parked_tail_ KORVEL_GUARDED_BY(mu_) = kNone;
  // Counts Clear calls (and releases of the storage).
  std::uint64_t clears_ KORVEL_GUARDED_BY(mu_) = 0;
  // Counts every change of an entry; written under the exclusive lock, read
  // without it by a tidy pass between its vetoes.
  std::atomic<std::uint64_t> changes_{0};
  // size_, written under the exclusive lock, for a Delete to see an empty
  // map without taking the lock. A Delete that reads 0 while an insertion
  // is under way simply comes first.
  std::atomic<std::size_t> size_seen_{0};
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] KeyEqual eq_;
  std::optional<Options> options_;
  std::function<TimePoint()> now_;
  // Tidy passes in progress; raised under the shared lock at the start of a
  // pass (hence atomic), read under the exclusive lock.
  std::atomic<int> passes_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> warned_{false};
  // Last member: destroyed, hence joined, before anything the task uses.
  std::jthread tidy_thread_;
};

}  // namespace korvel::util
