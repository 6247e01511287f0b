// value_interner.h: the database's ValueInterner. Every property value a unit
// of work writes passes through it, so that equal texts share one payload in
// memory. Sharing is on only for volatile and durable RESIDENT databases with
// the intern option on; otherwise the interner copies and keeps nothing.
//
// The set holds one reference to each payload; values that use a payload
// hold the others. It is one flat open-addressed table of (hash, payload)
// slots: a restore interns a text per node, mostly distinct, and a node-based
// set spent a cache miss and an allocation on each. Not thread-safe: the
// database's writer owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/huge_alloc.h"
#include "value/value.h"

namespace qdb {

class ValueInterner {
 public:
  explicit ValueInterner(bool enabled);

  // A copy of the value; a String shares the payload of an equal text seen
  // before (when enabled), else gets a payload of its own. Texts inside lists
  // and maps are not interned.
  Value intern_string_value(const Value& value);
  // The same without a copy, for a value whose payload the database may keep
  // (a restore's own decoded values): a String's payload enters the set when
  // no equal text is there; when one is, the value gets that one's payload.
  // Disabled, the value comes back as it is.
  Value adopt(const Value& value);
  // adopt for each value in place, in order: room for all of them is made
  // at once and their probes overlap, each slot loaded a few values ahead.
  void adopt_all(std::span<Value* const> values);

  bool enabled() const { return enabled_; }
  std::size_t size() const { return size_; }
  // Drops the payloads that only the set still holds.
  void purge_unshared();
  // A value leaving the database: a String whose text only the set and this
  // value hold leaves the set; the value is then dropped.
  void release_interned_value(Value value);

 private:
  // A used slot has a payload; `hash` is kept so that growing never hashes a
  // text again and a probe compares texts only on an equal hash.
  struct Slot {
    std::uint64_t hash = 0;
    std::optional<SharedBytes> bytes;
  };

  // Keyed, so that stored texts cannot be chosen to collide.
  std::uint64_t hash_of(std::string_view s) const;
  // The slot holding the text, or the empty slot where it would go.
  std::size_t probe(std::uint64_t hash, std::string_view text) const;
  // Doubles the table until `entries` fill it at most half.
  void grow_for(std::size_t entries);
  void grow() { grow_for(size_ + 1); }
  // The value's text interned at the slot `probe` found for it.
  Value take_slot(std::size_t at, std::uint64_t hash, const Value& value);
  // Removes the entry at `at`, shifting the entries after it back so that no
  // probe sequence is broken.
  void erase_at(std::size_t at);

  // A power of two of slots, or none; on huge pages once large, so that a
  // probe at a random slot misses the cache without missing the TLB too.
  std::vector<Slot, HugePageAlloc<Slot>> slots_;
  std::size_t size_ = 0;
  std::uint64_t seed_;
  bool enabled_;
};

}  // namespace qdb
