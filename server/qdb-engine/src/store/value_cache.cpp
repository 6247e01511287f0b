#include "store/value_cache.h"

#include <algorithm>
#include <cassert>

namespace qdb {

std::optional<Value> CacheShard::lookup(const CacheKey& key, const RecordLoc& expected) {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const auto want = CacheLoc::pack(expected);
  if (!want || it->second.loc != *want) {
    remove(key);
    return std::nullopt;
  }
  it->second.referenced = 1;
  return it->second.value;
}

void CacheShard::insert(const CacheKey& key, const RecordLoc& loc, Value value) {
  const auto packed = CacheLoc::pack(loc);
  if (!packed || budget_ == 0 || loc.len > budget_) {
    remove(key);
    return;
  }
  if (auto it = index_.find(key); it != index_.end()) {
    used_ = used_ + loc.len - it->second.loc.len();
    it->second.loc = *packed;
    it->second.value = std::move(value);
    it->second.referenced = 1;
    while (used_ > budget_ && index_.size() > 1) evict_one(key);
    return;
  }
  while (!index_.empty() && budget_ < used_ + loc.len) evict_one(std::nullopt);
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (ring_.size() >= (std::uint64_t{1} << 32)) return;
    slot = static_cast<std::uint32_t>(ring_.size());
    ring_.emplace_back();
  }
  ring_[slot] = Slot{1, key.prop, key.owner};
  index_.emplace(key, Entry{std::move(value), *packed, slot, 1});
  used_ += loc.len;
}

void CacheShard::remove(const CacheKey& key) {
  if (auto it = index_.find(key); it != index_.end()) {
    ring_[it->second.slot].occupied = 0;
    used_ -= it->second.loc.len();
    free_.push_back(it->second.slot);
    index_.erase(it);
  }
  if (index_.empty()) {
    ring_.clear();
    free_.clear();
    hand_ = 0;
  }
}

void CacheShard::evict_one(const std::optional<CacheKey>& skip) {
  std::uint64_t i = hand_ < ring_.size() ? hand_ : 0;
  hand_ = i + 1;
  for (;;) {
    const Slot& s = ring_[i];
    if (s.occupied != 0) {
      const CacheKey k{s.owner, s.prop};
      if (!skip || k != *skip) {
        auto it = index_.find(k);
        assert(it != index_.end() && "ring keys are indexed");
        if (it->second.referenced == 0) {
          remove(k);
          return;
        }
        it->second.referenced = 0;
      }
    }
    i = hand_ < ring_.size() ? hand_ : 0;
    hand_ = i + 1;
  }
}

void CacheShard::relocate_entry(const CacheKey& key, const RecordLoc& old_loc, const RecordLoc& new_loc) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  const auto fresh = CacheLoc::pack(new_loc);
  const auto was = CacheLoc::pack(old_loc);
  // Only a record moved whole keeps its value: same place, same length.
  if (fresh && was && it->second.loc == *was && old_loc.len == new_loc.len) {
    it->second.loc = *fresh;
    return;
  }
  remove(key);
}

ValueCache::ValueCache(std::uint64_t capacity)
    : capacity_(capacity), count_(capacity < kShardedFrom ? 1 : kShards), shards_(new PaddedShard[count_]) {
  const std::uint64_t budget = capacity / count_;
  for (std::size_t i = 0; i < count_; ++i) shards_[i].shard.with([&](CacheShard& s) { s.budget_ = budget; });
}

std::optional<Value> ValueCache::lookup(const PropertyKey& key, const RecordLoc& expected) const {
  const auto ck = cache_key_of(key);
  if (!ck) return std::nullopt;
  return with_shard(shard_of(key), [&](CacheShard& s) { return s.lookup(*ck, expected); });
}

void ValueCache::insert(const PropertyKey& key, const RecordLoc& loc, Value value) const {
  const auto ck = cache_key_of(key);
  if (!ck) return;
  with_shard(shard_of(key), [&](CacheShard& s) { s.insert(*ck, loc, std::move(value)); });
}

void ValueCache::remove(const PropertyKey& key) const {
  const auto ck = cache_key_of(key);
  if (!ck) return;
  with_shard(shard_of(key), [&](CacheShard& s) { s.remove(*ck); });
}

void ValueCache::relocate(const PropertyKey& key, const RecordLoc& old_loc, const RecordLoc& new_loc) const {
  const auto ck = cache_key_of(key);
  if (!ck) return;
  with_shard(shard_of(key), [&](CacheShard& s) { s.relocate_entry(*ck, old_loc, new_loc); });
}

void ValueCache::remove_all(const std::vector<PropertyKey>& keys) const {
  if (count_ == 1) {
    with_shard(0, [&](CacheShard& s) { s.remove_all(keys); });
    return;
  }
  std::vector<std::vector<PropertyKey>> by_shard(count_);
  for (const PropertyKey& k : keys) by_shard[shard_of(k)].push_back(k);
  for (std::size_t i = 0; i < count_; ++i) {
    if (!by_shard[i].empty()) with_shard(i, [&](CacheShard& s) { s.remove_all(by_shard[i]); });
  }
}

}  // namespace qdb
