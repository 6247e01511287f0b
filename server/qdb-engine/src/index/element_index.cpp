/*
 * Turns a property value into postings of element and position, keeps them in an ordered map or a
 * paged tree, and answers seeks, counts and uniqueness questions from whichever the entry holds.
 * Inserting, removing and conflict checks take their postings from the same function, so a value
 * yields the same keys going in and coming out. Exact lookups are ranges whose two ends are the
 * same inclusive value. A paged read also needs the current view; without one it gives an error
 * or, for the counts, none.
 */
#include "index/element_index.h"

#include <algorithm>
#include <limits>

namespace qdb {
namespace {

std::optional<Bound> exactly(const Value& e) { return Bound{e, true}; }

std::vector<ElementHolder> holders_of(ElementNodes nodes) {
  std::vector<ElementHolder> out;
  out.reserve(nodes.size());
  for (auto& [node, positions] : nodes) {
    // Positions gathered under several elements arrive as separate runs, so they are put in order
    // here; the nodes are already ascending from the map.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    out.push_back({node, std::move(positions)});
  }
  return out;
}

// The in-memory postings of the elements within the bounds, merged by node.
ElementNodes memory_nodes(const ElementMemoryIndex& mem, const std::optional<Bound>& lower,
                          const std::optional<Bound>& upper) {
  ElementNodes out;
  walk_value_range(mem.map, lower, upper, [&](const Value&, const ElementNodes& nodes) {
    for (const auto& [node, positions] : nodes) {
      // A node can be reached under more than one element within the bounds. Its runs are appended
      // as they come: position 3 of one element and 0 of the next give {3, 0}, which holders_of
      // sorts.
      auto& into = out[node];
      into.insert(into.end(), positions.begin(), positions.end());
    }
    return true;
  });
  return out;
}

}  // namespace

std::vector<ElementPosting> element_postings(const Value& value) {
  std::vector<ElementPosting> out;
  if (value.is_null() || is_nan(value)) return out;
  // A lone 7 gives the posting (7, 0), just as the list [7] does, so the index does not tell the
  // two apart.
  if (!value.is(Value::Kind::List)) {
    out.push_back({value, 0});
    return out;
  }
  const auto items = value.as_list();
  // Positions are 32 bits wide; no list held in memory comes near that.
  const std::size_t n = std::min<std::size_t>(items.size(), std::numeric_limits<std::uint32_t>::max());
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i].is_null() || is_nan(items[i])) continue;
    out.push_back({items[i], static_cast<std::uint32_t>(i)});
  }
  return out;
}

Result<> element_tree_walk(const IndexTree& tree, const PageView& view, const std::optional<Bound>& lower,
                           const std::optional<Bound>& upper, ElementVisitor visitor) {
  std::vector<Value> start;
  // The start value only places the scan; check_bounds below still decides for each key whether it
  // belongs. Without a lower bound the start stays empty.
  if (lower) start.push_back(scan_start_value(lower->value));
  // The callback can only answer whether to go on, so a malformed key leaves its error here and
  // stops the scan.
  Result<> failure;
  auto scan = scan_values_prefix(tree, view, start, [&](std::span<const Value> values, std::uint64_t id) {
    // The size is tested before values[1] is touched, and the range before the cast below, where
    // 4294967296 would otherwise wrap to position 0.
    if (values.size() != 2 || !values[1].is(Value::Kind::Int) || values[1].as_int() < 0 ||
        values[1].as_int() > std::numeric_limits<std::uint32_t>::max()) {
      failure = Unexpected(corrupt("index tree {} holds a key that is not an element and its position", tree.name()));
      return false;
    }
    // Keys rise in value order, so one past the upper bound ends the walk, while one short of the
    // lower bound is merely passed over.
    switch (check_bounds(values[0], lower, upper)) {
      case BoundCheck::Skip: return true;
      case BoundCheck::Stop: return false;
      case BoundCheck::Inside: return visitor(values[0], static_cast<std::uint32_t>(values[1].as_int()), NodeId(id));
    }
    return false;
  });
  if (!scan) return scan;
  return failure;
}

Result<ElementNodes> element_exact_scan(const IndexTree& tree, const PageView& view, const Value& element) {
  ElementNodes out;
  QDB_TRY(element_tree_walk(tree, view, exactly(element), exactly(element),
                            [&](const Value&, std::uint32_t position, NodeId node) {
                              out[node].push_back(position);
                              return true;
                            }));
  // Keys run by element and then position, so when two close elements both pass the bounds, a
  // node's positions can arrive as 3, 0.
  for (auto& [node, positions] : out) std::sort(positions.begin(), positions.end());
  return out;
}

Result<> ElementIndexSet::element_insert(LabelId label, PropKeyId key, const Value& value, NodeId node) {
  Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return {};
  const std::vector<ElementPosting> postings = element_postings(value);
  if (auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    // This pass only measures; the map is first touched in the next one, so a refusal at the last
    // element leaves the index as it was. The pair has the shape of a paged key's values: the
    // element, then its position as an Int.
    for (const ElementPosting& p : postings) {
      const Value pair[] = {p.element, Value::integer(p.position)};
      QDB_TRY(check_index_key_size_lazily([&] { return element_tree_name(label, key); }, index_key_size(pair, false)));
    }
    for (const ElementPosting& p : postings) {
      auto& positions = mem->map[p.element][node];
      // Keeps the positions ascending and without repeats: with {0, 4}, posting 2 goes in before
      // the 4 and posting 4 does nothing.
      auto at = std::lower_bound(positions.begin(), positions.end(), p.position);
      if (at == positions.end() || *at != p.position) positions.insert(at, p.position);
    }
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(*entry);
  // All keys are built and measured before the first insert, so an oversized one is refused with
  // the tree unchanged.
  std::vector<ByteBuf> keys;
  keys.reserve(postings.size());
  for (const ElementPosting& p : postings) {
    keys.push_back(element_tree_key(p.element, p.position, node));
    QDB_TRY(check_index_key_size(tree.name(), keys.back().size()));
  }
  for (const ByteBuf& k : keys) QDB_TRY(tree.insert(k));
  return {};
}

// The postings are worked out again from the value, so the caller has to pass the value that was
// posted. In memory, an element, node or position that is not there is passed over.
void ElementIndexSet::element_remove(LabelId label, PropKeyId key, const Value& value, NodeId node) {
  Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return;
  const std::vector<ElementPosting> postings = element_postings(value);
  if (auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    for (const ElementPosting& p : postings) {
      auto e = mem->map.find(p.element);
      if (e == mem->map.end()) continue;
      auto n = e->second.find(node);
      if (n == e->second.end()) continue;
      auto& positions = n->second;
      if (auto at = std::find(positions.begin(), positions.end(), p.position); at != positions.end()) positions.erase(at);
      // Emptied entries go from the inside outwards. The counts and the duplicate check read the
      // size of the node map, so a node left without positions would still count as a holder. The
      // reference positions is dead once its node is erased.
      if (positions.empty()) e->second.erase(n);
      if (e->second.empty()) mem->map.erase(e);
    }
    return;
  }
  IndexTree& tree = std::get<IndexTree>(*entry);
  for (const ElementPosting& p : postings) tree.remove(element_tree_key(p.element, p.position, node));
}

Result<std::optional<std::vector<ElementHolder>>> ElementIndexSet::element_seek(LabelId label, PropKeyId key,
                                                                                const Value& element) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    return holders_of(memory_nodes(*mem, exactly(element), exactly(element)));
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto nodes = element_exact_scan(std::get<IndexTree>(*entry), *v, element);
  if (!nodes) return Unexpected(note(std::move(nodes.error())));
  return holders_of(std::move(*nodes));
}

Result<std::optional<std::vector<NodeId>>> ElementIndexSet::element_seek_range(LabelId label, PropKeyId key,
                                                                               const std::optional<Bound>& lower,
                                                                               const std::optional<Bound>& upper) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  std::vector<NodeId> ids;
  // Tested after the index lookup, so an empty range over an existing index gives an empty list
  // rather than none.
  if (range_is_empty(lower, upper)) return ids;
  if (const auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    walk_value_range(mem->map, lower, upper, [&](const Value&, const ElementNodes& nodes) {
      for (const auto& [node, positions] : nodes) ids.push_back(node);
      return true;
    });
  } else {
    const PageView* v = view();
    if (v == nullptr) return Unexpected(no_reader());
    auto walk = element_tree_walk(std::get<IndexTree>(*entry), *v, lower, upper,
                                  [&](const Value&, std::uint32_t, NodeId node) {
                                    ids.push_back(node);
                                    return true;
                                  });
    if (!walk) return Unexpected(note(std::move(walk.error())));
  }
  // A node comes up once per matching element in memory and once per matching key in the tree: [1,
  // 2, 1] with bounds 1 to 2 adds it twice or three times.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::uint64_t> ElementIndexSet::element_probe(LabelId label, PropKeyId key, const Value& element) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    return memory_nodes(*mem, exactly(element), exactly(element)).size();
  }
  const PageView* v = view();
  if (v == nullptr) return std::nullopt;
  auto nodes = element_exact_scan(std::get<IndexTree>(*entry), *v, element);
  if (!nodes) {
    // The return type has no room for an error, so it is handed to note before the caller gets
    // none.
    note(std::move(nodes.error()));
    return std::nullopt;
  }
  return nodes->size();
}

std::optional<std::uint64_t> ElementIndexSet::element_seek_estimate(LabelId label, PropKeyId key,
                                                                    const std::optional<Bound>& lower,
                                                                    const std::optional<Bound>& upper,
                                                                    std::uint64_t cap) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  if (range_is_empty(lower, upper)) return 0;
  std::uint64_t n = 0;
  if (const auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    walk_value_range(mem->map, lower, upper, [&](const Value&, const ElementNodes& nodes) {
      n += nodes.size();
      return n < cap;
    });
    return n;
  }
  const PageView* v = view();
  if (v == nullptr) return std::nullopt;
  // The key that reaches the cap is still counted and ends the walk: with a cap of 3 and ten
  // matching keys, n stops at 3.
  auto walk = element_tree_walk(std::get<IndexTree>(*entry), *v, lower, upper,
                                [&](const Value&, std::uint32_t, NodeId) { return ++n < cap; });
  if (!walk) {
    note(std::move(walk.error()));
    return std::nullopt;
  }
  return n;
}

Result<std::optional<Value>> ElementIndexSet::find_element_duplicate(LabelId label, PropKeyId key) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    for (const auto& [element, nodes] : mem->map) {
      if (nodes.size() >= 2) return element;
    }
    return std::nullopt;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  // Equal elements lie side by side; the first key of one under a node other
  // than the element's first node is the finding.
  std::optional<Value> last;
  NodeId last_node;
  std::optional<Value> duplicate;
  auto walk = element_tree_walk(std::get<IndexTree>(*entry), *v, std::nullopt, std::nullopt,
                                [&](const Value& element, std::uint32_t, NodeId node) {
                                  // last_node is read only once last is set. Comparing with the
                                  // first node is enough, since a second holder must differ from
                                  // it at some key: (5, 0, A), (5, 1, A), (5, 1, B) is decided at
                                  // the third.
                                  if (!last || compare_values(*last, element) != 0) {
                                    last = element;
                                    last_node = node;
                                    return true;
                                  }
                                  if (node == last_node) return true;
                                  duplicate = element;
                                  return false;
                                });
  if (!walk) return Unexpected(note(std::move(walk.error())));
  return duplicate;
}

Result<std::optional<Value>> ElementIndexSet::element_conflict(LabelId label, PropKeyId key, const Value& value,
                                                               NodeId node) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  const std::vector<ElementPosting> postings = element_postings(value);
  if (const auto* mem = std::get_if<ElementMemoryIndex>(entry)) {
    for (const ElementPosting& p : postings) {
      auto e = mem->map.find(p.element);
      if (e == mem->map.end()) continue;
      // Two holders always include one other than the node, and a single holder conflicts unless
      // it is the node itself. The answer is thus the same whether or not the node's own postings
      // are already in.
      if (e->second.size() > 1 || !e->second.contains(node)) return p.element;
    }
    return std::nullopt;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  // One walk per element, in the order of the value's list, so the answer is its first conflicting
  // element and not the smallest one in the tree.
  for (const ElementPosting& p : postings) {
    bool conflict = false;
    auto walk = element_tree_walk(std::get<IndexTree>(*entry), *v, exactly(p.element), exactly(p.element),
                                  [&](const Value& element, std::uint32_t, NodeId holder) {
                                    // Close numbers fall within the bounds too; only equal ones conflict.
                                    if (holder == node || compare_values(element, p.element) != 0) return true;
                                    conflict = true;
                                    return false;
                                  });
    if (!walk) return Unexpected(note(std::move(walk.error())));
    if (conflict) return p.element;
  }
  return std::nullopt;
}

}  // namespace qdb
