/*
 * Posts nodes under whole tuples of values and finds them again by exact match. An entry is either
 * a hash map from tuple to posting or a tree with one key per tuple and node, and each method of
 * the set branches on which it holds. A missing entry makes inserts and removes do nothing, so
 * callers may post without asking whether the index exists. A removal must bring the tuple the
 * node was inserted with, since the tuple is the way back to its posting.
 */
#include "index/composite_index.h"

#include <algorithm>

namespace qdb {

Result<> composite_tuple_scan(const IndexTree& tree, const PageView& view, std::span<const Value> tuple,
                              IdSink sink) {
  return scan_exact(tree, view, values_key(tuple), sink);
}

Result<> CompositeIndexSet::composite_insert(LabelId label, Keys keys, std::span<const Value> tuple, NodeId node) {
  Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return {};
  // Checked ahead of both branches, so the map and the tree refuse the same tuples.
  if (std::any_of(tuple.begin(), tuple.end(), is_nan)) return Unexpected(cannot_index_nan());
  if (auto* mem = std::get_if<CompositeMemoryIndex>(entry)) {
    // The map stores no encoded key, but the length is still checked before the tuple is added, so
    // a refusal leaves the map as it was.
    QDB_TRY(check_index_key_size_lazily([&] { return composite_tree_name("composite", label, keys); },
                                         index_key_size(tuple, true)));
    auto it = mem->map.find(tuple);
    if (it == mem->map.end()) it = mem->map.emplace(std::vector<Value>(tuple.begin(), tuple.end()), Posting{}).first;
    posting_add(it->second, node);
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(*entry);
  // The node is part of the key: nodes 4 and 9 with equal tuples are two keys in the tree, but one
  // map entry whose posting holds both.
  const ByteBuf k = composite_tree_key(tuple, node);
  QDB_TRY(check_index_key_size(tree.name(), k.size()));
  return tree.insert(k);
}

void CompositeIndexSet::composite_remove(LabelId label, Keys keys, std::span<const Value> tuple, NodeId node) {
  Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return;
  if (auto* mem = std::get_if<CompositeMemoryIndex>(entry)) {
    auto it = mem->map.find(tuple);
    if (it == mem->map.end()) return;
    posting_remove(it->second, node);
    // The tuple goes with its last node, so the map does not keep tuples that nobody holds.
    if (it->second.empty()) mem->map.erase(it);
    return;
  }
  std::get<IndexTree>(*entry).remove(composite_tree_key(tuple, node));
}

Result<std::optional<std::vector<NodeId>>> CompositeIndexSet::composite_seek(LabelId label, Keys keys,
                                                                             std::span<const Value> tuple) const {
  const Entry* entry = find(CompositeKeyView{label, keys});
  // No value means there is no such index; an index without a match answers with an empty list
  // instead.
  if (entry == nullptr) return std::nullopt;
  std::vector<NodeId> ids;
  if (const auto* mem = std::get_if<CompositeMemoryIndex>(entry)) {
    if (auto it = mem->map.find(tuple); it != mem->map.end()) it->second.append_to(ids);
    return ids;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto scan = composite_tuple_scan(std::get<IndexTree>(*entry), *v, tuple, [&](std::uint64_t id) {
    ids.push_back(NodeId(id));
    return true;
  });
  if (!scan) return Unexpected(note(std::move(scan.error())));
  return ids;
}

std::optional<std::uint64_t> CompositeIndexSet::composite_seek_estimate(LabelId label, Keys keys,
                                                                        std::span<const Value> tuple) const {
  const Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return std::nullopt;
  // The map has the count at hand in the posting's size, while the tree has to be scanned over
  // every match.
  if (const auto* mem = std::get_if<CompositeMemoryIndex>(entry)) {
    auto it = mem->map.find(tuple);
    return it == mem->map.end() ? 0 : it->second.size();
  }
  const PageView* v = view();
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  auto scan = composite_tuple_scan(std::get<IndexTree>(*entry), *v, tuple, [&](std::uint64_t) { return ++n, true; });
  // A partial count is dropped, not returned as if it were exact.
  if (!scan) {
    note(std::move(scan.error()));
    return std::nullopt;
  }
  return n;
}

}  // namespace qdb
