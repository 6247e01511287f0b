// Borrowed reads of cached pages against writers that evict and invalidate
// them: a page the cache holds alone is freed the moment it leaves, so a
// peek that outlived its protection would read a freed (and soon reused)
// buffer, which the page's own pattern, ASan and TSan each show.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "paged/cache.h"
#include "util/bytes.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Every 8 bytes of the body carry the key and their position, so a page
// freed and refilled for another key differs from the one asked for wherever
// it is read.
std::uint64_t word_for(const CacheKey& k, std::size_t at) {
  return (std::uint64_t{k.pack} << 48) ^ (std::uint64_t{k.page} << 16) ^ (std::uint64_t{k.owner} << 8) ^ at;
}

Page page_for(const CacheKey& k) {
  auto p = new_page();
  for (std::size_t at = kPageHeaderSize; at < kPageSize; at += 8) store_u64(p->data() + at, word_for(k, at));
  return seal_page(std::move(p));
}

// Keys of one shard, so that its writers and readers meet.
std::vector<CacheKey> shard_keys(std::size_t n, std::uint32_t owner) {
  std::vector<CacheKey> keys;
  for (std::uint32_t page = 0; keys.size() < n; ++page) {
    const CacheKey k{1, page, owner};
    if (PageCache::shard_of(k) == 3) keys.push_back(k);
  }
  return keys;
}

TEST(PageCacheConcurrency, PeeksNeverReadAPageTheCacheLetGo) {
  PageCache cache(2 * PageCache::kShards * PageCache::kFrameBytes);  // two entries a shard
  const auto keys = shard_keys(12, 1);
  const auto dropped = shard_keys(4, 2);
  std::atomic<bool> stop{false};
  std::atomic<bool> wrong{false};
  std::atomic<std::uint64_t> lookups{0}, borrowed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(31 + t);
      std::uint64_t n = 0, hits = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const CacheKey& k = rng() % 3 == 0 ? dropped[rng() % dropped.size()] : keys[rng() % keys.size()];
        ++n;
        if (t == 0) {
          // get() between the peeks: a pinned page outlives its entry.
          if (const Page p = cache.get(k); p && load_u64(p->data() + kPageSize - 8) != word_for(k, kPageSize - 8)) {
            wrong = true;
          }
          continue;
        }
        const bool hit = cache.peek(k, [&](const PageBuf& page) {
          // Read the page end to end, as long as a writer would need to free
          // and refill it.
          for (std::size_t at = kPageHeaderSize; at < kPageSize; at += 512) {
            if (load_u64(page.data() + at) != word_for(k, at)) wrong = true;
          }
        });
        hits += hit ? 1 : 0;
      }
      lookups.fetch_add(n);
      borrowed.fetch_add(hits);
    });
  }
  // Inserts that evict (the shard holds two of the twelve keys), and
  // invalidations that drop a whole owner at once.
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < 30000; ++i) {
      const CacheKey& k = keys[rng() % keys.size()];
      cache.insert(k, page_for(k), static_cast<InsertClass>(1 + rng() % 3));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3000; ++i) {
      const CacheKey& k = dropped[i % dropped.size()];
      cache.insert(k, page_for(k), InsertClass::Hot);
      if (i % 2 == 1) cache.invalidate_owner(2);
    }
  });
  threads[5].join();
  threads[4].join();
  stop = true;
  threads.clear();
  EXPECT_FALSE(wrong);
  EXPECT_GT(borrowed.load(), 0u);
  const CacheUsage u = cache.usage();
  EXPECT_GT(u.evictions, 0u);
  EXPECT_EQ(u.hits + u.misses, lookups.load());
  EXPECT_LE(u.entries, 2u * PageCache::kShards);
}

}  // namespace
}  // namespace qdb
