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
  void grow();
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
