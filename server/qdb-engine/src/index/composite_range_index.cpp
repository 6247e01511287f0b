/*
 * Answers seeks that fix the leading values of a tuple and may bound the value after them, over an
 * ordered map or a tree. Both walks begin at start_tuple and put each tuple they reach to
 * check_tuple, which passes it over, takes it or ends the walk. This relies on tuples arriving in
 * order, so that the first one past the range proves there are no more. The seek gathers the ids
 * and sorts them; the estimate runs the same walks but stops counting at a cap.
 */
#include "index/composite_range_index.h"

#include <algorithm>

namespace qdb {
namespace {

// A named object, because the seek and the estimate bind references to it in place of the caller's
// bounds.
const std::optional<Bound> kNoBound;

// Where the walk of a seek starts: the prefix, then where the lower bound's
// walk starts.
std::vector<Value> start_tuple(std::span<const Value> prefix, const std::optional<Bound>& lower) {
  // For prefix (3) the walk starts at (3), or at (3, start value) with a lower bound. The start
  // must not sort after any tuple that belongs in the answer, since the walk does not go back.
  std::vector<Value> start(prefix.begin(), prefix.end());
  if (lower) start.push_back(scan_start_value(lower->value));
  return start;
}

// What the walk does with a tuple it reaches.
BoundCheck check_tuple(std::span<const Value> tuple, std::span<const Value> prefix, const std::optional<Bound>& lower,
                       const std::optional<Bound>& upper) {
  const std::size_t n = std::min(tuple.size(), prefix.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A different leading value ends the walk because tuples come in order: for prefix (3), after
    // (3, 1) and (3, 7) the tuple (4, 0) shows that those beginning with 3 are over.
    if (compare_values(tuple[i], prefix[i]) != 0) return BoundCheck::Stop;
  }
  // No value is left for the bounds to judge, as when the prefix covers the whole tuple.
  if (tuple.size() <= prefix.size()) return BoundCheck::Inside;
  // Only the value right after the prefix is bounded. With prefix (3) and bounds 5 to 8, (3, 6, x)
  // is inside whatever x is.
  return check_bounds(tuple[prefix.size()], lower, upper);
}

// Walks the in-memory map, calling f with each posting inside.
template <class F>
void walk_memory(const CompositeRangeMemoryIndex& mem, std::span<const Value> prefix,
                 const std::optional<Bound>& lower, const std::optional<Bound>& upper, F&& f) {
  const std::vector<Value> start = start_tuple(prefix, lower);
  for (auto it = mem.map.lower_bound(std::span<const Value>(start)); it != mem.map.end(); ++it) {
    switch (check_tuple(it->first, prefix, lower, upper)) {
      // This moves the loop on, while the break below only leaves the switch; both go to the next
      // tuple. The walk ends early on Stop or when f answers false.
      case BoundCheck::Skip: continue;
      case BoundCheck::Stop: return;
      case BoundCheck::Inside:
        if (!f(it->second)) return;
        break;
    }
  }
}

Result<> walk_tree(const IndexTree& tree, const PageView& view, std::span<const Value> prefix,
                   const std::optional<Bound>& lower, const std::optional<Bound>& upper, IdSink sink) {
  const std::vector<Value> start = start_tuple(prefix, lower);
  // The same decisions as in walk_memory, turned into the scan's go on or stop. Here the sink gets
  // one id at a time, not a whole posting.
  return scan_values_prefix(tree, view, start, [&](std::span<const Value> tuple, std::uint64_t id) {
    switch (check_tuple(tuple, prefix, lower, upper)) {
      case BoundCheck::Skip: return true;
      case BoundCheck::Stop: return false;
      case BoundCheck::Inside: return sink(id);
    }
    return false;
  });
}

}  // namespace

Result<> CompositeRangeIndexSet::composite_range_insert(LabelId label, Keys keys, std::span<const Value> tuple,
                                                        NodeId node) {
  Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return {};
  // Comes before either form of the index is touched, so a refused tuple leaves nothing posted.
  if (std::any_of(tuple.begin(), tuple.end(), is_nan)) return Unexpected(cannot_index_nan());
  if (auto* mem = std::get_if<Memory>(entry)) {
    QDB_TRY(check_index_key_size_lazily([&] { return composite_tree_name("composite-range", label, keys); },
                                         index_key_size(tuple, false)));
    auto it = mem->map.find(tuple);
    if (it == mem->map.end()) it = mem->map.emplace(std::vector<Value>(tuple.begin(), tuple.end()), Posting{}).first;
    posting_add(it->second, node);
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(*entry);
  const ByteBuf k = composite_range_tree_key(tuple, node);
  QDB_TRY(check_index_key_size(tree.name(), k.size()));
  return tree.insert(k);
}

void CompositeRangeIndexSet::composite_range_remove(LabelId label, Keys keys, std::span<const Value> tuple,
                                                    NodeId node) {
  Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return;
  if (auto* mem = std::get_if<Memory>(entry)) {
    auto it = mem->map.find(tuple);
    if (it == mem->map.end()) return;
    posting_remove(it->second, node);
    // Keeps each tuple a walk reaches backed by at least one node.
    if (it->second.empty()) mem->map.erase(it);
    return;
  }
  // The key must be built as the insert built it, from the same tuple and node, or it would not
  // match the stored one.
  std::get<IndexTree>(*entry).remove(composite_range_tree_key(tuple, node));
}

// A whole tuple as the prefix is an exact lookup: the bounds do not apply
// (appended to the start of the walk they would pass every tuple equal to it).
Result<std::optional<std::vector<NodeId>>> CompositeRangeIndexSet::composite_range_seek(
    LabelId label, Keys keys, std::span<const Value> prefix, const std::optional<Bound>& lower,
    const std::optional<Bound>& upper) const {
  const Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return std::nullopt;
  // With two keys, prefix (3, 5) is whole and (3) is not. The bounds are replaced before the
  // emptiness test below, so contradictory bounds cannot empty an exact lookup.
  const bool whole = prefix.size() >= keys.size();
  const std::optional<Bound>& lo = whole ? kNoBound : lower;
  const std::optional<Bound>& hi = whole ? kNoBound : upper;
  std::vector<NodeId> ids;
  if (range_is_empty(lo, hi)) return ids;
  if (const auto* mem = std::get_if<Memory>(entry)) {
    walk_memory(*mem, prefix, lo, hi, [&](const Posting& p) {
      p.append_to(ids);
      return true;
    });
  } else {
    const PageView* v = view();
    if (v == nullptr) return Unexpected(no_reader());
    auto scan = walk_tree(std::get<IndexTree>(*entry), *v, prefix, lo, hi, [&](std::uint64_t id) {
      ids.push_back(NodeId(id));
      return true;
    });
    if (!scan) return Unexpected(note(std::move(scan.error())));
  }
  // The walk yields ids in tuple order: (3, 1) held by node 9 and (3, 2) by node 4 give 9, 4,
  // sorted here to 4, 9. Sorting also brings equal ids together, which unique needs to drop a node
  // met under more than one tuple.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::uint64_t> CompositeRangeIndexSet::composite_range_estimate(LabelId label, Keys keys,
                                                                              std::span<const Value> prefix,
                                                                              const std::optional<Bound>& lower,
                                                                              const std::optional<Bound>& upper,
                                                                              std::uint64_t cap) const {
  const Entry* entry = find(CompositeKeyView{label, keys});
  if (entry == nullptr) return std::nullopt;
  const bool whole = prefix.size() >= keys.size();
  const std::optional<Bound>& lo = whole ? kNoBound : lower;
  const std::optional<Bound>& hi = whole ? kNoBound : upper;
  if (range_is_empty(lo, hi)) return 0;
  // Even a cap of 0 lets the first match be counted before the walk stops, so the least limit is
  // 1, and map and tree then agree.
  const std::uint64_t at_most = std::max<std::uint64_t>(cap, 1);
  std::uint64_t n = 0;
  if (const auto* mem = std::get_if<Memory>(entry)) {
    walk_memory(*mem, prefix, lo, hi, [&](const Posting& p) {
      // Adds whole postings, so the count can overshoot: with cap 10, postings of 4 and 8 give 12,
      // cut to 10 below. The tree counts single ids and stops at 10 by itself. Unlike the seek,
      // neither removes repeated nodes.
      n += p.size();
      return n < cap;
    });
    return std::min(n, at_most);
  }
  const PageView* v = view();
  if (v == nullptr) return std::nullopt;
  auto scan = walk_tree(std::get<IndexTree>(*entry), *v, prefix, lo, hi, [&](std::uint64_t) { return ++n < cap; });
  if (!scan) {
    note(std::move(scan.error()));
    return std::nullopt;
  }
  return n;
}

}  // namespace qdb
