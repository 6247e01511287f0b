// value_index.h: ValueIndex, the distinct values of lists that outlive it,
// numbered in the order they were first added, for the set and counting
// functions of lists. Identity is Value::identical (1 and 1.0 are two
// values, floats compare by bits); hashing is hash_value under one seed per
// process, so no result that keeps an order of the input depends on it.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "util/hash.h"
#include "value/value.h"

namespace qdb {

inline std::uint64_t value_index_seed() {
  static const std::uint64_t seed = random_hash_seed();
  return seed;
}

// The distinct elements of the argument lists, which outlive it, numbered in
// the order they were first added. Open addressing over one flat array; a
// slot keeps half the hash as a tag (its low bit marking an Int) and, for an
// Int, the integer itself, so Ints, the common elements, are matched without
// reading the element again. Nothing is allocated per element.
class ValueIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit ValueIndex(std::size_t expected) {
    // At most three quarters full: linear probes stay short, and the
    // table stays as small as it can, which is what its speed depends on.
    std::size_t cap = 16;
    while (cap * 3 < expected * 4) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    values_.reserve(expected);
    hashes_.reserve(expected);
  }

  // An Int, the common element, is hashed alone in one call; the tag's low
  // bit keeps it apart from every other kind, so it need not agree with
  // hash_value.
  static std::uint64_t hash_of(const Value& v) {
    if (v.is(Value::Kind::Int)) {
      const std::int64_t x = v.as_int();
      return XXH3_64bits_withSeed(&x, sizeof x, value_index_seed());
    }
    return hash_value(v, value_index_seed());
  }

  // A hint that the slot of this hash is wanted soon.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

  // The element's number, and whether it was added now.
  std::pair<std::uint32_t, bool> add(const Value& v) { return add(v, hash_of(v)); }
  std::pair<std::uint32_t, bool> add(const Value& v, std::uint64_t h) {
    if ((values_.size() + 1) * 4 > slots_.size() * 3) grow();
    const Probe p = probe_of(v, h);
    std::size_t i = p.hash & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.ordinal == kNone) break;
      if (matches(s, p, v)) return {s.ordinal, false};
    }
    const auto ordinal = static_cast<std::uint32_t>(values_.size());
    slots_[i] = Slot{p.word, ordinal, p.tag};
    values_.push_back(&v);
    hashes_.push_back(p.hash);
    return {ordinal, true};
  }

  std::uint32_t find(const Value& v) const { return find(v, hash_of(v)); }
  std::uint32_t find(const Value& v, std::uint64_t h) const {
    const Probe p = probe_of(v, h);
    for (std::size_t i = p.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.ordinal == kNone) return kNone;
      if (matches(s, p, v)) return s.ordinal;
    }
  }
  bool contains(const Value& v) const { return find(v) != kNone; }
  bool contains(const Value& v, std::uint64_t h) const { return find(v, h) != kNone; }

  // The distinct elements in first-occurrence order.
  const std::vector<const Value*>& values() const { return values_; }

 private:
  struct Slot {
    std::uint64_t word = 0;  // an Int's bits
    std::uint32_t ordinal = kNone;
    std::uint32_t tag = 0;
  };
  struct Probe {
    std::uint64_t hash;
    std::uint64_t word;
    std::uint32_t tag;
  };

  static Probe probe_of(const Value& v, std::uint64_t h) {
    const bool is_int = v.is(Value::Kind::Int);
    const auto tag = static_cast<std::uint32_t>(h >> 32) & ~1u;
    return {h, is_int ? static_cast<std::uint64_t>(v.as_int()) : 0, tag | (is_int ? 1u : 0u)};
  }

  bool matches(const Slot& s, const Probe& p, const Value& v) const {
    if (s.tag != p.tag) return false;
    if (p.tag & 1u) return s.word == p.word;  // both Ints
    return Value::identical(*values_[s.ordinal], v);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.ordinal == kNone) continue;
      std::size_t i = hashes_[s.ordinal] & mask_;
      while (slots_[i].ordinal != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<const Value*> values_;
  std::vector<std::uint64_t> hashes_;  // by number, for growing
};

}  // namespace qdb
