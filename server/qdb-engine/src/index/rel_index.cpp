#include "index/rel_index.h"

namespace qdb {

Result<> RelIndexSet::rel_insert(RelTypeId type, PropKeyId key, const Value& value, RelId rel) {
  Entry* entry = find(RelTypePropKey{type, key});
  if (entry == nullptr) return {};
  if (is_nan(value)) return Unexpected(cannot_index_nan());
  if (auto* mem = std::get_if<Memory>(entry)) {
    QDB_TRY(check_index_key_size(rel_tree_name(type, key), index_key_size({&value, 1}, false)));
    rel_posting_add(mem->map[value], rel);
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(*entry);
  const ByteBuf k = rel_tree_key(value, rel);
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
    if (it->second.empty()) mem->map.erase(it);
    return;
  }
  std::get<IndexTree>(*entry).remove(rel_tree_key(value, rel));
}

Result<std::optional<std::vector<RelId>>> RelIndexSet::rel_seek(RelTypeId type, PropKeyId key,
                                                                const std::optional<Bound>& lower,
                                                                const std::optional<Bound>& upper) const {
  const Entry* entry = find(RelTypePropKey{type, key});
  if (entry == nullptr) return std::nullopt;
  if (range_is_empty(lower, upper)) return std::vector<RelId>{};
  if (const auto* mem = std::get_if<Memory>(entry)) return mem->seek(lower, upper);
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  std::vector<RelId> ids;
  auto scan = scan_value_range(std::get<IndexTree>(*entry), *v, lower, upper, [&](std::uint64_t id) {
    ids.push_back(RelId(id));
    return true;
  });
  if (!scan) return Unexpected(note(std::move(scan.error())));
  Memory::sort_unique(ids);
  return ids;
}

std::optional<std::uint64_t> RelIndexSet::rel_seek_estimate(RelTypeId type, PropKeyId key,
                                                            const std::optional<Bound>& lower,
                                                            const std::optional<Bound>& upper,
                                                            std::uint64_t limit) const {
  const Entry* entry = find(RelTypePropKey{type, key});
  if (entry == nullptr) return std::nullopt;
  if (range_is_empty(lower, upper)) return 0;
  if (const auto* mem = std::get_if<Memory>(entry)) return mem->estimate(lower, upper, limit);
  const PageView* v = view();
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  auto scan = scan_value_range(std::get<IndexTree>(*entry), *v, lower, upper, [&](std::uint64_t) { return ++n < limit; });
  if (!scan) {
    note(std::move(scan.error()));
    return std::nullopt;
  }
  return n;
}

}  // namespace qdb
