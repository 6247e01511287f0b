/*
 * Keeps the relationship property indexes in step with values and answers range seeks over them.
 * Inserts and removals find the entry of the type and key, then work on its in-memory map or its
 * paged tree. Seeks and estimates use the code shared with the range index.
 */
#include "index/rel_index.h"

namespace qdb {

Result<> RelIndexSet::rel_insert(RelTypeId type, PropKeyId key, const Value& value, RelId rel) {
  Entry* entry = find(RelTypePropKey{type, key});
  // This comes before the NaN check, so NaN is refused only where an index exists.
  if (entry == nullptr) return {};
  if (is_nan(value)) return Unexpected(cannot_index_nan());
  if (auto* mem = std::get_if<Memory>(entry)) {
    QDB_TRY(check_index_key_size_lazily([&] { return rel_tree_name(type, key); }, index_key_size({&value, 1}, false)));
    rel_posting_add(mem->posting(value), rel);
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(*entry);
  const ByteBuf k = rel_tree_key(value, rel);
  // Checked before the insert, so an oversized key leaves the tree unchanged.
  QDB_TRY(check_index_key_size(tree.name(), k.size()));
  return tree.insert(k);
}

void RelIndexSet::rel_remove(RelTypeId type, PropKeyId key, const Value& value, RelId rel) {
  Entry* entry = find(RelTypePropKey{type, key});
  if (entry == nullptr) return;
  if (auto* mem = std::get_if<Memory>(entry)) {
    auto it = mem->map.find(value);
    if (it == mem->map.end()) return;
    rel_posting_remove(it->second, rel);
    // The map keeps no empty posting: the value goes with its last relationship.
    if (it->second.empty()) mem->map.erase(it);
    return;
  }
  std::get<IndexTree>(*entry).remove(rel_tree_key(value, rel));
}

Result<std::optional<std::vector<RelId>>> RelIndexSet::rel_seek(RelTypeId type, PropKeyId key,
                                                                const std::optional<Bound>& lower,
                                                                const std::optional<Bound>& upper) const {
  // The ids come back in id order, not value order: if relationship 9 holds 1 and relationship 4
  // holds 2, the answer is 4, 9.
  return ordered_seek(RelTypePropKey{type, key}, lower, upper);
}

std::optional<std::uint64_t> RelIndexSet::rel_seek_estimate(RelTypeId type, PropKeyId key,
                                                            const std::optional<Bound>& lower,
                                                            const std::optional<Bound>& upper,
                                                            std::uint64_t limit) const {
  return ordered_seek_estimate(RelTypePropKey{type, key}, lower, upper, limit);
}

}  // namespace qdb
