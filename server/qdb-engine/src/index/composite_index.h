// composite_index.h: the composite index set: exact lookups on several
// properties of the nodes of one label at once, from the tuple of a node's
// values for an ordered list of property keys to the nodes holding exactly
// that tuple. The callers build the tuples (one value per key, in order).
//
// In memory a hash map from tuple to Posting under the values' own equality;
// paged a byte-ordered tree "composite:{label}:{k1},{k2}..." whose keys are
// the tuple's normalised encodings followed by the node id.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "index/posting.h"
#include "value/value.h"
#include "util/hash.h"

namespace qdb {

// Seeded, transparent hashing and equality of value tuples.
struct TupleHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(std::span<const Value> t) const {
    std::uint64_t h = seed ^ t.size();
    for (const Value& v : t) h = hash_value(v, h + kGoldenGamma);
    return h;
  }
  std::size_t operator()(const std::vector<Value>& t) const { return (*this)(std::span<const Value>(t)); }
};
struct TupleEq {
  using is_transparent = void;
  bool operator()(std::span<const Value> a, std::span<const Value> b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), ValueEq{});
  }
};

struct CompositeMemoryIndex {
  std::unordered_map<std::vector<Value>, Posting, TupleHash, TupleEq> map{0, TupleHash{random_hash_seed()}};
};

struct CompositeKind {
  using Key = CompositeIndexKey;
  using Memory = CompositeMemoryIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::Bytewise;
  static std::string tree_name(const Key& k) { return composite_tree_name("composite", k.label, k.props); }
};

// Calls the sink with each node id posted under exactly the tuple, ascending,
// while it answers go on: the keys that are the tuple's encoding and 8 bytes.
Result<> composite_tuple_scan(const IndexTree& tree, const PageView& view, std::span<const Value> tuple, IdSink sink);

template <>
class IndexCatalog<CompositeKind> : public IndexCatalogBase<CompositeKind> {
 public:
  using Keys = std::span<const PropKeyId>;

  Result<bool> create_composite_index(LabelId label, Keys keys) {
    return create(CompositeIndexKey{label, {keys.begin(), keys.end()}});
  }
  bool drop_composite_index(LabelId label, Keys keys) { return drop(CompositeKeyView{label, keys}); }
  bool has_composite_index(LabelId label, Keys keys) const { return has(CompositeKeyView{label, keys}); }

  // Refuses a tuple with a top-level Float NaN ("cannot index NaN") and a
  // key beyond kMaxIndexKey; nothing is posted then.
  Result<> composite_insert(LabelId label, Keys keys, std::span<const Value> tuple, NodeId node);
  void composite_remove(LabelId label, Keys keys, std::span<const Value> tuple, NodeId node);

  // The nodes holding the tuple, ascending; none without the index; an
  // error (noted) when a paged read fails.
  Result<std::optional<std::vector<NodeId>>> composite_seek(LabelId label, Keys keys,
                                                            std::span<const Value> tuple) const;
  // The exact count; none without the index or when a paged read fails.
  std::optional<std::uint64_t> composite_seek_estimate(LabelId label, Keys keys, std::span<const Value> tuple) const;
};

using CompositeIndexSet = IndexCatalog<CompositeKind>;

}  // namespace qdb
