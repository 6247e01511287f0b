// cache.h: the process-wide cache of verified pages, shared by every page
// store of the process and keyed by page location plus the owning store's
// cache id. Thread-safe: 32 shards, each behind its own lock, none held
// during I/O; no operation holds two shard locks. A Page handed out stays
// valid after its entry is evicted or invalidated.
//
// A lookup takes no lock and writes no line another thread writes: it
// announces itself in its thread's reader slot of the shard (one cache line
// per slot, counting that slot's hits and misses too), and a writer, holding
// the shard lock, raises the shard's writer flag and waits for every slot to
// drain before it changes the shard. A lookup that meets the flag takes the
// lock instead. So hits on 8 threads scale with the threads, while inserts
// and invalidations, which the page reads that missed pay for anyway, wait
// for the lookups in flight.
//
// A lookup that only needs a few bytes of a page (a page-tree walk reads one
// entry per map page) borrows it with peek(): the page is read inside the
// lookup's slot, so no writer can drop it meanwhile, and its reference count,
// which every thread walking the same tree would otherwise move, is never
// touched.
//
// Inside a shard a clock hand with reference marks picks victims. An insert
// carries a class (InsertClass): kept (the hand never takes it), hot, warm,
// cold.
// Kept entries count against the shard's capacity like any other: when a full
// shard has nothing the hand may take, the new page (of any class) is not
// cached, so kept pages cannot grow the cache past its capacity.
// Bytes that stores pin outside the cache shrink the room left for entries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "paged/page.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb {

struct CacheKey {
  std::uint32_t pack = 0;
  std::uint32_t page = 0;
  std::uint32_t owner = 0;  // the store's cache id
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// How an inserted page is cached, and the cache class of a store's pages
// (generation.h); ordered from the most kept to the least.
enum class InsertClass : std::uint8_t { Kept = 0, Hot = 1, Warm = 2, Cold = 3 };

struct CacheUsage {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t entries = 0;
  std::uint64_t kept_entries = 0;
  std::uint64_t cache_bytes = 0;  // entries × 8288
  std::uint64_t capacity = 0;
  std::uint64_t pinned_bytes = 0;
  // hits / (hits + misses), 0 before any lookup.
  double hit_ratio() const;
};

class PageCache {
 public:
  static constexpr std::size_t kShards = 32;
  // A cached page counts as its 8192 bytes plus 96 of bookkeeping.
  static constexpr std::uint64_t kFrameBytes = 8288;

  explicit PageCache(std::uint64_t capacity_bytes);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The process's cache, sized from the page settings on the first call; the
  // settings' error when they are bad.
  static Result<std::shared_ptr<PageCache>> shared();

  // The cached page, or null.
  Page get(const CacheKey& key);
  // Calls `read` with the cached page and returns true, or returns false on a
  // miss. The page stays cached while `read` runs and must not be kept past
  // it; `read` must be brief and must not call into the cache, since the
  // shard's writers wait for it. Counted as get() counts.
  bool peek(const CacheKey& key, FunctionRef<void(const PageBuf&)> read);
  // May keep the page or drop it; a present key keeps its entry (Kept
  // marks it kept).
  void insert(const CacheKey& key, Page page, InsertClass insert_class);
  // Removes every entry of one store's pack.
  void invalidate(std::uint32_t owner, std::uint32_t pack);
  // Removes every entry of one store.
  void invalidate_owner(std::uint32_t owner);

  CacheUsage usage() const;
  // A cache id for a new page store; ids start at 1 and are never reused.
  std::uint32_t next_id();

  void add_pinned_bytes(std::uint64_t bytes);
  void sub_pinned_bytes(std::uint64_t bytes);
  std::uint64_t pinned_bytes() const { return pinned_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return capacity_; }
  // Entries per shard: max(1, ceil(capacity / 8288 / 32)).
  std::uint64_t shard_capacity() const { return shard_capacity_; }

  static std::size_t shard_of(const CacheKey& key);

  // One shard, defined in cache.cpp.
  struct Shard;

 private:

  template <class Pred>
  void remove_if(Pred pred);

  std::uint64_t capacity_;
  std::uint64_t shard_capacity_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> pinned_bytes_{0};
  std::atomic<std::uint32_t> next_id_{1};
};

}  // namespace qdb
