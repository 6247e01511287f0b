// flat_id_map.h: FlatIdMap, an open-addressing hash map from 64-bit ids to
// values, for the vector index's per-node data, which the graph search reads
// thousands of times per query: one probe sequence in one array instead of a
// bucket chase. Linear probing with backward-shift deletion, so no tombstones;
// the hash is seeded at random, so no id set can be chosen to collide.
//
// Not thread-safe; pointers and references to values are invalidated by any
// insertion or erase.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qdb {

// index_catalog.cpp
std::uint64_t random_hash_seed();

template <class V>
class FlatIdMap {
 public:
  FlatIdMap() : seed_(random_hash_seed()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(std::uint64_t key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.value) return nullptr;
      if (s.key == key) return &*s.value;
    }
  }
  const V* find(std::uint64_t key) const { return const_cast<FlatIdMap*>(this)->find(key); }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }
  // Asks for the cache line where the key's probe starts.
  void prefetch(std::uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  // The value of the key, default-constructed when new.
  V& operator[](std::uint64_t key) { return *try_emplace(key).first; }

  std::pair<V*, bool> try_emplace(std::uint64_t key) {
    if (V* v = find(key)) return {v, false};
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    std::size_t i = home(key);
    while (slots_[i].value) i = (i + 1) & mask_;
    slots_[i].key = key;
    slots_[i].value.emplace();
    ++size_;
    return {&*slots_[i].value, true};
  }

  bool erase(std::uint64_t key) {
    if (slots_.empty()) return false;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].value) return false;
      if (slots_[i].key == key) break;
    }
    // Shift later members of the run back into the hole while their home
    // lies cyclically at or before it.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      if (!slots_[j].value) break;
      const std::size_t h = home(slots_[j].key);
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i].value.reset();
    --size_;
    return true;
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Visits every (key, value) in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.value) f(s.key, *s.value);
    }
  }
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.value) f(s.key, *s.value);
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::optional<V> value;
  };

  std::size_t home(std::uint64_t key) const {
    std::uint64_t x = key ^ seed_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x) & mask_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    mask_ = slots_.size() - 1;
    for (Slot& s : old) {
      if (!s.value) continue;
      std::size_t i = home(s.key);
      while (slots_[i].value) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::uint64_t seed_;
};

}  // namespace qdb
