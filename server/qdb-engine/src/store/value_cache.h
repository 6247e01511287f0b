// value_cache.h: ValueCache, the bounded cache of decoded property values in
// front of the commit log of a hybrid property store. Each entry keeps the
// location of the record it came from and is valid only while that is the
// property's current location. The budget counts encoded record bytes, not
// decoded memory; eviction is a clock (second chance) over a ring of slots.
//
// Thread-safe: the cache is split into shards (one below 1 MiB of capacity,
// sixteen from it on), each behind its own mutex. Every caller, reader or
// writer, locks the one shard it needs: readers with pending views run while
// a unit of work is open, so no path may touch a shard unlocked. No record
// I/O happens under a shard lock and no thread holds two shard locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "storage/record_loc.h"
#include "util/mutex.h"
#include "value/ids.h"
#include "value/value.h"
#include "util/hash.h"

namespace qdb {

// A property's cache key: the owner key (id × 2 + kind) and the property key id.
struct ValueCacheKey {
  std::uint64_t owner = 0;
  std::uint32_t prop = 0;
  bool operator==(const ValueCacheKey&) const = default;
};

// The key of a property, none when its element id has the top bit set (such
// an element is never cached).
inline std::optional<ValueCacheKey> cache_key_of(const PropertyKey& key) {
  if ((key.owner.id >> 63) != 0) return std::nullopt;
  return ValueCacheKey{key.owner.id * 2 + static_cast<std::uint64_t>(key.owner.kind), key.prop.value};
}

// The hash of a cache key's 12 bytes (owner key little endian, then the
// property key id little endian).
inline std::uint64_t cache_key_hash(const ValueCacheKey& k) {
  std::uint64_t h = 0xb1f77dd0ff6a99b4ull;
  auto feed = [&](std::uint8_t b, bool first) {
    if (!first) h = (h << 26) | (h >> 38);
    h = (h ^ b) * kGoldenGamma;
  };
  for (int i = 0; i < 8; ++i) feed(static_cast<std::uint8_t>(k.owner >> (8 * i)), i == 0);
  for (int i = 0; i < 4; ++i) feed(static_cast<std::uint8_t>(k.prop >> (8 * i)), false);
  return h ^ (h >> 29);
}

struct ValueCacheKeyHash {
  std::size_t operator()(const ValueCacheKey& k) const { return static_cast<std::size_t>(cache_key_hash(k)); }
};

// A location in the cache's 12 bytes: u32 segment id, the offset's low 32
// bits, its bits 32 to 39 in the low 8 bits of the last word under the
// length's 24 bits.
struct CacheLoc {
  std::uint32_t segment = 0;
  std::uint32_t offset_low = 0;
  std::uint32_t rest = 0;

  static std::optional<CacheLoc> pack(const RecordLoc& loc) {
    if (loc.segment_id >= (std::uint64_t{1} << 32) || loc.offset >= (std::uint64_t{1} << 40) ||
        loc.len >= (std::uint32_t{1} << 24)) {
      return std::nullopt;
    }
    return CacheLoc{static_cast<std::uint32_t>(loc.segment_id), static_cast<std::uint32_t>(loc.offset),
                    static_cast<std::uint32_t>((loc.offset >> 32) & 0xFF) | (loc.len << 8)};
  }
  std::uint32_t len() const { return rest >> 8; }
  bool operator==(const CacheLoc&) const = default;
};

// One shard. Callers hold its mutex (ValueCache::with_shard).
class CacheShard {
 public:
  // A copy of the value when the entry's location equals the expected one;
  // an entry with another location is stale and removed.
  std::optional<Value> lookup(const ValueCacheKey& key, const RecordLoc& expected) {
    return lookup(key, cache_key_hash(key), expected);
  }
  void insert(const ValueCacheKey& key, const RecordLoc& loc, Value value) {
    insert(key, cache_key_hash(key), loc, std::move(value));
  }
  // The same with the key's cache_key_hash, for a caller making both.
  std::optional<Value> lookup(const ValueCacheKey& key, std::uint64_t hash, const RecordLoc& expected);
  void insert(const ValueCacheKey& key, std::uint64_t hash, const RecordLoc& loc, Value value);
  void remove(const ValueCacheKey& key);
  void relocate_entry(const ValueCacheKey& key, const RecordLoc& old_loc, const RecordLoc& new_loc);
  template <class Range>
  void remove_all(const Range& keys) {
    for (const PropertyKey& k : keys) {
      if (auto ck = cache_key_of(k)) remove(*ck);
    }
  }

  std::uint64_t budget() const { return budget_; }
  std::uint64_t used() const { return used_; }
  std::size_t entries() const { return index_.size(); }
  std::size_t ring_size() const { return ring_.size(); }
  std::uint64_t hand() const { return hand_; }
  bool contains(const ValueCacheKey& key) const { return index_.find(key) != nullptr; }
  // The ring position of a key's slot, for inspection.
  std::optional<std::uint32_t> slot_of(const ValueCacheKey& key) const {
    const Entry* e = index_.find(key);
    if (e == nullptr) return std::nullopt;
    return e->slot;
  }

 private:
  friend class ValueCache;
  // The key's hash is kept so that the clock hand finds entries without
  // hashing them, and can fetch the cells of the slots it reaches next.
  struct Slot {
    std::uint64_t owner = 0;
    std::uint64_t hash = 0;
    std::uint32_t prop = 0;
  };
  // A bit per ring slot. The hand reads and clears referenced flags in
  // these, a few lines for thousands of slots that stay cached, and reaches
  // an entry's cell only to evict it.
  class SlotBits {
   public:
    bool test(std::uint64_t i) const { return ((words_[i >> 6] >> (i & 63)) & 1) != 0; }
    void set(std::uint64_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    void reset(std::uint64_t i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
    // Room for slot i, its bit clear.
    void extend_to(std::uint64_t i) {
      if ((i >> 6) >= words_.size()) words_.push_back(0);
    }
    void clear() { words_.clear(); }

   private:
    std::vector<std::uint64_t> words_;
  };
  struct Entry {
    Value value;
    CacheLoc loc;
    std::uint32_t slot = 0;
  };

  // The index: open addressing with linear probing over a power-of-two
  // array, every entry inline, so a hit touches one cache line or two.
  // Pointers it gives stay valid until the next emplace or erase. The
  // operations take the key's cache_key_hash: twelve dependent multiplies,
  // which a caller making several of one key computes once.
  class Index {
   public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Entry* find(const ValueCacheKey& key) { return find(key, cache_key_hash(key)); }
    Entry* find(const ValueCacheKey& key, std::uint64_t hash) {
      if (count_ == 0) return nullptr;
      for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        Cell& c = cells_[i];
        if (!c.used) return nullptr;
        if (c.owner == key.owner && c.prop == key.prop) return &c.entry;
      }
    }
    const Entry* find(const ValueCacheKey& key) const { return const_cast<Index*>(this)->find(key); }
    void emplace(const ValueCacheKey& key, std::uint64_t hash, Entry entry);
    // Takes the entry out; false when the key is not there.
    bool erase(const ValueCacheKey& key, std::uint64_t hash, Entry* out);
    // Starts fetching the cell a key's search begins at.
    void prefetch(std::uint64_t hash) const {
      if (!cells_.empty()) __builtin_prefetch(&cells_[hash & mask_]);
    }
    const void* cells() const { return cells_.data(); }
    std::size_t mask() const { return mask_; }
    static constexpr std::size_t cell_bytes() { return sizeof(Cell); }

   private:
    // One line each; the hash spares the moves of an erase and a growth
    // from hashing every key they move.
    struct alignas(64) Cell {
      std::uint64_t owner = 0;
      std::uint64_t hash = 0;
      std::uint32_t prop = 0;
      bool used = false;
      Entry entry;
    };
    void grow();

    std::vector<Cell> cells_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
  };

  void remove(const ValueCacheKey& key, std::uint64_t hash);
  // Evicts the entry the hand takes next; the slot `skip`, if any, is
  // passed over as if it were free.
  void evict_one(std::optional<std::uint32_t> skip);
  // The slot the hand would take if it ran now (the first held one not
  // referenced from the hand on), for fetching ahead; none when the next
  // slots are all referenced or free.
  std::optional<std::uint32_t> next_victim() const;

  std::vector<Slot> ring_;
  SlotBits held_;        // the slot holds an entry
  SlotBits referenced_;  // the entry was used since the hand last passed
  std::vector<std::uint32_t> free_;
  Index index_;
  std::uint64_t budget_ = 0;
  std::uint64_t used_ = 0;
  std::uint64_t hand_ = 0;
};

class ValueCache {
 public:
  static constexpr std::uint64_t kShardedFrom = 1048576;
  static constexpr std::size_t kShards = 16;

  explicit ValueCache(std::uint64_t capacity);
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  std::size_t shard_count() const { return count_; }
  std::uint64_t capacity() const { return capacity_; }

  // The shard of a property key.
  std::size_t shard_of(const PropertyKey& key) const {
    if (count_ == 1) return 0;
    const std::uint64_t c = (key.owner.id * kGoldenGamma) ^ (std::uint64_t{key.prop.value} * 0xc2b2ae3d27d4eb4full);
    return static_cast<std::size_t>((c ^ (c >> 29) ^ static_cast<std::uint64_t>(key.owner.kind)) % count_);
  }

  // Runs f on a shard under its mutex.
  template <class F>
  decltype(auto) with_shard(std::size_t shard, F&& f) const {
    return shards_[shard].shard.with(std::forward<F>(f));
  }

  // The steps of the property store, each under the key's shard lock; keys
  // whose element id has the top bit set skip every step.
  std::optional<Value> lookup(const PropertyKey& key, const RecordLoc& expected) const;
  void insert(const PropertyKey& key, const RecordLoc& loc, Value value) const;

  // A key's shard, cache key and hash, worked out once for a read's lookup
  // and the insert after its miss. Making one starts fetching the key's cell
  // without the lock (a stale address only fetches a line for nothing), so
  // that the miss overlaps the caller's work up to the lookup. None for a key
  // the cache skips.
  struct Probe {
    std::size_t shard = 0;
    ValueCacheKey key;
    std::uint64_t hash = 0;
  };
  std::optional<Probe> probe(const PropertyKey& key) const;
  std::optional<Value> lookup(const Probe& probe, const RecordLoc& expected) const;
  void insert(const Probe& probe, const RecordLoc& loc, Value value) const;
  void remove(const PropertyKey& key) const;
  void relocate(const PropertyKey& key, const RecordLoc& old_loc, const RecordLoc& new_loc) const;
  // Removes every key, grouped by shard.
  void remove_all(const std::vector<PropertyKey>& keys) const;

 private:
  struct alignas(64) PaddedShard {
    mutable Mutex<CacheShard> shard;
    // The index's cells and mask as of the last change under the lock, read
    // unlocked only to prefetch.
    mutable std::atomic<std::uintptr_t> cells{0};
    mutable std::atomic<std::size_t> mask{0};
  };
  // Publishes a shard's cell array after a change that may have moved it.
  static void note_cells(PaddedShard& p, const CacheShard& s) {
    p.cells.store(reinterpret_cast<std::uintptr_t>(s.index_.cells()), std::memory_order_relaxed);
    p.mask.store(s.index_.mask(), std::memory_order_relaxed);
  }

  std::uint64_t capacity_;
  std::size_t count_;
  std::unique_ptr<PaddedShard[]> shards_;
};

}  // namespace qdb
