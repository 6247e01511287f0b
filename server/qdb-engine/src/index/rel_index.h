// rel_index.h: the relationship index set: which relationships of a type
// hold a property value within a range (an exact value is the range from it
// to itself), and capped counts of them. One index per (relationship type,
// property key). It behaves as the range index over relationship ids, except
// that its tree "rel:{type}:{key}" keys each value as it is (not normalised:
// the tree compares decoded values, so Decimal 1.50 is still found by 1.5).
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "index/index_catalog.h"
#include "index/index_keys.h"
#include "index/range_index.h"

namespace qdb {

struct RelKind {
  using Key = RelTypePropKey;
  using Memory = OrderedMemoryIndex<RelId>;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::EncodedValues;
  static std::string tree_name(const Key& k) { return rel_tree_name(k.type, k.prop); }
};

template <>
class IndexCatalog<RelKind> : public OrderedIndexCatalog<RelKind, RelId> {
 public:
  Result<bool> create_rel_index(RelTypeId type, PropKeyId key) { return create({type, key}); }
  bool drop_rel_index(RelTypeId type, PropKeyId key) { return drop(RelTypePropKey{type, key}); }
  bool has_rel_index(RelTypeId type, PropKeyId key) const { return has(RelTypePropKey{type, key}); }

  // Refuses a Float NaN ("cannot index NaN"), as the other kinds do, and a
  // key beyond kMaxIndexKey.
  Result<> rel_insert(RelTypeId type, PropKeyId key, const Value& value, RelId rel);
  void rel_remove(RelTypeId type, PropKeyId key, const Value& value, RelId rel);

  // As range_seek and range_seek_estimate, over relationship ids.
  Result<std::optional<std::vector<RelId>>> rel_seek(RelTypeId type, PropKeyId key, const std::optional<Bound>& lower,
                                                     const std::optional<Bound>& upper) const;
  std::optional<std::uint64_t> rel_seek_estimate(RelTypeId type, PropKeyId key, const std::optional<Bound>& lower,
                                                 const std::optional<Bound>& upper, std::uint64_t limit) const;
};

using RelIndexSet = IndexCatalog<RelKind>;

}  // namespace qdb
