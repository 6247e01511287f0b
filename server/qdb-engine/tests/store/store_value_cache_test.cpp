/*
 * Checks the store's value cache from its shards up: how capacity is split into budgets, which
 * records are refused, when a location counts as stale, and which entry the clock evicts. Most
 * tests take one shard out of a cache and drive it directly on one thread, so that bytes used and
 * slot numbers can be compared exactly. The randomized tests repeat their operations on a simple
 * model and compare the two after each step; the traced seed replays a run. The last test goes
 * through the cache itself, with four readers and a writer.
 */
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "store/value_cache.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

ValueCacheKey key(std::uint64_t owner) { return {owner, 1}; }
RecordLoc loc(std::uint32_t len, std::uint64_t offset = 100) { return {1, offset, len}; }
Value v(std::int64_t i) { return Value::integer(i); }

// Moves shard 0 out of a temporary cache, so a test can call it without going through with_shard.
// Below 1048576 there is one shard and it has the whole budget; at 1 << 20 the cache has sixteen,
// and this returns one with 65536.
CacheShard shard_with_budget(std::uint64_t budget) {
  ValueCache c(budget);
  CacheShard s;
  c.with_shard(0, [&](CacheShard& sh) { s = std::move(sh); });
  return s;
}

TEST(ValueCacheTest, ShardsAndBudgets) {
  struct Case {
    std::uint64_t capacity;
    std::size_t shards;
    std::uint64_t budget;
  };
  // The split starts at exactly 1048576 bytes: one byte less stays in one shard, while 1048576 /
  // 16 gives 65536 a shard and 16777216 / 16 gives 1048576.
  const Case cases[] = {{0, 1, 0}, {1048575, 1, 1048575}, {1048576, 16, 65536}, {16777216, 16, 1048576}};
  for (const auto& c : cases) {
    ValueCache cache(c.capacity);
    EXPECT_EQ(cache.shard_count(), c.shards) << c.capacity;
    for (std::size_t i = 0; i < cache.shard_count(); ++i) {
      cache.with_shard(i, [&](CacheShard& s) { EXPECT_EQ(s.budget(), c.budget) << c.capacity; });
    }
  }
}

TEST(ValueCacheTest, KeyHashIsTheFixedOne) {
  // h starts at 0xb1f77dd0ff6a99b4; twelve bytes, each folded in with a
  // rotation by 26 before every byte but the first.
  std::uint64_t h = 0xb1f77dd0ff6a99b4ull;
  // The owner 9 as eight bytes, lowest first, then 3 as four bytes, lowest first.
  const std::uint8_t bytes[12] = {9, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  for (int i = 0; i < 12; ++i) {
    if (i != 0) h = (h << 26) | (h >> 38);
    h = (h ^ bytes[i]) * 0x9e3779b97f4a7c15ull;
  }
  EXPECT_EQ(cache_key_hash(ValueCacheKey{9, 3}), h ^ (h >> 29));
  EXPECT_NE(cache_key_hash(ValueCacheKey{9, 3}), cache_key_hash(ValueCacheKey{3, 9}));
}

TEST(ValueCacheTest, ZeroBudgetCachesNothing) {
  CacheShard s = shard_with_budget(0);
  s.insert(key(1), loc(1), v(1));
  EXPECT_EQ(s.entries(), 0u);
}

TEST(ValueCacheTest, OversizedAndUnpackableRecordsAreNeverCached) {
  CacheShard s = shard_with_budget(100);
  s.insert(key(1), loc(50), v(1));
  s.insert(key(1), loc(101), v(2));  // longer than the budget: the old entry goes too
  EXPECT_EQ(s.entries(), 0u);
  s.insert(key(2), RecordLoc{std::uint64_t{1} << 32, 0, 4}, v(3));
  EXPECT_EQ(s.entries(), 0u);
  ValueCache c(1000);
  // Here the key is what cannot be packed: a node id with bit 63 set. A capacity of 1000 means one
  // shard, so looking into shard 0 covers the whole cache.
  c.insert(PropertyKey{ElementRef{ElementRef::Kind::Node, std::uint64_t{1} << 63}, PropKeyId(1)}, loc(4), v(4));
  c.with_shard(0, [](CacheShard& sh) { EXPECT_EQ(sh.entries(), 0u); });
}

TEST(ValueCacheTest, StaleLocationMisses) {
  CacheShard s = shard_with_budget(100);
  s.insert(key(1), loc(10), v(1));
  EXPECT_EQ(s.lookup(key(1), loc(10)), v(1));
  // The length agrees but the offset does not, so the entry describes another record. The miss
  // also removes the entry and gives back its 10 bytes.
  EXPECT_FALSE(s.lookup(key(1), loc(10, 200)));
  EXPECT_FALSE(s.contains(key(1)));
  EXPECT_EQ(s.used(), 0u);
}

TEST(ValueCacheTest, ReinsertEvictsOthersButNeverItself) {
  CacheShard s = shard_with_budget(100);
  s.insert(key(1), loc(40), v(1));
  s.insert(key(2), loc(40), v(2));
  // Key 1 regrows from 40 to 90 bytes, which makes 130 with key 2. Key 2 has to go, and the entry
  // being written is passed over, leaving 90.
  s.insert(key(1), loc(90), v(3));
  EXPECT_TRUE(s.contains(key(1)));
  EXPECT_FALSE(s.contains(key(2)));
  EXPECT_EQ(s.used(), 90u);
  // Alone in the shard, a record of the whole budget is kept.
  s.insert(key(1), loc(100), v(4));
  EXPECT_EQ(s.lookup(key(1), loc(100)), v(4));
}

// A budget of 30 holds three entries of 10, and a new entry starts out referenced. A sweep clears
// that flag the first time it passes and evicts on finding it clear.
TEST(ValueCacheTest, ClockGivesReferencedEntriesASecondChance) {
  CacheShard s = shard_with_budget(30);
  s.insert(key(1), loc(10), v(1));
  s.insert(key(2), loc(10), v(2));
  s.insert(key(3), loc(10), v(3));
  // The first sweep clears every flag; key 1 goes first (its slot comes first).
  s.insert(key(4), loc(10), v(4));
  EXPECT_FALSE(s.contains(key(1)));
  // Key 3 is hit; key 2 was not, so it goes next.
  EXPECT_TRUE(s.lookup(key(3), loc(10)));
  // The hand stopped just past slot 0, where key 4 now sits, so it looks at key 2 in slot 1 first
  // and finds its flag still clear.
  s.insert(key(5), loc(10), v(5));
  EXPECT_FALSE(s.contains(key(2)));
  EXPECT_TRUE(s.contains(key(3)));
  EXPECT_EQ(s.used(), 30u);
}

// Free slots are reused last freed first, so without the reset of an emptied ring key 3 would land
// in slot 1, the one key 2 gave up.
TEST(ValueCacheTest, EmptiedShardStartsAtSlotZero) {
  CacheShard s = shard_with_budget(100);
  s.insert(key(1), loc(10), v(1));
  s.insert(key(2), loc(10), v(2));
  s.remove(key(1));
  s.remove(key(2));
  EXPECT_EQ(s.ring_size(), 0u);
  s.insert(key(3), loc(10), v(3));
  EXPECT_EQ(s.slot_of(key(3)), 0u);
}

TEST(ValueCacheTest, RelocationKeepsOnlyWholeMoves) {
  CacheShard s = shard_with_budget(100);
  s.insert(key(1), loc(10), v(1));
  s.relocate_entry(key(1), loc(10), RecordLoc{2, 500, 10});
  EXPECT_EQ(s.lookup(key(1), RecordLoc{2, 500, 10}), v(1));
  // A length that changes from 10 to 11 means the bytes were not simply moved, so the entry is
  // dropped instead of carried over.
  s.relocate_entry(key(1), RecordLoc{2, 500, 10}, RecordLoc{3, 0, 11});
  EXPECT_FALSE(s.contains(key(1)));
}

// Inserts, removals and stale lookups against a map, with room for all.
TEST(ValueCacheTest, IndexMatchesAMap) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The shard gets 65536 bytes, and 600 owners at 4 bytes need 2400 at most, so nothing is evicted
  // and the model needs no clock.
  CacheShard s = shard_with_budget(1 << 20);
  std::map<std::uint64_t, std::pair<std::uint64_t, std::int64_t>> model;  // owner: offset, value
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t owner = rng() % 600;
    const std::uint64_t offset = rng() % 3;
    switch (rng() % 3) {
      case 0: {
        const auto i = static_cast<std::int64_t>(rng() % 1000);
        s.insert(key(owner), loc(4, offset), v(i));
        model[owner] = {offset, i};
        break;
      }
      case 1:
        s.remove(key(owner));
        model.erase(owner);
        break;
      default: {
        const auto got = s.lookup(key(owner), loc(4, offset));
        const auto it = model.find(owner);
        const bool hit = it != model.end() && it->second.first == offset;
        ASSERT_EQ(got.has_value(), hit) << step;
        if (hit) {
          ASSERT_EQ(*got, v(it->second.second));
        } else if (it != model.end()) {
          model.erase(it);  // a stale location drops the entry
        }
      }
    }
    ASSERT_EQ(s.entries(), model.size()) << step;
    ASSERT_EQ(s.used(), model.size() * 4) << step;
  }
  for (const auto& [owner, e] : model) EXPECT_EQ(s.lookup(key(owner), loc(4, e.first)), v(e.second));
}

// Inserts, hits and removals under a budget that forces evictions, against
// a plain clock over the same ring: slots reused last freed first, a hand
// that clears referenced entries and takes the first unreferenced one. Rings
// shorter and longer than the hand's look-ahead.
TEST(ValueCacheTest, EvictionMatchesAClock) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const std::uint64_t room : {1, 3, 40}) {
    SCOPED_TRACE("room for " + std::to_string(room));
    CacheShard s = shard_with_budget(room * 4);
    struct ModelSlot {
      std::optional<std::uint64_t> owner;
      bool referenced = false;
    };
    std::vector<ModelSlot> ring;
    std::vector<std::uint32_t> free;
    std::map<std::uint64_t, std::uint32_t> where;  // owner: slot
    // The next slot to look at. It may equal ring.size() and is wrapped to 0 when it is read, not
    // when it is advanced, so a ring that grows in between is continued at its new slot.
    std::uint64_t hand = 0;
    auto drop = [&](std::uint64_t owner) {
      const auto it = where.find(owner);
      if (it == where.end()) return;
      ring[it->second] = ModelSlot{};
      free.push_back(it->second);
      where.erase(it);
      if (where.empty()) ring.clear(), free.clear(), hand = 0;
    };
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t owner = rng() % (room * 3);
      const int op = static_cast<int>(rng() % 4);
      if (op == 0) {
        s.remove(key(owner));
        drop(owner);
      } else if (op == 1) {
        const bool hit = s.lookup(key(owner), loc(4)).has_value();
        ASSERT_EQ(hit, where.contains(owner)) << step;
        if (hit) ring[where[owner]].referenced = true;
      } else if (const auto it = where.find(owner); it != where.end()) {
        s.insert(key(owner), loc(4), v(step));
        ring[it->second].referenced = true;
      } else {
        s.insert(key(owner), loc(4), v(step));
        // Eviction runs before a slot is chosen, so the newcomer takes the slot just freed. With
        // room for 1, the drop empties the ring and the newcomer gets slot 0.
        while (where.size() >= room) {
          std::uint64_t i = hand < ring.size() ? hand : 0;
          for (;; i = hand < ring.size() ? hand : 0) {
            hand = i + 1;
            // continue goes through the loop's own step, which reads the hand again. The loop ends
            // because a pass clears the flags it meets, so the next pass finds a victim.
            if (!ring[i].owner) continue;
            if (!ring[i].referenced) break;
            ring[i].referenced = false;
          }
          drop(*ring[i].owner);
        }
        std::uint32_t slot;
        if (!free.empty()) {
          slot = free.back();
          free.pop_back();
        } else {
          slot = static_cast<std::uint32_t>(ring.size());
          ring.emplace_back();
        }
        ring[slot] = ModelSlot{owner, true};
        where[owner] = slot;
      }
      ASSERT_EQ(s.entries(), where.size()) << step;
      for (const auto& [o, slot] : where) ASSERT_EQ(s.slot_of(key(o)), slot) << step << " owner " << o;
    }
  }
}

// Records of mixed lengths under a small budget: an insert may evict
// several entries, a regrown entry evicts others but never itself, a stale
// lookup drops its entry. Against a plain clock kept in a map and a ring.
TEST(ValueCacheTest, MixedLengthsMatchAClock) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Lengths run from 1 to 9, so a few entries fill it; each 500th step draws up to 30, and 25 to
  // 30 are too long to cache.
  constexpr std::uint64_t kBudget = 24;
  CacheShard s = shard_with_budget(kBudget);
  struct Held {
    std::uint32_t slot;
    std::uint64_t offset;
    std::uint32_t len;
    std::int64_t value;
  };
  std::unordered_map<std::uint64_t, Held> model;
  struct ModelSlot {
    std::optional<std::uint64_t> owner;
    bool referenced = false;
  };
  std::vector<ModelSlot> ring;
  std::vector<std::uint32_t> free;
  std::uint64_t hand = 0, used = 0;
  auto drop = [&](std::uint64_t owner) {
    const auto it = model.find(owner);
    if (it == model.end()) return;
    ring[it->second.slot] = ModelSlot{};
    free.push_back(it->second.slot);
    used -= it->second.len;
    model.erase(it);
    if (model.empty()) ring.clear(), free.clear(), hand = 0;
  };
  // Removes one entry and returns. skip names the slot of an entry being regrown; it is passed
  // over with its flag untouched. The caller must make sure another entry exists, or the loop
  // would not end.
  auto evict = [&](std::optional<std::uint32_t> skip) {
    for (;;) {
      const std::uint64_t i = hand < ring.size() ? hand : 0;
      hand = i + 1;
      if (!ring[i].owner || (skip && i == *skip)) continue;
      if (!ring[i].referenced) return drop(*ring[i].owner);
      ring[i].referenced = false;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t owner = rng() % 12;
    const std::uint64_t offset = rng() % 2;
    const auto len = static_cast<std::uint32_t>(1 + rng() % (step % 500 == 0 ? 30 : 9));
    const int op = static_cast<int>(rng() % 5);
    if (op == 0) {
      s.remove(key(owner));
      drop(owner);
    } else if (op <= 2) {
      const auto got = s.lookup(key(owner), loc(len, offset));
      const auto it = model.find(owner);
      const bool hit = it != model.end() && it->second.offset == offset && it->second.len == len;
      ASSERT_EQ(got.has_value(), hit) << step;
      if (hit) {
        ASSERT_EQ(*got, v(it->second.value)) << step;
        ring[it->second.slot].referenced = true;
      } else {
        drop(owner);
      }
    } else {
      s.insert(key(owner), loc(len, offset), v(step));
      if (len > kBudget) {
        drop(owner);
      } else if (const auto it = model.find(owner); it != model.end()) {
        // Example: with 20 bytes used, an entry that grows from 4 to 9 gives 25, so at least one
        // other entry has to leave. The size check in the loop below keeps evict from searching a
        // ring that holds nothing but this entry.
        used = used + len - it->second.len;
        it->second = Held{it->second.slot, offset, len, step};
        ring[it->second.slot].referenced = true;
        const std::uint32_t own = it->second.slot;
        while (used > kBudget && model.size() > 1) evict(own);
      } else {
        while (!model.empty() && kBudget < used + len) evict(std::nullopt);
        // One insert can take several evictions: with 22 bytes used and a length of 9, entries
        // leave until at most 15 bytes remain.
        std::uint32_t slot;
        if (!free.empty()) {
          slot = free.back();
          free.pop_back();
        } else {
          slot = static_cast<std::uint32_t>(ring.size());
          ring.emplace_back();
        }
        ring[slot] = ModelSlot{owner, true};
        model[owner] = Held{slot, offset, len, step};
        used += len;
      }
    }
    ASSERT_EQ(s.entries(), model.size()) << step;
    ASSERT_EQ(s.used(), used) << step;
    ASSERT_LE(s.used(), kBudget) << step;
    for (const auto& [o, h] : model) ASSERT_EQ(s.slot_of(key(o)), h.slot) << step << " owner " << o;
  }
}

// Readers and a writer hammer the same shards, with room for every key and
// with room for two thirds of them (inserts evict); run under TSan.
TEST(ValueCacheTest, ConcurrentReadersAndWriter) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t keys;
  };
  // The first cache has sixteen shards and at most 4096 bytes to hold. The second has one shard of
  // 256 bytes, room for 32 of 48 keys, so readers and writer also race with evictions.
  for (const Case c : {Case{1 << 20, 512}, Case{256, 48}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    ValueCache cache(c.capacity);
    std::atomic<bool> stop{false};
    auto pk = [](std::uint64_t id) { return PropertyKey{ElementRef{ElementRef::Kind::Node, id}, PropKeyId(1)}; };
    std::vector<std::jthread> readers;
    std::atomic<std::uint64_t> hits{0};
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        std::uint64_t i = static_cast<std::uint64_t>(t);
        while (!stop.load(std::memory_order_relaxed)) {
          const std::uint64_t id = i++ % c.keys;
          // Location and value both follow from the id, so a hit with another value would mean
          // entries were mixed up between threads.
          if (auto got = cache.lookup(pk(id), loc(8, id))) {
            EXPECT_EQ(got->as_int(), static_cast<std::int64_t>(id));
            hits.fetch_add(1, std::memory_order_relaxed);
          } else {
            cache.insert(pk(id), loc(8, id), v(static_cast<std::int64_t>(id)));
          }
        }
      });
    }
    // On a loaded machine, go on until the readers have hit a few times.
    for (int round = 0; (round < 20000 || hits.load() < 1000) && round < 50'000'000; ++round) {
      const std::uint64_t id = static_cast<std::uint64_t>(round) % c.keys;
      if (round % 3 == 0) {
        cache.remove(pk(id));
      } else {
        cache.insert(pk(id), loc(8, id), v(static_cast<std::int64_t>(id)));
      }
    }
    // The flag must be set before the vector is cleared: clearing joins the threads, and they run
    // until they see it.
    stop = true;
    readers.clear();
    EXPECT_GT(hits.load(), 0u);
    for (std::size_t i = 0; i < cache.shard_count(); ++i) {
      cache.with_shard(i, [](CacheShard& s) {
        EXPECT_LE(s.used(), s.budget());
        EXPECT_EQ(s.used(), s.entries() * 8);
      });
    }
  }
}

}  // namespace
}  // namespace qdb
