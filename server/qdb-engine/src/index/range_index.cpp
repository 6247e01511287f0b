/*
 * Keeps the range indexes in step with node property values and answers range seeks over them.
 * Each change first finds the entry of its label and key, which is either an in-memory map of
 * postings or a paged tree, and then takes the path for that form. Seeks and estimates go to the
 * code shared with the relationship indexes.
 */
#include "index/range_index.h"

namespace qdb {

// Both checks come before any change, so a refused value leaves the entry as it was.
Result<> RangeIndexSet::insert_at(Entry& entry, LabelId label, PropKeyId key, const Value& value, NodeId node) {
  if (is_nan(value)) return Unexpected(cannot_index_nan());
  if (auto* mem = std::get_if<Memory>(&entry)) {
    if (!key_always_fits(value)) {
      // Memory has no tree key, yet the size limit holds here too, so both forms refuse an
      // oversized value. The name is passed as a lambda rather than built for each insert.
      QDB_TRY(check_index_key_size_lazily([&] { return range_tree_name(label, key); },
                                           index_key_size({&value, 1}, true)));
    }
    posting_add(mem->posting(value), node);
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(entry);
  const ByteBuf k = range_tree_key(value, node);
  QDB_TRY(check_index_key_size(tree.name(), k.size()));
  return tree.insert(k);
}

// A value or node that is not there is no error in memory. An emptied posting leaves the map with
// its value, so a walk meets no dead entries.
void RangeIndexSet::remove_at(Entry& entry, const Value& value, NodeId node) {
  if (auto* mem = std::get_if<Memory>(&entry)) {
    auto it = mem->map.find(value);
    if (it == mem->map.end()) return;
    posting_remove(it->second, node);
    if (it->second.empty()) mem->map.erase(it);
    return;
  }
  std::get<IndexTree>(entry).remove(range_tree_key(value, node));
}

Result<> RangeIndexSet::range_insert(LabelId label, PropKeyId key, const Value& value, NodeId node) {
  Entry* entry = find(LabelPropKey{label, key});
  // Without an index any value is accepted, NaN included, since the refusal is in insert_at.
  if (entry == nullptr) return {};
  return insert_at(*entry, label, key, value, node);
}

void RangeIndexSet::range_remove(LabelId label, PropKeyId key, const Value& value, NodeId node) {
  if (Entry* entry = find(LabelPropKey{label, key})) remove_at(*entry, value, node);
}

Result<> RangeIndexSet::range_replace(std::span<const LabelId> labels, PropKeyId key, const Value* old_value,
                                    const Value* new_value, NodeId node) {
  return for_each_label_index(labels, key, [&](LabelId label, Entry& entry) -> Result<> {
    // Only a move in memory has a map node to reuse; a paged entry, or a change with one value
    // absent, takes the two steps below.
    if (auto* mem = std::get_if<Memory>(&entry); mem != nullptr && old_value != nullptr && new_value != nullptr) {
      return move_at(*mem, label, key, *old_value, *new_value, node);
    }
    if (old_value != nullptr) remove_at(entry, *old_value, node);
    if (new_value != nullptr) return insert_at(entry, label, key, *new_value, node);
    return {};
  });
}

Result<> RangeIndexSet::move_at(Memory& mem, LabelId label, PropKeyId key, const Value& old_value,
                                const Value& new_value, NodeId node) {
  // A node that held the old value alone (most values of an index are
  // unique) leaves the map node of its posting to the new value: the map's
  // allocation and release were most of the cost of a move.
  Memory::Map::node_type spare;
  if (auto it = mem.map.find(old_value); it != mem.map.end()) {
    posting_remove(it->second, node);
    if (it->second.empty()) spare = mem.map.extract(it);
  }
  // The old value is already gone at this point, as with remove_at followed by insert_at, so a
  // refusal leaves the node under neither value.
  if (is_nan(new_value)) return Unexpected(cannot_index_nan());
  if (!key_always_fits(new_value)) {
    QDB_TRY(check_index_key_size_lazily([&] { return range_tree_name(label, key); },
                                         index_key_size({&new_value, 1}, true)));
  }
  // If node 7 alone held 5 and now holds 6, the map node of 5 gets the key 6. If 6 already has a
  // posting, node 7 joins it and the spare is freed on return.
  posting_add(mem.posting(new_value, &spare), node);
  return {};
}

Result<std::optional<std::vector<NodeId>>> RangeIndexSet::range_seek(LabelId label, PropKeyId key,
                                                                     const std::optional<Bound>& lower,
                                                                     const std::optional<Bound>& upper) const {
  return ordered_seek(LabelPropKey{label, key}, lower, upper);
}

// With a limit of 10 and postings of 4, 4 and 8 nodes, memory answers 16, as it adds whole
// postings, while a paged tree counts single entries and stops at 10.
std::optional<std::uint64_t> RangeIndexSet::range_seek_estimate(LabelId label, PropKeyId key,
                                                                const std::optional<Bound>& lower,
                                                                const std::optional<Bound>& upper,
                                                                std::uint64_t limit) const {
  return ordered_seek_estimate(LabelPropKey{label, key}, lower, upper, limit);
}

}  // namespace qdb
