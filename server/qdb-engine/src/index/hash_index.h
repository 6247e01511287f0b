// hash_index.h: the hash index set: which nodes of a label hold exactly a
// given value for a property (node index seeks, exact counts for the
// planner), and the index behind uniqueness constraints (duplicate scans and
// the write-path conflict test). One index per (label, property key).
//
// In memory a hash map from value to Posting under the values' own equality
// (Int 1 and Float 1.0 differ; Decimal 1.50 and 1.5 are equal); paged a
// byte-ordered tree "hash:{label}:{key}" of normalised value keys.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "index/posting.h"
#include "util/u64_map.h"
#include "value/value.h"

namespace qdb {

// Kinds counted by the in-memory index; Value::Kind numbers stay below it.
inline constexpr std::size_t kHashValueKinds = 32;
static_assert(static_cast<std::size_t>(Value::Kind::Table) < kHashValueKinds);

struct HashMemoryIndex {
  // Integers, the bulk of id-like keys, by their bits in a flat table (one
  // probe, no node to chase); every other value under its own equality.
  // Each integer has a home of its own: values, unlike ids, come in runs
  // that sit anywhere (blocks of two runs would share slots, and every put
  // between them would shift the rest) and with low bits in common.
  U64Map<Posting, 0, true> ints;
  std::unordered_map<Value, Posting, ValueHash, ValueEq> map{0, ValueHash{random_hash_seed()}};
  // The values held per kind: a seek of a kind the index holds none of
  // (the float and decimal forms of an integer, mostly) needs no probe.
  std::array<std::uint64_t, kHashValueKinds> kinds{};

  // The value's posting, null when the index holds none for it.
  const Posting* find(const Value& value) const;
  // The value's posting, made empty when new.
  Posting& entry(const Value& value);
  // Drops the value's posting once it is empty.
  void drop_if_empty(const Value& value);
  // Takes the node off the value's posting, dropping the posting once it is
  // empty: find, entry and drop_if_empty in one probe.
  void remove(const Value& value, NodeId node);
  // Starts loading where an integer's probe begins.
  void prefetch(const Value& value) const {
    if (value.is(Value::Kind::Int)) ints.prefetch(static_cast<std::uint64_t>(value.as_int()));
  }
  // f(value, posting) for every value held.
  template <class F>
  void for_each(F&& f) const {
    ints.for_each([&](std::uint64_t bits, const Posting& p) { f(Value::integer(static_cast<std::int64_t>(bits)), p); });
    for (const auto& [value, posting] : map) f(value, posting);
  }
};

struct HashKind {
  using Key = LabelPropKey;
  using Memory = HashMemoryIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::Bytewise;
  static std::string tree_name(const Key& k) { return hash_tree_name(k.label, k.prop); }
};

// One value of a hash index with the nodes posted under it, ascending.
struct HashEntry {
  Value value;
  std::vector<NodeId> ids;
};

template <>
class IndexCatalog<HashKind> : public IndexCatalogBase<HashKind> {
 public:
  Result<bool> create_hash_index(LabelId label, PropKeyId key) { return create({label, key}); }
  bool drop_hash_index(LabelId label, PropKeyId key) { return drop(LabelPropKey{label, key}); }
  bool has_hash_index(LabelId label, PropKeyId key) const { return has(LabelPropKey{label, key}); }

  // Refuses a Float NaN ("cannot index NaN") and a key beyond kMaxIndexKey;
  // nothing happens without the index.
  Result<> hash_insert(LabelId label, PropKeyId key, const Value& value, NodeId node);
  void hash_remove(LabelId label, PropKeyId key, const Value& value, NodeId node);
  // For each label in turn, hash_remove of the old value, then hash_insert
  // of the new one (each when given), with one look-up of the label's index.
  Result<> hash_replace(std::span<const LabelId> labels, PropKeyId key, const Value* old_value,
                        const Value* new_value, NodeId node);

  // The nodes under the value, ascending; none without the index. A paged
  // read that fails is an error (and noted), never an empty answer.
  Result<std::optional<std::vector<NodeId>>> hash_seek(LabelId label, PropKeyId key, const Value& value) const;
  // hash_seek into `out` (cleared first, its room kept); false without the
  // index.
  Result<bool> hash_seek_into(LabelId label, PropKeyId key, const Value& value, std::vector<NodeId>& out) const;
  // The exact count; none without the index or when a paged read fails.
  std::optional<std::uint64_t> hash_seek_estimate(LabelId label, PropKeyId key, const Value& value) const;
  // A value posted under two or more nodes; none without the index or when
  // every value is unique.
  Result<std::optional<Value>> find_hash_duplicate(LabelId label, PropKeyId key) const;
  // Every value with its nodes; none without the index.
  Result<std::optional<std::vector<HashEntry>>> hash_entries(LabelId label, PropKeyId key) const;
  // The write path's uniqueness test: a node other than `node` holding the
  // value, or none (also without the index).
  Result<std::optional<NodeId>> find_hash_conflict(LabelId label, PropKeyId key, const Value& value,
                                                   NodeId node) const;

 private:
  Result<> insert_at(Entry& entry, LabelId label, PropKeyId key, const Value& value, NodeId node);
  static void remove_at(Entry& entry, const Value& value, NodeId node);
};

using HashIndexSet = IndexCatalog<HashKind>;

}  // namespace qdb
