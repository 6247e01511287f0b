// composite_range_index.h: the composite-range index set: the nodes of one
// label ordered by the tuple of their values for an ordered list of property
// keys, so that a seek fixes the first properties to exact values (the
// prefix) and bounds the next one by a range. Tuples compare value by value
// with compare_values, a prefix of a tuple first.
//
// In memory an ordered map from tuple to Posting; paged a value-ordered tree
// "composite-range:{label}:{k1},{k2}..." whose keys are the tuple's
// encodings (not normalised) followed by the node id.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "index/posting.h"
#include "value/value.h"

namespace qdb {

// Tuple order: the first unequal pair decides, then the shorter tuple first.
struct TupleLess {
  using is_transparent = void;
  bool operator()(std::span<const Value> a, std::span<const Value> b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (const auto o = compare_values(a[i], b[i]); o != 0) return o < 0;
    }
    return a.size() < b.size();
  }
};

struct CompositeRangeMemoryIndex {
  std::map<std::vector<Value>, Posting, TupleLess> map;
};

struct CompositeRangeKind {
  using Key = CompositeIndexKey;
  using Memory = CompositeRangeMemoryIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::EncodedValues;
  static std::string tree_name(const Key& k) { return composite_tree_name("composite-range", k.label, k.props); }
};

template <>
class IndexCatalog<CompositeRangeKind> : public IndexCatalogBase<CompositeRangeKind> {
 public:
  using Keys = std::span<const PropKeyId>;

  Result<bool> create_composite_range_index(LabelId label, Keys keys) {
    return create(CompositeIndexKey{label, {keys.begin(), keys.end()}});
  }
  bool drop_composite_range_index(LabelId label, Keys keys) { return drop(CompositeKeyView{label, keys}); }
  bool has_composite_range_index(LabelId label, Keys keys) const { return has(CompositeKeyView{label, keys}); }

  // Refuses a tuple with a top-level Float NaN ("cannot index NaN") and a
  // key beyond kMaxIndexKey.
  Result<> composite_range_insert(LabelId label, Keys keys, std::span<const Value> tuple, NodeId node);
  void composite_range_remove(LabelId label, Keys keys, std::span<const Value> tuple, NodeId node);

  // The nodes whose tuples start with the prefix (exactly equal values) and
  // whose next value lies within the bounds; ascending, each once. None
  // without the index; an error (noted) when a paged read fails. A prefix as
  // long as the tuples makes it an exact lookup.
  Result<std::optional<std::vector<NodeId>>> composite_range_seek(LabelId label, Keys keys,
                                                                  std::span<const Value> prefix,
                                                                  const std::optional<Bound>& lower,
                                                                  const std::optional<Bound>& upper) const;
  // The same walk counting ids: the exact number below the cap, else the cap
  // (1 when the cap is 0 and anything matches). None without the index or
  // when a paged read fails.
  std::optional<std::uint64_t> composite_range_estimate(LabelId label, Keys keys, std::span<const Value> prefix,
                                                        const std::optional<Bound>& lower,
                                                        const std::optional<Bound>& upper, std::uint64_t cap) const;
};

using CompositeRangeIndexSet = IndexCatalog<CompositeRangeKind>;

}  // namespace qdb
