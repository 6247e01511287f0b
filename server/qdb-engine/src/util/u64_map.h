// u64_map.h: U64Map<V>, a hash map from 64-bit ids to values kept in one
// flat array: open addressing with Robin Hood probing (an entry never sits
// farther from its home slot than the one it displaced, so a lookup stops as
// soon as it is farther from home than the slot it looks at) and
// backward-shift erase. The paged graph's deltas map millions of ids to small
// records; a node-based map spends most of its time allocating and chasing
// nodes.
//
// Ids are placed in blocks of 2^kBlockBits consecutive keys (see home());
// a map of keys that are not ids (index values: any spacing, consecutive
// runs far from each other) places each key on its own with kBlockBits 0.
// A map that grows large and is probed anywhere (an index's) keeps its
// slots on huge pages with kHugePages: a probe then costs a cache miss
// without a page walk, and growing faults once per 2 MiB, on several
// threads when the table is big.
//
// The interface is the subset of std::unordered_map that its users need;
// iteration order is unspecified. Inserting or erasing invalidates
// iterators and references. Not thread-safe.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/hash.h"
#include "util/heap.h"
#include "util/huge_alloc.h"

namespace qdb {

template <class V, unsigned kBlockBits = 4, bool kHugePages = false>
class U64Map {
 public:
  using key_type = std::uint64_t;
  using mapped_type = V;
  using value_type = std::pair<std::uint64_t, V>;
  using size_type = std::size_t;

  template <bool kConst>
  class Iter {
   public:
    using Map = std::conditional_t<kConst, const U64Map, U64Map>;
    using value_type = U64Map::value_type;
    using reference = std::conditional_t<kConst, const value_type&, value_type&>;
    using pointer = std::conditional_t<kConst, const value_type*, value_type*>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iter() = default;
    Iter(Map* map, std::size_t at) : map_(map), at_(at) { skip(); }
    template <bool C = kConst, class = std::enable_if_t<!C>>
    operator Iter<true>() const {
      return Iter<true>(map_, at_);
    }

    reference operator*() const { return map_->slots_[at_].kv; }
    pointer operator->() const { return &map_->slots_[at_].kv; }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
    std::size_t index() const { return at_; }

   private:
    void skip() {
      while (at_ < map_->slots_.size() && map_->slots_[at_].dist == 0) ++at_;
    }
    Map* map_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  U64Map() = default;
  U64Map(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) try_emplace(k, v);
  }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { *this = U64Map(); }
  void reserve(size_type n) {
    if (n > capacity_for(slots_.size())) rehash(bucket_count_for(n));
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, slots_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }

  iterator find(std::uint64_t key) {
    const std::size_t at = locate(key);
    return at == kNone ? end() : iterator(this, at);
  }
  const_iterator find(std::uint64_t key) const {
    const std::size_t at = locate(key);
    return at == kNone ? end() : const_iterator(this, at);
  }
  bool contains(std::uint64_t key) const { return locate(key) != kNone; }
  // The key's value, null when absent: the lookup of hot read paths.
  V* get(std::uint64_t key) {
    const std::size_t at = locate(key);
    return at == kNone ? nullptr : &slots_[at].kv.second;
  }
  const V* get(std::uint64_t key) const { return const_cast<U64Map*>(this)->get(key); }
  // Asks for the cache lines where the key's probe starts: a slot may
  // straddle two, with its distance in the second.
  void prefetch(std::uint64_t key) const {
    if (slots_.empty()) return;
    const Slot* s = &slots_[home(key)];
    __builtin_prefetch(s);
    __builtin_prefetch(reinterpret_cast<const char*>(s + 1) - 1);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : *this) f(k, v);
  }
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, v] : *this) f(k, v);
  }
  size_type count(std::uint64_t key) const { return contains(key) ? 1 : 0; }
  V& at(std::uint64_t key) {
    const std::size_t i = locate(key);
    if (i == kNone) throw std::out_of_range("U64Map::at");
    return slots_[i].kv.second;
  }
  const V& at(std::uint64_t key) const {
    const std::size_t i = locate(key);
    if (i == kNone) throw std::out_of_range("U64Map::at");
    return slots_[i].kv.second;
  }

  template <class... A>
  std::pair<iterator, bool> try_emplace(std::uint64_t key, A&&... args) {
    if (const std::size_t at = locate(key); at != kNone) return {iterator(this, at), false};
    if (size_ + 1 > capacity_for(slots_.size())) rehash(slots_.empty() ? kMinBuckets : slots_.size() * 2);
    const std::size_t at = place(value_type(key, V(std::forward<A>(args)...)), key);
    return {iterator(this, at), true};
  }
  template <class... A>
  std::pair<iterator, bool> emplace(std::uint64_t key, A&&... args) {
    return try_emplace(key, std::forward<A>(args)...);
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::uint64_t key, M&& value) {
    auto r = try_emplace(key);
    r.first->second = std::forward<M>(value);
    return r;
  }
  V& operator[](std::uint64_t key) { return try_emplace(key).first->second; }

  size_type erase(std::uint64_t key) {
    const std::size_t at = locate(key);
    if (at == kNone) return 0;
    erase_at(at);
    return 1;
  }
  void erase(const_iterator it) { erase_at(it.index()); }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  // The distance sits beside its entry: a lookup of a scattered id touches
  // one cache line, not one in each of two arrays.
  struct Slot {
    value_type kv{};
    std::uint16_t dist = 0;  // distance from home + 1, 0 when empty
  };

  // Up to 7/8 full.
  static size_type capacity_for(size_type buckets) { return buckets - buckets / 8; }
  static size_type bucket_count_for(size_type n) {
    return std::bit_ceil(std::max<size_type>(kMinBuckets, n + n / 7 + 1));
  }
  // Ids are mostly dense and often consecutive. Blocks of 16 consecutive ids
  // keep their order in 16 neighbouring slots, so that a run of puts walks
  // memory in order; the blocks themselves are spread by Fibonacci hashing,
  // so that neither dense nor strided ids form long runs. With blocks of one
  // key, consecutive keys land far apart and evenly spaced, never in one
  // run, and keys that share their low bits have homes of their own.
  static_assert(kBlockBits <= 8);
  static constexpr std::size_t kMinBuckets = std::max<std::size_t>(16, std::size_t{1} << kBlockBits);
  std::size_t home(std::uint64_t key) const {
    const std::uint64_t block = block_shift_ >= 64 ? 0 : ((key >> kBlockBits) * kGoldenGamma) >> block_shift_;
    return static_cast<std::size_t>((block << kBlockBits) | (key & ((1u << kBlockBits) - 1)));
  }

  std::size_t locate(std::uint64_t key) const {
    if (size_ == 0) return kNone;
    const std::size_t mask = slots_.size() - 1;
    std::uint32_t d = 1;  // distance from home + 1; 0 marks an empty slot
    for (std::size_t i = home(key);; i = (i + 1) & mask, ++d) {
      if (slots_[i].dist < d) return kNone;  // the key would have displaced this entry
      if (slots_[i].kv.first == key) return i;
    }
  }

  // Puts an entry that is not present; returns its slot.
  std::size_t place(value_type entry, std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::uint16_t d = 1;
    std::size_t placed = kNone;
    for (std::size_t i = home(key);; i = (i + 1) & mask, ++d) {
      if (d == UINT16_MAX) {
        // A run this long means keys that share their low bits: more slots
        // tell them apart. The entry in hand is placed again afterwards.
        rehash(slots_.size() * 2);
        const std::uint64_t k = entry.first;
        const std::size_t at = place(std::move(entry), k);
        return placed == kNone ? at : locate(key);
      }
      Slot& s = slots_[i];
      if (s.dist == 0) {
        s.kv = std::move(entry);
        s.dist = d;
        ++size_;
        return placed == kNone ? i : placed;
      }
      if (s.dist < d) {
        // The entry here is nearer its home: it moves on instead.
        std::swap(s.kv, entry);
        std::swap(s.dist, d);
        if (placed == kNone) placed = i;
      }
    }
  }

  void erase_at(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    // Later entries of the run move one slot nearer their homes, so lookups
    // need no tombstones.
    for (std::size_t j = (i + 1) & mask; slots_[j].dist > 1; j = (j + 1) & mask) {
      slots_[i].kv = std::move(slots_[j].kv);
      slots_[i].dist = static_cast<std::uint16_t>(slots_[j].dist - 1);
      i = j;
    }
    slots_[i].dist = 0;
    slots_[i].kv = value_type{};
    --size_;
  }

  void rehash(std::size_t buckets) {
    Slots fresh;
    if constexpr (kHugePages) {
      // A big table's pages are faulted in side by side before it is filled.
      fresh.reserve(buckets);
      fault_in_pages(fresh.data(), buckets * sizeof(Slot));
    }
    fresh.resize(buckets);
    Slots old_slots = std::exchange(slots_, std::move(fresh));
    // Buckets are a power of two, at least one block: the high bits of the
    // product pick one of buckets / 16 blocks.
    const unsigned block_bits = static_cast<unsigned>(std::countr_zero(buckets)) - kBlockBits;
    block_shift_ = 64 - block_bits;
    size_ = 0;
    for (Slot& old : old_slots) {
      if (old.dist == 0) continue;
      const std::uint64_t key = old.kv.first;
      place(std::move(old.kv), key);
    }
  }

  using Slots = std::conditional_t<kHugePages, std::vector<Slot, HugePageAlloc<Slot>>, std::vector<Slot>>;
  Slots slots_;
  size_type size_ = 0;
  unsigned block_shift_ = 64;  // 64: a single block
};

}  // namespace qdb
