/*
 * Checks FIFOMap, a map that keeps entries in insertion order, bounds their number and drops
 * entries left untouched for longer than a TTL. Tests in the expiry group drive ages with a
 * hand-moved clock and call Tidy() themselves, so nothing depends on real waiting; one test lets
 * the background task tick for real. Callbacks passed in the options decide which values may go
 * and report what a pass removed, and several of them call back into the map while a pass is
 * running. A randomised test mirrors each operation in a plain vector to check order, eviction and
 * lookups together.
 */
#include "util/fifo_map.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing.h"

namespace korvel::util {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Map = FIFOMap<std::string, int>;
using TimePoint = Map::TimePoint;

// A clock that moves only when told to; copies share the time.
class FakeClock {
 public:
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(*ns_)); }
  // The counter is atomic because a map's tidy task may read the time from its own thread while a
  // test advances it.
  void Advance(std::chrono::nanoseconds d) { *ns_ += d.count(); }
  // The returned function captures the shared pointer, not the FakeClock. Options can therefore be
  // copied into a map and still follow every later Advance(), and the counter stays alive as long
  // as the function does.
  std::function<TimePoint()> Function() const {
    return [ns = ns_] { return TimePoint(std::chrono::nanoseconds(*ns)); };
  }

 private:
  // Starts at a large non-zero time, so a test can subtract durations from Now() without going
  // below the epoch.
  std::shared_ptr<std::atomic<std::int64_t>> ns_ =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(1'700'000'000s).count());
};

// Options whose tidy task exists but never ticks during a test, so passes
// run only when the test calls Tidy().
FIFOOptions<int> ManualTidy(const FakeClock& clock) {
  FIFOOptions<int> o;
  o.tidy_interval = 24h;
  o.now = clock.Function();
  return o;
}

// An update changes the value and the touch time but not the position: "a" stays first although it
// was touched 10s after "b" and "c". Order and age are thus independent, and the oldest entry by
// position need not be the one idle longest.
TEST(FIFOMapTest, UpdateKeepsPlaceAndRestartsAge) {
  FakeClock clock;
  Map m(ManualTidy(clock));
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  clock.Advance(10s);
  m.Set("a", 10);

  EXPECT_THAT(m.KeysFIFO(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(m.ValuesFIFO(), ElementsAre(10, 2, 3));
  EXPECT_EQ(m.LastTouched("a"), clock.Now());
  EXPECT_EQ(m.LastTouched("b"), clock.Now() - 10s);
  EXPECT_EQ(m.Get("a"), 10);
}

// A device without a battery-backed clock starts near 1970 and its wall
// clock jumps by decades at the first time sync (or back, after a bad
// sync). Ages come from the map's steady clock, which only counts elapsed
// time: the jump neither expires every entry nor keeps them all for ever.
TEST(FIFOMapTest, WallClockJumpNeitherExpiresNorPinsEntries) {
  // Fails at compile time if the map's clock type is changed, before any of the timing checks
  // below can run.
  static_assert(std::is_same_v<Map::Clock, std::chrono::steady_clock>);
  using std::chrono::system_clock;
  // Counted in 64-bit nanoseconds, 56 years come to about 1.8e18, well under the limit of about
  // 9.2e18, so the jump does not overflow.
  constexpr auto kYear = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::years(1));
  struct Case {
    const char* name;
    std::chrono::nanoseconds jump;
  };
  const Case cases[] = {{"forward by 56 years", 56 * kYear}, {"back by 3 years", -3 * kYear}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock steady;
    system_clock::time_point wall{};  // what the device believes the date is
    // Real elapsed time moves both clocks, while the sync further down moves only the wall clock.
    // That difference is what the test is about.
    auto elapse = [&](std::chrono::nanoseconds d) {
      steady.Advance(d);
      wall += std::chrono::duration_cast<system_clock::duration>(d);
    };
    FIFOOptions<int> o = ManualTidy(steady);
    o.ttl = 1min;
    Map m(o);
    m.Set("before-sync", 1);
    elapse(30s);
    wall += std::chrono::duration_cast<system_clock::duration>(c.jump);  // the time sync
    m.Set("after-sync", 2);
    m.Tidy();
    // At this point "before-sync" is 30s old and "after-sync" is new, both under the one-minute
    // TTL.
    EXPECT_THAT(m.KeysFIFO(), ElementsAre("before-sync", "after-sync"));

    // Brings "before-sync" to 61s and "after-sync" to 31s, so just the first expires. The next 30s
    // take the second to 61s.
    elapse(31s);
    m.Tidy();
    EXPECT_THAT(m.KeysFIFO(), ElementsAre("after-sync"));
    elapse(30s);
    m.Tidy();
    EXPECT_THAT(m.KeysFIFO(), IsEmpty());
  }

  // Without an injected clock the map reads the steady clock, never the
  // wall clock.
  Map m;
  // Brackets the insertion between two readings of the steady clock. A touch time taken from
  // another clock would be very unlikely to fall between them.
  const auto before = std::chrono::steady_clock::now();
  m.Set("a", 1);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.LastTouched("a").has_value());
  EXPECT_GE(*m.LastTouched("a"), before);
  EXPECT_LE(*m.LastTouched("a"), after);
}

// Deletion gives up the place in the order, unlike an update: "a" was first, but after Delete and
// Set it comes behind "b". The second Delete returns false because the key is already gone.
TEST(FIFOMapTest, DeletedKeyComesBackAtTheNewestEnd) {
  Map m;
  m.Set("a", 1);
  m.Set("b", 2);
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_FALSE(m.Delete("a"));
  m.Set("a", 3);
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("b", "a"));
  EXPECT_EQ(m.Len(), 2u);
}

// On an empty map lookups return an empty optional or false instead of failing. Popping takes
// entries in insertion order, and the order continues correctly for keys inserted after pops or
// after Clear().
TEST(FIFOMapTest, EmptyMapAndPopOrder) {
  Map m;
  EXPECT_FALSE(m.PopOldest().has_value());
  EXPECT_FALSE(m.Oldest().has_value());
  EXPECT_FALSE(m.Get("x").has_value());
  EXPECT_FALSE(m.Has("x"));
  EXPECT_FALSE(m.LastTouched("x").has_value());
  EXPECT_FALSE(m.ClearTTL("x"));
  EXPECT_THAT(m.KeysFIFO(), IsEmpty());

  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  EXPECT_EQ(m.Oldest(), std::make_pair(std::string("a"), 1));
  EXPECT_EQ(m.PopOldest(), std::make_pair(std::string("a"), 1));
  EXPECT_EQ(m.PopOldest(), std::make_pair(std::string("b"), 2));
  m.Set("d", 4);
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("c", "d"));

  m.Clear();
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_FALSE(m.Oldest().has_value());
  m.Set("e", 5);
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("e"));
}

// One row of the eviction table. The test numbers values from 1 in insertion order, so a vetoed
// value of 1 means the first key in inserts.
struct EvictionCase {
  const char* name;
  std::int64_t max_size;
  std::set<int> vetoed;  // values the veto keeps
  std::vector<std::string> inserts;
  std::vector<std::string> want;
};

TEST(FIFOMapTest, InsertEvictsOldestRemovableEntries) {
  const EvictionCase cases[] = {
      {"no veto drops the oldest", 2, {}, {"a", "b", "c"}, {"b", "c"}},
      {"vetoed oldest is skipped, not moved", 2, {1}, {"a", "b", "c"}, {"a", "c"}},
      {"all vetoed grows past the bound", 2, {1, 2, 3}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"unbounded", 0, {}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"negative is unbounded", -1, {}, {"a", "b", "c"}, {"a", "b", "c"}},
      {"bound of one", 1, {}, {"a", "b", "c"}, {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No TTL and no tidy interval are set and Tidy() is not called, so whatever disappears here
    // was evicted by Set itself.
    FIFOOptions<int> o;
    o.max_size = c.max_size;
    // The callback returns true to let a value go and false to keep it, hence the negation.
    o.on_tidy = [&c](const int& v) { return !c.vetoed.contains(v); };
    Map m(o);
    int value = 0;
    // With a bound of 2 and value 1 vetoed, inserting "c" makes three entries: "a" is refused, "b"
    // goes, and "a" and "c" remain with "a" still in front. If every value is refused, the
    // insertion still succeeds and the map exceeds its bound.
    for (const auto& k : c.inserts) m.Set(k, ++value);
    EXPECT_THAT(m.KeysFIFO(), ElementsAreArray(c.want));
  }
}

// Vetoes can leave a map far over its bound, and one insertion then has to remove more than one
// entry. Here five entries sit under a bound of 3; adding "f" makes six, and "a", "b" and "c" go
// at once, leaving three.
TEST(FIFOMapTest, EvictionAfterVetoesLiftShrinksToBelowTheBound) {
  bool veto = true;
  FIFOOptions<int> o;
  o.max_size = 3;
  o.on_tidy = [&veto](const int&) { return !veto; };
  Map m(o);
  for (int i = 0; i < 5; ++i) m.Set(std::string(1, static_cast<char>('a' + i)), i);
  EXPECT_EQ(m.Len(), 5u);

  veto = false;
  m.Set("f", 5);
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("d", "e", "f"));
}

// Only inserting a new key triggers eviction. The map holds three entries under a bound of 2 and
// the veto is already lifted, yet updating "a" removes nothing.
TEST(FIFOMapTest, UpdateNeverEvicts) {
  bool veto = true;
  FIFOOptions<int> o;
  o.max_size = 2;
  o.on_tidy = [&veto](const int&) { return !veto; };
  Map m(o);
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  veto = false;
  m.Set("a", 4);
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(m.ValuesFIFO(), ElementsAre(4, 2, 3));
}

// Supplies options with a one-minute TTL, a hand-moved clock and a veto that is scripted through
// the members. The callback refers to the fixture, so it reads vetoed_ at the time of each call
// and a test can change the answer between two passes.
class FIFOMapTTLTest : public ::testing::Test {
 protected:
  FIFOOptions<int> Options() {
    auto o = ManualTidy(clock_);
    o.ttl = 1min;
    o.on_tidy = [this](const int& v) {
      asked_.push_back(v);
      return !vetoed_.contains(v);
    };
    return o;
  }

  FakeClock clock_;
  // Values the veto was asked about, in order. Insertions over the bound ask too, so tests that
  // check one pass clear this first.
  std::vector<int> asked_;
  std::set<int> vetoed_;
};

// The limit itself still counts as alive. After the update at 1ns and a further minute, "exact" is
// exactly 60s old and stays, while "older" is 60s and 1ns old and goes. The veto is asked only
// about the entry that has expired, not about every entry.
TEST_F(FIFOMapTTLTest, ExpiresOnlyWhenStrictlyOlderThanTheTTL) {
  Map m(Options());
  m.Set("exact", 1);
  m.Set("older", 2);
  clock_.Advance(1ns);
  m.Set("exact", 1);  // an update is a touch
  clock_.Advance(1min);

  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("exact"));
  EXPECT_THAT(asked_, ElementsAre(2));
}

// Reading with Get restarts an entry's age; Has, LastTouched, Oldest and the two listings do not.
// At the pass "read" has been idle for 40s and "peeked" for 80s, so only the first is within the
// minute.
TEST_F(FIFOMapTTLTest, OnlyGetKeepsAnEntryAlive) {
  Map m(Options());
  m.Set("read", 1);
  m.Set("peeked", 2);
  clock_.Advance(40s);
  EXPECT_EQ(m.Get("read"), 1);
  EXPECT_TRUE(m.Has("peeked"));
  EXPECT_TRUE(m.LastTouched("peeked").has_value());
  EXPECT_TRUE(m.Oldest().has_value());
  EXPECT_EQ(m.KeysFIFO().size(), 2u);
  EXPECT_EQ(m.ValuesFIFO().size(), 2u);
  clock_.Advance(40s);

  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("read"));
}

// A veto postpones removal but does not count as a touch. The second pass runs without moving the
// clock and still removes "kept", which shows that its age was not restarted.
TEST_F(FIFOMapTTLTest, VetoKeepsAnExpiredEntry) {
  vetoed_ = {1};
  Map m(Options());
  m.Set("kept", 1);
  m.Set("gone", 2);
  clock_.Advance(2min);
  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("kept"));

  vetoed_.clear();
  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), IsEmpty());
}

// on_tidied runs after the entry has left the map, and only for removals made by a tidy pass.
// Evicting "a" on insertion reports nothing; the later pass reports 3 and 4, and keeps 2 because
// of the veto.
TEST_F(FIFOMapTTLTest, ATidyPassTellsOfEachEntryItRemovedOnceItIsGone) {
  vetoed_ = {2};
  auto o = Options();
  o.max_size = 3;
  // The callbacks must be in the options before the map can be built, so they reach it through a
  // pointer that is filled in right after construction.
  Map* map = nullptr;
  std::vector<std::pair<int, bool>> told;  // the value, and whether the map still held it
  // Reads the map from inside the callback, which works only if the map does not hold its lock
  // while calling out.
  o.on_tidied = [&](const int& v) {
    const auto values = map->ValuesFIFO();
    told.emplace_back(v, std::find(values.begin(), values.end(), v) != values.end());
  };
  Map m(std::move(o));
  map = &m;
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  m.Set("d", 4);
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("b", "c", "d")) << "an insertion made room";
  EXPECT_THAT(told, IsEmpty()) << "the insertion's caller knows what it evicted";
  clock_.Advance(2min);
  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("b"));
  EXPECT_THAT(told, ElementsAre(std::pair{3, false}, std::pair{4, false}));
}

// An own TTL of zero means no expiry, even when the map has a TTL. ClearTTL drops the own TTL and
// restarts the age, so an entry that has been idle for a day gets a full minute under the map's
// TTL instead of going at the next pass.
TEST_F(FIFOMapTTLTest, OwnTTLOfZeroNeverExpiresUntilCleared) {
  Map m(Options());
  m.SetWithTTL("pinned", 1, 0s);
  m.Set("plain", 2);
  clock_.Advance(24h);
  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("pinned"));

  EXPECT_TRUE(m.ClearTTL("pinned"));
  EXPECT_EQ(m.LastTouched("pinned"), clock_.Now());
  clock_.Advance(1min);
  m.Tidy();
  EXPECT_TRUE(m.Has("pinned")) << "the map's TTL counts from ClearTTL";
  clock_.Advance(1ns);
  m.Tidy();
  EXPECT_FALSE(m.Has("pinned"));
}

// An entry's own TTL replaces the map's in both directions, shorter or longer. The sign is
// ignored, so -10s acts as 10s. The minimum duration has no positive counterpart in 64 bits, so
// negating it would overflow; it has to act as a very long TTL, and the entry survives a year.
TEST_F(FIFOMapTTLTest, OwnTTLOverridesTheMapTTL) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds own;
    std::chrono::nanoseconds idle;
    bool kept;
  };
  const Case cases[] = {
      {"shorter, at the limit", 10s, 10s, true},
      {"shorter, past the limit", 10s, 10s + 1ns, false},
      {"negative counts as positive", -10s, 10s + 1ns, false},
      {"negative, at the limit", -10s, 10s, true},
      {"longer than the map's", 1h, 2min, true},
      {"most negative is the longest", std::chrono::nanoseconds::min(), 24h * 365, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new map, because the clock runs on from row to row and only the idle time
    // since this insertion should matter.
    Map m(Options());
    m.SetWithTTL("k", 1, c.own);
    clock_.Advance(c.idle);
    m.Tidy();
    EXPECT_EQ(m.Has("k"), c.kept);
  }
}

// Set changes the value but leaves the own TTL alone. The entry goes after 10s and 1ns, far below
// the map's minute, so the own TTL must still have applied. In the second half zero replaces 10s,
// and the entry outlives both limits.
TEST_F(FIFOMapTTLTest, SetKeepsTheOwnTTLAndSetWithTTLReplacesIt) {
  Map m(Options());
  m.SetWithTTL("k", 1, 10s);
  m.Set("k", 2);
  clock_.Advance(10s + 1ns);
  m.Tidy();
  EXPECT_FALSE(m.Has("k")) << "Set must keep the 10s TTL";

  m.SetWithTTL("k", 1, 10s);
  m.SetWithTTL("k", 2, 0s);
  clock_.Advance(1h);
  m.Tidy();
  EXPECT_TRUE(m.Has("k"));
}

// The size rule stops as soon as the bound holds. Of four entries under a bound of 2, value 1 is
// refused, 2 and 3 go, and 4 is not asked about because two entries remain.
TEST_F(FIFOMapTTLTest, TidyRemovesSurplusOldestFirstDownToTheBound) {
  auto o = Options();
  o.max_size = 2;
  vetoed_ = {1, 2, 3, 4};
  Map m(o);
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  m.Set("d", 4);
  ASSERT_EQ(m.Len(), 4u);

  asked_.clear();
  vetoed_ = {1};
  m.Tidy();
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("a", "d"));
  EXPECT_THAT(asked_, ElementsAre(1, 2, 3)) << "nothing is old: only the size rule asks";
}

// Both rules are applied to one entry before the pass moves on. Value 1 is asked about for size,
// refused, then asked about again because it is two minutes old; after that 2 is asked about for
// size alone, since the Get has just restarted its age. That gives the order 1, 1, 2.
TEST_F(FIFOMapTTLTest, EntryVetoedForSizeIsAskedAgainForAge) {
  auto o = Options();
  o.max_size = 1;
  vetoed_ = {1, 2};
  Map m(o);
  m.Set("a", 1);
  m.Set("b", 2);
  clock_.Advance(2min);
  ASSERT_EQ(m.Get("b"), 2);

  asked_.clear();
  vetoed_ = {1};
  m.Tidy();
  EXPECT_THAT(asked_, ElementsAre(1, 1, 2));
  EXPECT_THAT(m.KeysFIFO(), ElementsAre("a"));
}

// A callback may change the map in the middle of a pass, and the pass must not ask about entries
// that are gone. A key that was deleted and inserted again counts as a new entry: its age starts
// at zero, so "b" with value 20 is neither asked about nor removed.
TEST_F(FIFOMapTTLTest, EntriesRemovedDuringAPassAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(Map&)> during_first_veto;
    std::vector<int> want_asked;
    std::vector<std::string> want_keys;
  };
  const Case cases[] = {
      {"deleted", [](Map& m) { m.Delete("b"); }, {1, 3}, {}},
      {"popped, deleted and re-inserted",
       [](Map& m) {
         (void)m.PopOldest();
         m.Delete("b");
         m.Set("b", 20);
       },
       {1, 3},
       {"b"}},
      {"cleared", [](Map& m) { m.Clear(); }, {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map* map = nullptr;
    std::vector<int> asked;
    auto o = Options();
    o.on_tidy = [&](const int& v) {
      asked.push_back(v);
      // Acts on the first question only; repeating the change at later questions would disturb the
      // entries it is meant to leave alone.
      if (asked.size() == 1) c.during_first_veto(*map);
      return true;
    };
    Map m(o);
    map = &m;
    m.Set("a", 1);
    m.Set("b", 2);
    m.Set("c", 3);
    clock_.Advance(2min);
    m.Tidy();
    EXPECT_EQ(asked, c.want_asked);
    EXPECT_THAT(m.KeysFIFO(), ElementsAreArray(c.want_keys));
  }
}

// The veto runs unlocked, so the entry it was asked about may change before
// the pass removes it: a replaced value, a read that kept the entry alive or
// a removal that left room must keep it.
TEST_F(FIFOMapTTLTest, EntryChangedWhileItsVetoRunsIsKept) {
  struct Case {
    const char* name;
    std::int64_t max_size;
    std::function<void(Map&)> during_veto_of_a;
    std::vector<std::string> want_keys;
    std::optional<int> want_a;
  };
  const Case cases[] = {
      {"replaced", 0, [](Map& m) { m.Set("a", 10); }, {"a", "b"}, 10},
      {"replaced with its own TTL", 0, [](Map& m) { m.SetWithTTL("a", 10, 1min); }, {"a", "b"}, 10},
      {"replaced by an equal value", 0, [](Map& m) { m.Set("a", 1); }, {"a", "b"}, 1},
      {"read, so no longer idle", 0, [](Map& m) { (void)m.Get("a"); }, {"a", "b"}, 1},
      {"left alone", 0, [](Map&) {}, {"b"}, std::nullopt},
      {"room made by removing another", 1, [](Map& m) { m.Delete("b"); }, {"a"}, 1},
      {"still over size", 1, [](Map&) {}, {"b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map* map = nullptr;
    bool armed = false;  // until the pass, the veto keeps everything
    bool acted = false;
    auto o = Options();
    o.max_size = c.max_size;
    o.on_tidy = [&](const int& v) {
      if (!armed) return false;
      // The change is made once, even if the pass comes back to "a" with the same value.
      if (v == 1 && !acted) {
        acted = true;
        c.during_veto_of_a(*map);
      }
      return v == 1;  // only the first value of a may go
    };
    Map m(o);
    map = &m;
    m.Set("a", 1);
    m.Set("b", 2);
    // Over the bound: a goes for size alone; unbounded: a has expired.
    clock_.Advance(c.max_size > 0 ? 30s : 2min);
    (void)m.Get("b");
    // Until here the veto refused everything; otherwise, with a bound of 1, inserting "b" would
    // have evicted "a" before the pass began.
    armed = true;
    m.Tidy();
    EXPECT_TRUE(acted);
    EXPECT_THAT(m.KeysFIFO(), ElementsAreArray(c.want_keys));
    EXPECT_EQ(m.Get("a"), c.want_a);
  }
}

// A pass over many entries sees, for each entry it asks about, the map as
// it is at that moment: changes made by earlier vetoes count, wherever they
// fall in the pass.
TEST_F(FIFOMapTTLTest, ALongPassAsksAboutEachEntryAsItIsThen) {
  // With this many entries the changes made at value 5 reach close neighbours as well as entries
  // far behind, such as 150 and 299.
  constexpr int kEntries = 300;
  const auto key = [](int v) { return "k" + std::to_string(v); };
  struct Case {
    const char* name;
    std::int64_t max_size;
    bool expire;
    std::function<void(Map&, int asked)> during_veto;
    // Values missing from the questions: deleted ones, and ones whose age was restarted by a read
    // or a replacement before the pass reached them. Used only when entries expire.
    std::vector<int> want_not_asked;
    std::vector<int> want_kept;
  };
  const Case cases[] = {
      {"removed, read and replaced by earlier vetoes",
       0,
       true,
       [&](Map& m, int v) {
         if (v != 5) return;
         m.Delete(key(6));
         m.Delete(key(150));
         (void)m.Get(key(8));
         m.Set(key(9), 900);
         m.Set(key(299), 2990);
       },
       {6, 8, 9, 150, 299},
       {7, 8, 9, 299}},
      {"surplus counted down across the pass", 250, false, [](Map&, int) {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map* map = nullptr;
    std::vector<int> asked;
    auto o = Options();
    o.max_size = c.max_size;
    // Refusing everything while the map is filled lets all 300 entries in, even under the bound of
    // 250. The surplus of 50 is then left for the pass.
    bool armed = false;
    o.on_tidy = [&](const int& v) {
      if (!armed) return false;
      asked.push_back(v);
      c.during_veto(*map, v);
      return v != 7;
    };
    Map m(o);
    map = &m;
    for (int v = 1; v <= kEntries; ++v) m.Set(key(v), v);
    armed = true;
    clock_.Advance(c.expire ? 2min : 30s);
    m.Tidy();
    std::vector<int> want_asked;
    std::vector<std::string> want_keys;
    if (c.expire) {
      for (int v = 1; v <= kEntries; ++v) {
        if (std::find(c.want_not_asked.begin(), c.want_not_asked.end(), v) == c.want_not_asked.end()) {
          want_asked.push_back(v);
        }
      }
      for (int v : c.want_kept) want_keys.push_back(key(v));
    } else {
      // The oldest removable entries go until the bound holds: 7 is kept,
      // so 51 are asked about and the last asked is 51.
      for (int v = 1; v <= 51; ++v) want_asked.push_back(v);
      want_keys.push_back(key(7));
      for (int v = 52; v <= kEntries; ++v) want_keys.push_back(key(v));
    }
    EXPECT_EQ(asked, want_asked);
    EXPECT_THAT(m.KeysFIFO(), ElementsAreArray(want_keys));
  }
}

// A veto that removes the entry itself and keeps the map from removing it
// again (each removal is a change that ends the batch).
TEST_F(FIFOMapTTLTest, AVetoThatRemovesEachEntryItselfIsAskedOnceAboutEach) {
  constexpr int kEntries = 100;
  Map* map = nullptr;
  std::vector<int> asked;
  auto o = Options();
  o.on_tidy = [&](const int& v) {
    asked.push_back(v);
    // A true result shows that the entry was still in the map when the veto was asked about it.
    EXPECT_TRUE(map->Delete("k" + std::to_string(v)));
    return false;
  };
  Map m(o);
  map = &m;
  std::vector<int> want;
  for (int v = 1; v <= kEntries; ++v) {
    m.Set("k" + std::to_string(v), v);
    want.push_back(v);
  }
  clock_.Advance(2min);
  m.Tidy();
  EXPECT_EQ(asked, want);
  EXPECT_EQ(m.Len(), 0u);
}

// Deleting must work in each state a map can be emptied into: never filled, after Delete, after
// Clear and after PopOldest. Each time a new key can be inserted and removed again.
TEST_F(FIFOMapTTLTest, DeleteOnAnEmptyMapAndAfterItEmptied) {
  Map m(Options());
  EXPECT_FALSE(m.Delete("a"));
  m.Set("a", 1);
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_FALSE(m.Delete("a"));
  m.Set("b", 2);
  m.Clear();
  EXPECT_FALSE(m.Delete("b"));
  m.Set("b", 3);
  EXPECT_EQ(m.PopOldest(), std::make_pair(std::string("b"), 3));
  m.Set("c", 4);
  EXPECT_TRUE(m.Delete("c"));
  EXPECT_EQ(m.Len(), 0u);
}

// Without a TTL or tidy interval in the options, even a direct Tidy() call leaves an entry whose
// own TTL is 1ns.
TEST(FIFOMapTest, TidyWithoutOptionsDoesNothing) {
  Map m;
  m.SetWithTTL("k", 1, 1ns);
  m.Tidy();
  EXPECT_TRUE(m.Has("k"));
}

TEST(FIFOMapTest, TidyTaskFirstRunsOneIntervalAfterConstruction) {
  using std::chrono::steady_clock;
  FakeClock clock;
  // Declared before the map and so destroyed after it, which keeps the promise and the flag valid
  // for as long as the tidy task can call the veto.
  std::promise<steady_clock::time_point> first_ask;
  std::atomic<bool> asked{false};
  FIFOOptions<int> o;
  o.ttl = 1s;
  o.tidy_interval = 50ms;
  o.now = clock.Function();
  o.on_tidy = [&](const int&) {
    // A promise accepts one value and throws on a second, so only the first call sets it.
    if (!asked.exchange(true)) first_ask.set_value(steady_clock::now());
    return true;
  };
  // Taken before the constructor runs, so the measured time includes the whole first interval. The
  // interval runs in real time, while the entry's age comes from the fake clock, which is moved
  // ahead by an hour.
  const auto started = steady_clock::now();
  Map m(o);
  m.Set("k", 1);
  clock.Advance(1h);

  auto future = first_ask.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_GE(future.get() - started, 50ms);
  m.Close();  // joins the task, so the removal that followed the veto is done
  EXPECT_FALSE(m.Has("k"));
}

TEST(FIFOMapTest, CloseIsIdempotentAndTheMapStaysUsable) {
  // Covers a long interval, the minimum duration, which cannot be negated without overflow, and
  // zero.
  const std::chrono::nanoseconds intervals[] = {24h, std::chrono::nanoseconds::min(), 0ns};
  for (auto interval : intervals) {
    SCOPED_TRACE(interval.count());
    FIFOOptions<int> o;
    o.tidy_interval = interval;
    Map m(o);
    m.Set("a", 1);
    m.Close();  // must not wait for a tick
    m.Close();
    m.Set("b", 2);
    EXPECT_EQ(m.Get("a"), 1);
    EXPECT_THAT(m.KeysFIFO(), ElementsAre("a", "b"));
  }
}

// Compared in full with the logged message, so changing the wording in the map requires the same
// change here.
constexpr const char* kNoTidyWarning = "TTL configured without TidyInterval; automatic expiration is disabled";

std::size_t CountWarnings(const logging::testing::CaptureDefault& capture) {
  std::size_t n = 0;
  for (const auto& r : capture.handler->Records()) {
    if (r.level == logging::Level::kWarn && r.message == kNoTidyWarning) ++n;
  }
  return n;
}

// Each map warns at most once. A TTL in the options uses up the warning at construction, so later
// own TTLs add none; otherwise the first own TTL other than zero triggers it. A tidy interval
// prevents it altogether.
TEST(FIFOMapTest, WarnsOncePerMapWhenEntriesCannotExpire) {
  struct Case {
    const char* name;
    std::function<void()> use;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"TTL without tidy interval warns at construction, once",
       [] {
         FIFOOptions<int> o;
         o.ttl = 1min;
         Map m(o);
         m.SetWithTTL("a", 1, 1s);
         m.SetWithTTL("b", 1, 1s);
       },
       1},
      {"negative TTL counts too",
       [] {
         FIFOOptions<int> o;
         o.ttl = -1min;
         Map m(o);
       },
       1},
      {"map without options warns on the first positive own TTL",
       [] {
         Map m;
         m.SetWithTTL("zero", 1, 0s);
         m.SetWithTTL("a", 1, 1s);
         m.SetWithTTL("b", 1, -1s);
       },
       1},
      {"each map warns for itself",
       [] {
         Map m1;
         Map m2;
         m1.SetWithTTL("a", 1, 1s);
         m2.SetWithTTL("a", 1, 1s);
       },
       2},
      {"a tidy task means no warning",
       [] {
         FIFOOptions<int> o;
         o.ttl = 1min;
         o.tidy_interval = 24h;
         Map m(o);
         m.SetWithTTL("a", 1, 1s);
       },
       0},
      {"no TTL, no warning",
       [] {
         FIFOOptions<int> o;
         o.max_size = 3;
         Map m(o);
         m.Set("a", 1);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row starts the count at zero. It must exist before the row builds its
    // map, since the constructor may already warn.
    logging::testing::CaptureDefault capture;
    c.use();
    EXPECT_EQ(CountWarnings(capture), c.warnings);
  }
}

// The listing copies the pointers and not what they point to, so a write through the returned
// vector is visible through Get.
TEST(FIFOMapTest, ValuesAreSharedWhenTheValueTypeIsAPointer) {
  FIFOMap<std::string, std::shared_ptr<int>> m;
  m.Set("a", std::make_shared<int>(1));
  auto values = m.ValuesFIFO();
  *values[0] = 7;
  EXPECT_EQ(**m.Get("a"), 7);
}

// Hashes that crowd keys together, so that probe runs grow long and
// removals have to close gaps inside them.
struct ConstantHash {
  std::size_t operator()(const std::string&) const { return 42; }
};
struct FirstCharHash {
  // The cast keeps characters above 127 from turning negative and being widened to huge values.
  std::size_t operator()(const std::string& k) const { return k.empty() ? 0 : static_cast<unsigned char>(k[0]); }
};

// Drives a bounded map with a veto through random inserts, updates, reads,
// removals, tidy passes and clears, in phases that fill it and drain it,
// and compares it after every step with a plain ordered list.
template <typename Hash>
void MatchesAnOrderedList(std::int64_t max_size) {
  // Refuses multiples of 7, so refused entries gather in the bounded map and eviction has to step
  // over them.
  const auto allowed = [](int v) { return v % 7 != 0; };
  FIFOOptions<int> o;
  o.max_size = max_size;
  o.tidy_interval = 24h;
  o.on_tidy = [&allowed](const int& v) { return allowed(v); };
  FIFOMap<std::string, int, Hash> m(o);
  // The reference model, oldest entry first, searched linearly so that it shares no logic with the
  // map.
  std::vector<std::pair<std::string, int>> want;
  const auto find = [&want](const std::string& k) {
    return std::find_if(want.begin(), want.end(), [&k](const auto& e) { return e.first == k; });
  };
  // Removes allowed entries, oldest first, while more than max_size remain;
  // `last` entries at the end are not candidates.
  const auto shrink = [&](std::size_t last) {
    if (max_size <= 0) return;
    // After an erase the next entry slides into position i, so i advances only past refused
    // entries. With a bound of 2, values 6, 7, 8, 9 and last = 1: 6 goes, 7 is passed over, 8
    // goes, and 7 and 9 remain.
    for (std::size_t i = 0; i + last < want.size() && want.size() > static_cast<std::size_t>(max_size);) {
      if (allowed(want[i].second)) {
        want.erase(want.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  };

  // Cumulative shares per thousand of inserts, deletes, pops, reads and
  // tidy passes; the rest are clears, kept rare so that the map grows large
  // and then drains far enough to be rebuilt smaller.
  static constexpr int kFill[] = {600, 700, 750, 950, 999};
  static constexpr int kDrain[] = {100, 550, 800, 950, 999};
  // A fixed seed makes each run take the same steps, so a reported step number can be reproduced.
  std::mt19937 random(7);
  int value = 0;
  for (int step = 0; step < 6000; ++step) {
    // Phases last 500 steps: 0 to 499 fill, 500 to 999 drain, and so on through twelve phases.
    const bool filling = (step / 500) % 2 == 0;
    const std::string key = "key-" + std::to_string(random() % 300);
    const int* share = filling ? kFill : kDrain;
    const auto roll = static_cast<int>(random() % 1000);
    if (roll < share[0]) {
      m.Set(key, ++value);
      if (auto it = find(key); it != want.end()) {
        it->second = value;
      } else {
        want.emplace_back(key, value);
        // The entry just inserted is not a candidate for its own eviction. An update, in the
        // branch above, does not shrink at all.
        shrink(1);
      }
    } else if (roll < share[1]) {
      const bool removed = m.Delete(key);
      auto it = find(key);
      ASSERT_EQ(removed, it != want.end()) << key;
      if (removed) want.erase(it);
    } else if (roll < share[2]) {
      auto popped = m.PopOldest();
      ASSERT_EQ(popped.has_value(), !want.empty());
      if (popped) {
        ASSERT_EQ(*popped, want.front());
        want.erase(want.begin());
      }
    } else if (roll < share[3]) {
      auto it = find(key);
      ASSERT_EQ(m.Get(key), it == want.end() ? std::nullopt : std::optional<int>(it->second)) << key;
    } else if (roll < share[4]) {
      m.Tidy();
      // In a tidy pass the newest entry may go too. No TTL is set, so size is the only rule the
      // model needs here.
      shrink(0);
    } else {
      m.Clear();
      want.clear();
    }
    // The length is compared at each step, and the full order and values once at the end. A failed
    // ASSERT leaves only this function, not the calling test.
    ASSERT_EQ(m.Len(), want.size()) << "step " << step;
  }
  std::vector<std::string> keys;
  std::vector<int> values;
  for (const auto& [k, v] : want) {
    keys.push_back(k);
    values.push_back(v);
  }
  EXPECT_EQ(m.KeysFIFO(), keys);
  EXPECT_EQ(m.ValuesFIFO(), values);
  // The listings follow the order, whereas Has goes through the hash lookup, so this checks that
  // both still agree.
  for (const auto& k : keys) EXPECT_TRUE(m.Has(k)) << k;
}

TEST(FIFOMapTest, MatchesAnOrderedListUnderRandomUse) {
  struct Case {
    const char* name;
    // The hash is a template argument fixed at compile time, so the table holds a pointer to each
    // instantiation.
    void (*run)(std::int64_t);
    std::int64_t max_size;
  };
  const Case cases[] = {
      {"standard hash, unbounded", &MatchesAnOrderedList<std::hash<std::string>>, 0},
      {"standard hash, bounded", &MatchesAnOrderedList<std::hash<std::string>>, 40},
      {"one hash for every key", &MatchesAnOrderedList<ConstantHash>, 0},
      {"one hash for every key, bounded", &MatchesAnOrderedList<ConstantHash>, 40},
      {"few distinct hashes", &MatchesAnOrderedList<FirstCharHash>, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(c.max_size);
  }
}

// A removed value is released at once, not kept alive by the map.
TEST(FIFOMapTest, RemovedValuesAreReleased) {
  struct Case {
    const char* name;
    std::function<void(FIFOMap<std::string, std::shared_ptr<int>>&, FakeClock&)> remove;
  };
  const Case cases[] = {
      {"Delete", [](auto& m, auto&) { m.Delete("a"); }},
      {"PopOldest", [](auto& m, auto&) { (void)m.PopOldest(); }},
      {"Clear", [](auto& m, auto&) { m.Clear(); }},
      {"eviction", [](auto& m, auto&) { m.Set("c", nullptr); }},
      {"tidy pass",
       [](auto& m, auto& clock) {
         clock.Advance(2min);
         m.Tidy();
       }},
  };
  for (const auto& c : cases) {
    // Every way of removing "a" must drop the map's copy of the pointer. For eviction, "c" is the
    // third entry under a bound of 2; for the tidy pass, two minutes exceed the one-minute TTL.
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FIFOOptions<std::shared_ptr<int>> o;
    o.max_size = 2;
    o.ttl = 1min;
    o.tidy_interval = 24h;
    o.now = clock.Function();
    FIFOMap<std::string, std::shared_ptr<int>> m(o);
    auto value = std::make_shared<int>(1);
    m.Set("a", value);
    m.Set("b", nullptr);
    // One reference here and one in the map. Falling back to 1 after the removal shows that the
    // map kept no copy in a vacated slot.
    ASSERT_EQ(value.use_count(), 2);
    c.remove(m, clock);
    EXPECT_FALSE(m.Has("a"));
    EXPECT_EQ(value.use_count(), 1);
  }
}

}  // namespace
}  // namespace korvel::util
