// The index tree flush: turns a flushing delta into node pages of the
// generation being built, rewriting only the nodes on the paths the delta
// reaches, splitting, joining small leaves, and adding or removing levels at
// the top. Runs on the flush job's copy of the tree.
#include <algorithm>
#include <unordered_map>

#include "paged/extent.h"
#include "paged/index_tree.h"

namespace qdb {

// Splits the entries into runs in their given order and returns each run's length; the lengths add
// up to the input's size. Plain greedy filling would leave a tiny last node, so the runs aim at an
// even share. With a fill of 100 and six entries of 20, n is 2 and target 60, which gives 3 and 3
// instead of 5 and 1.
std::vector<std::size_t> pack_into_nodes(std::span<const std::uint64_t> estimates) {
  std::vector<std::size_t> groups;
  if (estimates.empty()) return groups;
  std::uint64_t total = 0;
  for (std::uint64_t e : estimates) total += e;
  // Rounds up, so 120 at a fill of 100 asks for two nodes. The floor of 1 keeps the next division
  // valid when the estimates add up to zero.
  const std::uint64_t n = std::max<std::uint64_t>(1, (total + kTreeNodeFill - 1) / kTreeNodeFill);
  const std::uint64_t target = std::min((total + n - 1) / n, kTreeNodeFill);
  std::uint64_t current = 0;
  std::size_t items = 0;
  for (std::uint64_t e : estimates) {
    // An entry larger than the fill still gets in when the run is empty, and the next entry then
    // closes that run, so it ends up alone. Without the items test an oversized first entry would
    // push a run of length zero.
    if (items != 0 && (current + e > kTreeNodeFill || current >= target)) {
      groups.push_back(items);
      current = 0;
      items = 0;
    }
    current += e;
    ++items;
  }
  groups.push_back(items);
  return groups;
}

namespace {

// One change from the delta: present true puts the key in the tree, false takes it out.
struct DeltaEntry {
  KeyBytes key;
  bool present;
};

// What a rewritten node hands its parent: one pair per node standing where it stood.
struct Replacement {
  // The first key under the node, which becomes its separator in the parent. It is an owned
  // string, so it stays usable after the node it was copied from has been released.
  std::string first;
  std::uint64_t number;
};

// Counts a leaf the same way write_leaf does, 4 bytes over each key's length, so three keys of 10
// bytes make 42. The formulas have to stay equal, because rebalance_leaves compares either figure
// with kSmallLeaf.
std::uint64_t leaf_estimate(std::span<const std::string> keys) {
  std::uint64_t e = 0;
  for (const std::string& k : keys) e += k.size() + 4;
  return e;
}

std::vector<KeyBytes> views_of(std::span<const std::string> keys) {
  std::vector<KeyBytes> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(key_bytes(k));
  return out;
}

}  // namespace

// The state of one tree flush.
class TreeFlush {
 public:
  TreeFlush(IndexTree& tree, GenerationBuilder& builder, std::uint32_t store)
      : tree_(tree), builder_(builder), view_(builder.view()), store_(store), order_(tree.order_) {}

  Result<std::uint64_t> run(const TreeDelta& delta);

 private:
  // A child of an inner node that is being rewritten. rewrite_node fills these at every inner
  // level, but the keys are loaded just for the children of a level-2 node.
  struct Level2Entry {
    std::string first;
    std::uint64_t number;
    // False for a child the delta did not reach. Such a leaf is not tested for smallness, though a
    // small neighbour can still be joined with it.
    bool rewritten;
    // The leaf's keys once rebalance_leaves has loaded them; no value means not loaded, which
    // differs from an empty list.
    std::optional<std::vector<std::string>> keys;
  };

  Result<std::vector<Replacement>> rewrite_node(std::uint64_t number, std::uint8_t level,
                                                std::span<const DeltaEntry> entries);
  Result<std::vector<Replacement>> rewrite_leaf(std::uint64_t number, const IndexTreeNode& node,
                                                std::span<const DeltaEntry> entries);
  Result<std::vector<Replacement>> rebalance_leaves(std::vector<Level2Entry> entries);
  Result<std::vector<std::string>> load_leaf_keys(std::uint64_t number);
  // A node read back from this flush's pages or from the published ones.
  Result<TreeNodeRead> read_node(std::uint64_t number);
  Result<> write_leaf(std::uint64_t number, std::span<const KeyBytes> keys);
  Result<> write_node(std::uint64_t number, std::span<const std::uint8_t> payload);
  // Packs inner entries into nodes, the first under `first_number`.
  Result<std::vector<Replacement>> write_inner_groups(std::uint64_t first_number, std::span<const Replacement> items,
                                                      bool force_pairs);
  std::uint64_t take_number() { return next_node_++; }

  IndexTree& tree_;
  GenerationBuilder& builder_;
  const PageView& view_;
  // Size estimates of the leaves write_leaf wrote in this flush, by node number. A join writes
  // through write_node and leaves the old figure behind, which does no harm as that leaf is not
  // looked up again.
  std::unordered_map<std::uint64_t, std::uint64_t> estimates_;
  std::uint64_t root_ = 0;
  // Numbering starts at 1 because entry 0 of the page map holds the tree header.
  std::uint64_t next_node_ = 1;
  std::uint64_t key_count_ = 0;
  // Height of the tree: 0 is an empty tree, 1 a root that is a leaf, and from 2 on the root is an
  // inner node.
  std::uint8_t level_ = 0;
  // The changes by node number: a page run for a node written in this flush, nullopt for one
  // removed. read_node looks here first, and run hands the whole map to the builder at the end.
  PageChanges page_map_;
  std::uint64_t pages_written_ = 0;
  std::uint32_t store_;
  TreeKeyOrder order_;
};

// Returns the number of pages written. A null or empty delta returns 0 before any store is added
// and leaves pending_ as it was.
Result<std::uint64_t> IndexTree::write_delta(GenerationBuilder& builder,
                                             const std::shared_ptr<const TreeDelta>& delta) {
  if (!delta || delta->empty()) return std::uint64_t{0};
  // When the generation being built does not hold the store, the tree starts over: the old root
  // and node numbers belong to a store that is not there, so published_ is cleared before
  // TreeFlush reads it.
  if (!store_id_ || !builder.manifest().stores.contains(*store_id_)) {
    store_id_ = QDB_TRY(builder.add_named(store_kind_, name_));
    published_ = TreeRootState{};
  }
  TreeFlush flush(*this, builder, *store_id_);
  return flush.run(*delta);
}

Result<std::uint64_t> TreeFlush::run(const TreeDelta& delta) {
  const TreeRootState& p = tree_.published_;
  // A next_node of 0 means there is no earlier state, as numbering starts at 1; the member
  // defaults then describe an empty tree.
  if (p.next_node != 0) {
    root_ = p.root;
    next_node_ = p.next_node;
    key_count_ = p.key_count;
    level_ = p.level;
  }
  std::vector<DeltaEntry> entries;
  entries.reserve(delta.size());
  // The order of the delta is kept. The binary search in rewrite_node and the merge in
  // rewrite_leaf both need the entries sorted by order_.
  for (const auto& [key, present] : delta) entries.push_back({key_bytes(key), present});

  std::vector<Replacement> list;
  if (level_ != 0) {
    list = QDB_TRY(rewrite_node(root_, level_, entries));
  } else {
    std::vector<KeyBytes> keys;
    std::vector<std::uint64_t> est;
    for (const DeltaEntry& e : entries) {
      // With no tree to start from, a removal has nothing to remove.
      if (!e.present) continue;
      keys.push_back(e.key);
      est.push_back(e.key.size() + 4);
    }
    key_count_ = keys.size();
    std::size_t at = 0;
    for (std::size_t n : pack_into_nodes(est)) {
      const std::uint64_t number = take_number();
      const auto group = std::span<const KeyBytes>(keys).subspan(at, n);
      QDB_TRY(write_leaf(number, group));
      list.push_back({std::string(key_text(group.front())), number});
      at += n;
    }
    // Set even when the delta held nothing but removals; the list is then empty and the last
    // branch below puts the level back to 0.
    level_ = 1;
  }

  // Each pass adds one level and leaves fewer entries than it took, until a single root remains.
  // Five entries that cannot share nodes shrink to 3, then 2, then 1.
  while (list.size() > 1) {
    // Entries too large to share a node would give a level as wide as the
    // one below it, forever; such a level pairs them up instead.
    list = QDB_TRY(write_inner_groups(take_number(), list, true));
    ++level_;
  }

  if (list.size() == 1) {
    root_ = list.front().number;
    // Drops a root that has a single child, as often as needed: a level-3 root over one level-2
    // node with two leaves ends as a level-2 tree. The read goes through read_node because the
    // root may have been written moments ago.
    while (level_ >= 2) {
      const TreeNodeRead read = QDB_TRY(read_node(root_));
      if (read.node.is_leaf()) return Unexpected(wrong_level(tree_.name_, root_));
      if (read.node.count() != 1) break;
      page_map_[root_] = std::nullopt;
      root_ = read.node.child(0);
      --level_;
    }
  } else {
    // No leaf is left. next_node_ keeps its value, so a later flush of this store does not hand
    // out old node numbers again.
    root_ = 0;
    level_ = 0;
  }

  // Built after the levels have settled, since the root, the level and the next free number can
  // change up to this point.
  const IndexTreeHeader header{root_, level_, next_node_, key_count_};
  const auto header_bytes = header.encode();
  PageRun head = QDB_TRY(write_extent(store_, 0, builder_.watermark(), 0, header_bytes));
  pages_written_ += head.size();
  page_map_[0] = std::move(head);

  QDB_TRY(builder_.write_store_pages(store_, page_map_));
  // Reached only when the page map has been written, so a failed flush leaves pending_ alone.
  // published_ is not touched here.
  tree_.pending_ = TreeRootState{root_, next_node_, key_count_, level_};
  return pages_written_;
}

Result<TreeNodeRead> TreeFlush::read_node(std::uint64_t number) {
  if (auto it = page_map_.find(number); it != page_map_.end()) {
    // A number this flush removed must not fall through to the published pages, where the old node
    // can still be found.
    if (!it->second) return Unexpected(corrupt("index tree {} is missing node {}", tree_.name_, number));
    PageHandle handle(*it->second);
    const auto payload = QDB_TRY(ExtentHeader::parse(handle));
    const IndexTreeNode node = QDB_TRY(IndexTreeNode::parse(payload));
    return TreeNodeRead{std::move(handle), node};
  }
  return read_tree_node(view_, tree_.name_, store_, number);
}

// Applies the entries to the subtree under one node and returns what now stands in its place:
// nothing if it emptied, one pair, or several after a split. The level counts down from the
// recorded height and is checked against each node, so a damaged child link cannot lead the
// recursion astray.
Result<std::vector<Replacement>> TreeFlush::rewrite_node(std::uint64_t number, std::uint8_t level,
                                                         std::span<const DeltaEntry> entries) {
  // The flush descends through published nodes only.
  const TreeNodeRead read = QDB_TRY(read_tree_node(view_, tree_.name_, store_, number));
  const IndexTreeNode& node = read.node;
  // Damaged pages must never make key bytes be read as child numbers.
  if (!kind_fits_level(node, level)) return Unexpected(wrong_level(tree_.name_, number));
  if (level <= 1) return rewrite_leaf(number, node, entries);

  std::vector<Level2Entry> next;
  bool any = false;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < node.count(); ++i) {
    std::size_t end = entries.size();
    // Child i takes the entries below the key of child i + 1, and the last child takes the rest.
    // Under separators 10, 20 and 30, entries 5, 15 and 30 go to child 0, child 0 and child 2. An
    // entry below the first separator therefore lands in child 0.
    if (i + 1 < node.count()) {
      const KeyBytes bound = node.key(i + 1);
      end = static_cast<std::size_t>(
          std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end(),
                               [&](const DeltaEntry& e) { return compare_tree_keys(order_, e.key, bound) < 0; }) -
          entries.begin());
    }
    if (end > at) {
      auto replaced = QDB_TRY(rewrite_node(node.child(i), static_cast<std::uint8_t>(level - 1),
                                           entries.subspan(at, end - at)));
      // The child may have come back as no node or as several; the parent's list shrinks or grows
      // to match.
      for (Replacement& r : replaced) next.push_back({std::move(r.first), r.number, true, std::nullopt});
      any = true;
    } else {
      next.push_back({std::string(key_text(node.key(i))), node.child(i), false, std::nullopt});
    }
    at = end;
  }
  if (!any) return std::vector<Replacement>{{std::string(key_text(node.key(0))), number}};

  std::vector<Replacement> items;
  // The children of a level-2 node are leaves, and leaves are the one kind of node that gets
  // joined.
  if (level == 2) {
    items = QDB_TRY(rebalance_leaves(std::move(next)));
  } else {
    items.reserve(next.size());
    for (Level2Entry& e : next) items.push_back({std::move(e.first), e.number});
  }
  if (items.empty()) {
    page_map_[number] = std::nullopt;
    return std::vector<Replacement>{};
  }
  // The first group keeps this node's number. Entries too large to share a node may stay single
  // here; pairing is left to the loop in run that adds levels.
  return write_inner_groups(number, items, false);
}

// Merges the leaf's sorted keys with the sorted entries, then writes the result as one or more
// leaves. Leaf a, c with b added, c removed and d added becomes a, b, d, and key_count_ moves by
// +1, -1 and +1.
Result<std::vector<Replacement>> TreeFlush::rewrite_leaf(std::uint64_t number, const IndexTreeNode& node,
                                                         std::span<const DeltaEntry> entries) {
  std::vector<KeyBytes> keys;
  keys.reserve(node.count() + entries.size());
  std::size_t e = 0;
  for (std::uint32_t j = 0; j < node.count(); ++j) {
    const KeyBytes k = node.key(j);
    bool replaced = false;
    while (e < entries.size()) {
      const auto o = compare_tree_keys(order_, entries[e].key, k);
      if (o > 0) break;
      if (o == 0) {
        // A key that is already there is taken over from the delta without being counted again.
        if (entries[e].present) {
          keys.push_back(entries[e].key);
        } else if (key_count_ != 0) {
          --key_count_;  // a damaged count must not wrap
        }
        replaced = true;
        ++e;
        break;
      }
      if (entries[e].present) {
        keys.push_back(entries[e].key);
        ++key_count_;
      }
      // Also passes over the removal of a key the leaf does not hold, which changes neither the
      // keys nor the count.
      ++e;
    }
    if (!replaced) keys.push_back(k);
  }
  // Entries past the leaf's last key; in an empty leaf this would be all of them.
  for (; e < entries.size(); ++e) {
    if (entries[e].present) {
      keys.push_back(entries[e].key);
      ++key_count_;
    }
  }
  if (keys.empty()) {
    page_map_[number] = std::nullopt;
    return std::vector<Replacement>{};
  }
  std::vector<std::uint64_t> est;
  est.reserve(keys.size());
  for (const KeyBytes& k : keys) est.push_back(k.size() + 4);
  std::vector<Replacement> out;
  std::size_t at = 0;
  bool first = true;
  for (std::size_t n : pack_into_nodes(est)) {
    // Reusing the number for the first group replaces the old node in the page map; just the extra
    // leaves of a split take new numbers.
    const std::uint64_t id = first ? number : take_number();
    first = false;
    const auto group = std::span<const KeyBytes>(keys).subspan(at, n);
    QDB_TRY(write_leaf(id, group));
    out.push_back({std::string(key_text(group.front())), id});
    at += n;
  }
  return out;
}

Result<std::vector<Replacement>> TreeFlush::write_inner_groups(std::uint64_t first_number,
                                                               std::span<const Replacement> items, bool force_pairs) {
  std::vector<std::uint64_t> est;
  est.reserve(items.size());
  for (const Replacement& r : items) est.push_back(r.first.size() + 12);
  std::vector<std::size_t> groups = pack_into_nodes(est);
  // As many groups as items means the new level would be no narrower. Five items then become
  // groups of 2, 2 and 1. A pair may exceed kTreeNodeFill, which write_node can take since it
  // stores a node as a run of pages.
  if (force_pairs && groups.size() == items.size() && items.size() > 1) {
    groups.assign(items.size() / 2, 2);
    if (items.size() % 2 != 0) groups.push_back(1);
  }
  std::vector<Replacement> out;
  std::size_t at = 0;
  bool first = true;
  for (std::size_t n : groups) {
    const std::uint64_t id = first ? first_number : take_number();
    first = false;
    std::vector<KeyBytes> keys;
    std::vector<std::uint64_t> children;
    keys.reserve(n);
    children.reserve(n);
    for (std::size_t i = at; i < at + n; ++i) {
      keys.push_back(key_bytes(items[i].first));
      children.push_back(items[i].number);
    }
    const auto payload = IndexTreeNode::encode(TreeNodeKind::Inner, keys, children);
    QDB_TRY(write_node(id, payload));
    out.push_back({items[at].first, id});
    at += n;
  }
  return out;
}

// Goes through the leaves of one level-2 node from left to right and joins each small rewritten
// leaf with a neighbour when both fit in one node, trying the left one first. Leaves under
// different parents are not joined.
Result<std::vector<Replacement>> TreeFlush::rebalance_leaves(std::vector<Level2Entry> entries) {
  std::vector<Level2Entry> out;
  out.reserve(entries.size());
  auto write_joined = [&](const Level2Entry& e) -> Result<> {
    const auto views = views_of(*e.keys);
    const auto payload = IndexTreeNode::encode(TreeNodeKind::Leaf, views, {});
    return write_node(e.number, payload);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Level2Entry& e = entries[i];
    if (!e.rewritten) {
      out.push_back(std::move(e));
      continue;
    }
    // The recorded estimate spares reading back a leaf that is large enough.
    if (auto it = estimates_.find(e.number); it != estimates_.end() && it->second >= kSmallLeaf) {
      out.push_back(std::move(e));
      continue;
    }
    e.keys = QDB_TRY(load_leaf_keys(e.number));
    const std::uint64_t mine = leaf_estimate(*e.keys);
    if (mine >= kSmallLeaf) {
      out.push_back(std::move(e));
      continue;
    }
    if (!out.empty()) {
      Level2Entry& last = out.back();
      // The left neighbour's keys stay loaded and grow with each join, so a run of small leaves
      // can gather in one node and the size test sees the current total.
      if (!last.keys) last.keys = QDB_TRY(load_leaf_keys(last.number));
      if (leaf_estimate(*last.keys) + mine <= kTreeNodeFill) {
        for (std::string& k : *e.keys) last.keys->push_back(std::move(k));
        QDB_TRY(write_joined(last));
        // The leaf's own new pages, if it had just been written, are dropped from the map here but
        // remain counted in pages_written_.
        page_map_[e.number] = std::nullopt;
        continue;
      }
    }
    if (i + 1 < entries.size()) {
      Level2Entry& next = entries[i + 1];
      // Loaded through the page map, so a right neighbour rewritten in this flush shows its new
      // keys and not the published ones.
      next.keys = QDB_TRY(load_leaf_keys(next.number));
      if (mine + leaf_estimate(*next.keys) <= kTreeNodeFill) {
        for (std::string& k : *next.keys) e.keys->push_back(std::move(k));
        QDB_TRY(write_joined(e));
        page_map_[next.number] = std::nullopt;
        out.push_back(std::move(e));
        // The right neighbour is now part of this leaf; visiting it would list a removed node in
        // the parent.
        ++i;
        continue;
      }
    }
    // Neither neighbour had room, so the leaf stays small.
    out.push_back(std::move(e));
  }
  std::vector<Replacement> pairs;
  pairs.reserve(out.size());
  // A join appends keys on the right of the leaf that stays, so that leaf's first key is still the
  // right separator.
  for (Level2Entry& e : out) pairs.push_back({std::move(e.first), e.number});
  return pairs;
}

Result<std::vector<std::string>> TreeFlush::load_leaf_keys(std::uint64_t number) {
  // A leaf removed in this flush counts as having no keys, where read_node would report it as
  // damage.
  if (auto it = page_map_.find(number); it != page_map_.end() && !it->second) return std::vector<std::string>{};
  const TreeNodeRead read = QDB_TRY(read_node(number));
  // Children of a level-2 node are leaves; anything else is damage.
  if (!read.node.is_leaf()) return Unexpected(wrong_level(tree_.name_, number));
  return read.node.keys();
}

Result<> TreeFlush::write_leaf(std::uint64_t number, std::span<const KeyBytes> keys) {
  std::uint64_t est = 0;
  for (const KeyBytes& k : keys) est += k.size() + 4;
  // Recorded for rebalance_leaves, which uses it to decide whether the leaf must be read back.
  estimates_[number] = est;
  const auto payload = IndexTreeNode::encode(TreeNodeKind::Leaf, keys, {});
  return write_node(number, payload);
}

Result<> TreeFlush::write_node(std::uint64_t number, std::span<const std::uint8_t> payload) {
  // The header's page-index field is 32 bits wide; the page map keys by the full number.
  PageRun pages = QDB_TRY(write_extent(store_, static_cast<std::uint32_t>(number), builder_.watermark(), 0, payload));
  // Counts every run written, including one that a later join replaces or removes.
  pages_written_ += pages.size();
  page_map_[number] = std::move(pages);
  return {};
}

}  // namespace qdb
