#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "paged/cache.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A page whose body names its key, so a lookup that returns another key's page
// shows.
Page page_for(const CacheKey& k) {
  auto p = new_page();
  store_u32(p->data() + 32, k.pack);
  store_u32(p->data() + 36, k.page);
  store_u32(p->data() + 40, k.owner);
  return seal_page(std::move(p));
}

bool names(const Page& p, const CacheKey& k) {
  return p && load_u32(p->data() + 32) == k.pack && load_u32(p->data() + 36) == k.page &&
         load_u32(p->data() + 40) == k.owner;
}

// Keys that all fall into shard 0.
std::vector<CacheKey> same_shard(std::size_t n, std::uint32_t owner = 1) {
  std::vector<CacheKey> keys;
  for (std::uint32_t page = 0; keys.size() < n; ++page) {
    CacheKey k{1, page, owner};
    if (PageCache::shard_of(k) == 0) keys.push_back(k);
  }
  return keys;
}

// Capacity for S entries per shard.
std::uint64_t bytes_for(std::uint64_t per_shard) { return per_shard * 32 * PageCache::kFrameBytes; }

TEST(PageCache, ShardOfSpreadsOnePack) {
  std::vector<int> seen(PageCache::kShards);
  for (std::uint32_t page = 0; page < 3200; ++page) ++seen[PageCache::shard_of({7, page, 1})];
  for (int n : seen) EXPECT_GT(n, 40);
}

TEST(PageCache, HitsMissesAndRepeatInserts) {
  PageCache cache(bytes_for(4));
  const CacheKey k{3, 17, 1};
  EXPECT_FALSE(cache.get(k));
  cache.insert(k, page_for(k), InsertClass::Warm);
  cache.insert(k, page_for({9, 9, 9}), InsertClass::Warm);  // present: the first page stays
  EXPECT_TRUE(names(cache.get(k), k));
  auto u = cache.usage();
  EXPECT_EQ(u.entries, 1u);
  EXPECT_EQ(u.kept_entries, 0u);
  EXPECT_EQ(u.hits, 1u);
  EXPECT_EQ(u.misses, 1u);
  EXPECT_DOUBLE_EQ(u.hit_ratio(), 0.5);
  cache.insert(k, page_for(k), InsertClass::Kept);  // again as Kept: kept
  EXPECT_EQ(cache.usage().kept_entries, 1u);
  EXPECT_EQ(cache.usage().cache_bytes, PageCache::kFrameBytes);
}

TEST(PageCache, PeekReadsTheCachedPageAndCountsLikeGet) {
  PageCache cache(bytes_for(4));
  const CacheKey k{3, 17, 1};
  bool called = false;
  EXPECT_FALSE(cache.peek(k, [&](const PageBuf&) { called = true; }));
  EXPECT_FALSE(called);
  const Page page = page_for(k);
  cache.insert(k, page, InsertClass::Warm);
  const PageBuf* seen = nullptr;
  EXPECT_TRUE(cache.peek(k, [&](const PageBuf& p) { seen = &p; }));
  EXPECT_EQ(seen, page.get());  // the cached buffer itself, not a copy
  EXPECT_EQ(page.use_count(), 2);  // the test's and the cache's, none left by the peek
  const auto u = cache.usage();
  EXPECT_EQ(u.hits, 1u);
  EXPECT_EQ(u.misses, 1u);
}

TEST(PageCache, ClockEvictsTheColdEntryFirst) {
  PageCache cache(bytes_for(4));
  const auto keys = same_shard(6);
  cache.insert(keys[0], page_for(keys[0]), InsertClass::Warm);
  cache.insert(keys[1], page_for(keys[1]), InsertClass::Cold);  // cold
  cache.insert(keys[2], page_for(keys[2]), InsertClass::Hot);
  cache.insert(keys[3], page_for(keys[3]), InsertClass::Warm);
  cache.insert(keys[4], page_for(keys[4]), InsertClass::Warm);
  EXPECT_EQ(cache.usage().evictions, 1u);
  // The hand cleared only the mark of the entry it passed (keys[0]), so that
  // entry goes next, before any whose marks it has not yet seen. (Lookups
  // would set marks again, so none happen before this insert.)
  cache.insert(keys[5], page_for(keys[5]), InsertClass::Warm);
  EXPECT_FALSE(cache.get(keys[1]));
  EXPECT_FALSE(cache.get(keys[0]));
  for (int i : {2, 3, 4, 5}) EXPECT_TRUE(names(cache.get(keys[i]), keys[i])) << i;
  EXPECT_EQ(cache.usage().evictions, 2u);
}

TEST(PageCache, KeptEntriesCountAgainstCapacity) {
  PageCache cache(bytes_for(3));
  const auto keys = same_shard(6);
  for (int i = 0; i < 3; ++i) cache.insert(keys[i], page_for(keys[i]), InsertClass::Kept);
  // A full shard of kept entries takes nothing more, of any class: the budget
  // of the sweep runs out.
  for (std::uint8_t cls : {0, 1, 2, 3}) {
    cache.insert(keys[3 + cls % 3], page_for(keys[3]), static_cast<InsertClass>(cls));
  }
  auto u = cache.usage();
  EXPECT_EQ(u.entries, 3u);
  EXPECT_EQ(u.kept_entries, 3u);
  EXPECT_EQ(u.evictions, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.get(keys[i]));

  // Kept pages displace evictable ones, never the other way round.
  PageCache mixed(bytes_for(2));
  mixed.insert(keys[0], page_for(keys[0]), InsertClass::Cold);
  mixed.insert(keys[1], page_for(keys[1]), InsertClass::Kept);
  mixed.insert(keys[2], page_for(keys[2]), InsertClass::Kept);
  EXPECT_FALSE(mixed.get(keys[0]));
  EXPECT_TRUE(mixed.get(keys[1]));
  EXPECT_TRUE(mixed.get(keys[2]));
}

TEST(PageCache, PinnedBytesShrinkTheRoom) {
  const std::uint64_t s = 4;
  PageCache cache(bytes_for(s));
  const auto keys = same_shard(4);
  for (const auto& k : keys) cache.insert(k, page_for(k), InsertClass::Warm);
  EXPECT_EQ(cache.usage().entries, 4u);
  cache.add_pinned_bytes(32 * PageCache::kFrameBytes * s);
  cache.insert({1, 1000000, 1}, page_for({1, 1000000, 1}), InsertClass::Warm);
  // Every non-kept insert first evicts its shard down to one entry.
  const auto more = same_shard(6);
  cache.insert(more[5], page_for(more[5]), InsertClass::Warm);
  std::uint64_t left = 0;
  for (const auto& k : keys) left += cache.get(k) ? 1 : 0;
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(cache.get(more[5]));
  cache.sub_pinned_bytes(32 * PageCache::kFrameBytes * s);
  EXPECT_EQ(cache.pinned_bytes(), 0u);
}

TEST(PageCache, Invalidation) {
  PageCache cache(bytes_for(64));
  std::vector<CacheKey> keys;
  for (std::uint32_t owner : {1, 2}) {
    for (std::uint32_t pack : {3, 4}) {
      for (std::uint32_t page = 0; page < 50; ++page) keys.push_back({pack, page, owner});
    }
  }
  for (const auto& k : keys) cache.insert(k, page_for(k), InsertClass::Warm);
  const Page held = cache.get({3, 0, 1});
  cache.invalidate(1, 3);
  for (const auto& k : keys) {
    EXPECT_EQ(cache.get(k) != nullptr, !(k.owner == 1 && k.pack == 3)) << k.owner << "/" << k.pack << "/" << k.page;
  }
  EXPECT_TRUE(names(held, {3, 0, 1}));  // a reader's page outlives its entry
  cache.invalidate_owner(2);
  EXPECT_EQ(cache.usage().entries, 50u);
  for (std::uint32_t page = 0; page < 50; ++page) EXPECT_TRUE(names(cache.get({4, page, 1}), {4, page, 1}));
  // Later inserts still work after the index rebuild.
  cache.insert({3, 0, 1}, page_for({3, 0, 1}), InsertClass::Warm);
  EXPECT_TRUE(names(cache.get({3, 0, 1}), {3, 0, 1}));
}

// Random inserts into one shard far past its capacity, so that the clock
// evicts at every turn and the index moves and removes keys in every order:
// each lookup finds its own key's page or none, the index holds exactly the
// entries, and a new page is found right after its insert.
TEST(PageCache, EvictionKeepsTheIndexExact) {
  PageCache cache(bytes_for(61));
  const auto keys = same_shard(400);
  std::mt19937_64 rng(3);
  for (int step = 0; step < 3000; ++step) {
    const CacheKey& k = keys[rng() % keys.size()];
    if (rng() % 3 == 0) {
      (void)cache.get(k);  // marks it recent
    } else {
      cache.insert(k, page_for(k), static_cast<InsertClass>(1 + rng() % 3));
      ASSERT_TRUE(names(cache.get(k), k)) << "step " << step;
    }
    if (step % 50 != 0) continue;
    std::uint64_t found = 0;
    for (const auto& key : keys) {
      const Page p = cache.get(key);
      ASSERT_TRUE(!p || names(p, key)) << "step " << step;
      found += p ? 1 : 0;
    }
    ASSERT_EQ(found, cache.usage().entries) << "step " << step;
    ASSERT_LE(found, 61u);
  }
  EXPECT_GT(cache.usage().evictions, 1000u);
}

TEST(PageCache, NextIdsStartAtOne) {
  PageCache cache(0);
  EXPECT_EQ(cache.next_id(), 1u);
  EXPECT_EQ(cache.next_id(), 2u);
  EXPECT_EQ(cache.shard_capacity(), 1u);
}

// Eight threads read, insert and invalidate over a cache far smaller than the
// pages they touch; every page returned must be the one asked for.
TEST(PageCacheConcurrency, EightThreadsWithEvictionAndInvalidation) {
  PageCache cache(bytes_for(8));
  std::atomic<bool> wrong{false};
  std::atomic<std::uint64_t> hits{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < 40000; ++i) {
        const CacheKey k{static_cast<std::uint32_t>(1 + rng() % 4), static_cast<std::uint32_t>(rng() % 512),
                         static_cast<std::uint32_t>(1 + rng() % 2)};
        if (Page p = cache.get(k)) {
          hits.fetch_add(1, std::memory_order_relaxed);
          if (!names(p, k)) wrong = true;
        } else {
          cache.insert(k, page_for(k), static_cast<InsertClass>(1 + rng() % 3));
        }
        if (t == 0 && i % 5000 == 0) cache.invalidate(static_cast<std::uint32_t>(1 + rng() % 2), static_cast<std::uint32_t>(1 + rng() % 4));
        if (t == 1 && i % 7919 == 0) (void)cache.usage();
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(wrong);
  EXPECT_GT(hits.load(), 0u);
  const auto u = cache.usage();
  EXPECT_LE(u.entries, 32u * 8u);
  EXPECT_GT(u.evictions, 0u);
  EXPECT_EQ(u.hits + u.misses, 8u * 40000u);
}

// Lookups take no lock: readers of one shard race a writer that evicts
// (moving entries inside the shard) and an invalidator that rebuilds its
// index. A kept page is never lost, no lookup returns another key's page,
// and every lookup is counted once.
TEST(PageCacheConcurrency, LockFreeLookupsRaceWritersOfTheirShard) {
  PageCache cache(bytes_for(16));
  const auto keys = same_shard(64);
  const auto others = same_shard(64, 2);
  cache.insert(keys[0], page_for(keys[0]), InsertClass::Kept);
  std::atomic<bool> stop{false};
  std::atomic<bool> wrong{false};
  std::atomic<std::uint64_t> lookups{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(77 + t);
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const CacheKey& k = keys[rng() % keys.size()];
        const Page p = cache.get(k);
        ++n;
        if ((p && !names(p, k)) || (k == keys[0] && !p)) wrong = true;
      }
      if (!names(cache.get(keys[0]), keys[0])) wrong = true;
      lookups.fetch_add(n + 1);
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
      const CacheKey& k = keys[1 + rng() % (keys.size() - 1)];
      cache.insert(k, page_for(k), static_cast<InsertClass>(1 + rng() % 3));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      for (int j = 0; j < 4; ++j) cache.insert(others[(i + j) % others.size()], page_for(others[(i + j) % others.size()]), InsertClass::Warm);
      cache.invalidate_owner(2);
    }
  });
  threads[5].join();
  threads[4].join();
  stop = true;
  threads.clear();
  EXPECT_FALSE(wrong);
  const auto u = cache.usage();
  EXPECT_EQ(u.hits + u.misses, lookups.load());
  EXPECT_GT(u.evictions, 0u);
  EXPECT_LE(u.entries, 16u * 32u);
}

}  // namespace
}  // namespace qdb
