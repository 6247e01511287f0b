#include "store/value_cache.h"

#include <algorithm>

namespace qdb {

void CacheShard::Index::grow() {
  std::vector<Cell> old = std::move(cells_);
  const std::size_t cap = old.empty() ? 16 : old.size() * 2;
  cells_ = std::vector<Cell>(cap);
  mask_ = cap - 1;
  count_ = 0;
  for (Cell& c : old) {
    if (c.used) emplace(ValueCacheKey{c.owner, c.prop}, c.hash, std::move(c.entry));
  }
}

void CacheShard::Index::emplace(const ValueCacheKey& key, std::uint64_t hash, Entry entry) {
  // At most 70% full keeps the probe runs short.
  if ((count_ + 1) * 10 > cells_.size() * 7) grow();
  std::size_t i = hash & mask_;
  while (cells_[i].used) i = (i + 1) & mask_;
  cells_[i] = Cell{key.owner, hash, key.prop, true, std::move(entry)};
  ++count_;
}

bool CacheShard::Index::erase(const ValueCacheKey& key, std::uint64_t hash, Entry* out) {
  if (count_ == 0) return false;
  std::size_t i = hash & mask_;
  for (;; i = (i + 1) & mask_) {
    if (!cells_[i].used) return false;
    if (cells_[i].owner == key.owner && cells_[i].prop == key.prop) break;
  }
  *out = std::move(cells_[i].entry);
  // Backward shift: pull later cells of the run into the hole unless they
  // already sit at or after their home, so no probe run is broken.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; cells_[j].used; j = (j + 1) & mask_) {
    const std::size_t h = cells_[j].hash & mask_;
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    cells_[hole] = std::move(cells_[j]);
    hole = j;
  }
  cells_[hole] = Cell{};
  --count_;
  return true;
}

std::optional<Value> CacheShard::lookup(const ValueCacheKey& key, std::uint64_t hash, const RecordLoc& expected) {
  Entry* e = index_.find(key, hash);
  if (e == nullptr) {
    // The caller reads the record and inserts it, evicting first when the
    // shard is full: the victim's cell is fetched meanwhile (its slot was
    // fetched by the last insert), not on the insert's way.
    if (budget_ < used_ + expected.len) {
      if (const auto j = next_victim()) index_.prefetch(ring_[*j].hash);
    }
    return std::nullopt;
  }
  const auto want = CacheLoc::pack(expected);
  if (!want || e->loc != *want) {
    remove(key, hash);
    return std::nullopt;
  }
  // Read before written: a line of flags that threads hitting one shard
  // share stays shared while their entries are referenced already.
  if (!referenced_.test(e->slot)) referenced_.set(e->slot);
  return e->value;
}

void CacheShard::insert(const ValueCacheKey& key, std::uint64_t hash, const RecordLoc& loc, Value value) {
  const auto packed = CacheLoc::pack(loc);
  if (!packed || budget_ == 0 || loc.len > budget_) {
    remove(key, hash);
    return;
  }
  if (Entry* e = index_.find(key, hash)) {
    used_ = used_ + loc.len - e->loc.len();
    e->loc = *packed;
    e->value = std::move(value);
    const std::uint32_t own = e->slot;  // an eviction may move the cell
    referenced_.set(own);
    while (used_ > budget_ && index_.size() > 1) evict_one(own);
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
    held_.extend_to(slot);
    referenced_.extend_to(slot);
  }
  ring_[slot] = Slot{key.owner, hash, key.prop};
  held_.set(slot);
  referenced_.set(slot);
  index_.emplace(key, hash, Entry{std::move(value), *packed, slot});
  used_ += loc.len;
  // The next miss's lookup reads this slot to fetch the victim's cell,
  // once a record like this one no longer fits.
  if (budget_ < used_ + loc.len) {
    if (const auto j = next_victim()) __builtin_prefetch(&ring_[*j]);
  }
}

void CacheShard::remove(const ValueCacheKey& key) { remove(key, cache_key_hash(key)); }

void CacheShard::remove(const ValueCacheKey& key, std::uint64_t hash) {
  if (Entry gone; index_.erase(key, hash, &gone)) {
    held_.reset(gone.slot);
    referenced_.reset(gone.slot);
    used_ -= gone.loc.len();
    free_.push_back(gone.slot);
  }
  if (index_.empty()) {
    ring_.clear();
    held_.clear();
    referenced_.clear();
    free_.clear();
    hand_ = 0;
  }
}

void CacheShard::evict_one(std::optional<std::uint32_t> skip) {
  const std::uint64_t n = ring_.size();
  for (;;) {
    const std::uint64_t i = hand_ < n ? hand_ : 0;
    hand_ = i + 1;
    if (!held_.test(i) || (skip && i == *skip)) continue;
    if (referenced_.test(i)) {
      referenced_.reset(i);
      continue;
    }
    const Slot& s = ring_[i];
    remove(ValueCacheKey{s.owner, s.prop}, s.hash);
    return;
  }
}

std::optional<std::uint32_t> CacheShard::next_victim() const {
  // Far enough for the run of evictions after a sweep; a sweep itself is
  // rare and reads only the flags.
  constexpr std::uint64_t kLook = 64;
  const std::uint64_t n = ring_.size();
  std::uint64_t i = hand_ < n ? hand_ : 0;
  for (std::uint64_t a = 0; a < kLook && a < n; ++a) {
    if (held_.test(i) && !referenced_.test(i)) return static_cast<std::uint32_t>(i);
    i = i + 1 < n ? i + 1 : 0;
  }
  return std::nullopt;
}

void CacheShard::relocate_entry(const ValueCacheKey& key, const RecordLoc& old_loc, const RecordLoc& new_loc) {
  Entry* e = index_.find(key);
  if (e == nullptr) return;
  const auto fresh = CacheLoc::pack(new_loc);
  const auto was = CacheLoc::pack(old_loc);
  // Only a record moved whole keeps its value: same place, same length.
  if (fresh && was && e->loc == *was && old_loc.len == new_loc.len) {
    e->loc = *fresh;
    return;
  }
  remove(key);
}

ValueCache::ValueCache(std::uint64_t capacity)
    : capacity_(capacity), count_(capacity < kShardedFrom ? 1 : kShards), shards_(new PaddedShard[count_]) {
  const std::uint64_t budget = capacity / count_;
  for (std::size_t i = 0; i < count_; ++i) shards_[i].shard.with([&](CacheShard& s) { s.budget_ = budget; });
}

std::optional<ValueCache::Probe> ValueCache::probe(const PropertyKey& key) const {
  const auto ck = cache_key_of(key);
  // A cache of no capacity never holds an entry: nothing to look up.
  if (!ck || capacity_ == 0) return std::nullopt;
  Probe p{shard_of(key), *ck, cache_key_hash(*ck)};
  const PaddedShard& s = shards_[p.shard];
  if (const std::uintptr_t cells = s.cells.load(std::memory_order_relaxed); cells != 0) {
    const std::uintptr_t at = cells + (p.hash & s.mask.load(std::memory_order_relaxed)) * CacheShard::Index::cell_bytes();
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
  return p;
}

std::optional<Value> ValueCache::lookup(const Probe& probe, const RecordLoc& expected) const {
  PaddedShard& p = shards_[probe.shard];
  return p.shard.with([&](CacheShard& s) { return s.lookup(probe.key, probe.hash, expected); });
}

void ValueCache::insert(const Probe& probe, const RecordLoc& loc, Value value) const {
  PaddedShard& p = shards_[probe.shard];
  p.shard.with([&](CacheShard& s) {
    s.insert(probe.key, probe.hash, loc, std::move(value));
    note_cells(p, s);
  });
}

std::optional<Value> ValueCache::lookup(const PropertyKey& key, const RecordLoc& expected) const {
  const auto p = probe(key);
  if (!p) return std::nullopt;
  return lookup(*p, expected);
}

void ValueCache::insert(const PropertyKey& key, const RecordLoc& loc, Value value) const {
  if (const auto p = probe(key)) insert(*p, loc, std::move(value));
}

void ValueCache::remove(const PropertyKey& key) const {
  const auto ck = cache_key_of(key);
  // A cache of no capacity never holds an entry: nothing to lock.
  if (!ck || capacity_ == 0) return;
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
