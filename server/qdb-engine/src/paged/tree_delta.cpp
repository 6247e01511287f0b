// The delta B+-tree: descent, the remembered leaf, splits, and the removal
// and joining of leaves that keeps separators the first keys of their subtrees.
#include "paged/tree_delta.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qdb {

namespace {
// A leaf joins a neighbour once both fit in this share of a leaf, so that a
// leaf just split does not join again at the next removal.
constexpr std::uint32_t kJoinEntries = TreeDelta::kLeafEntries / 2;
// Comes to 4096 bytes and 64 entries with the header's sizes, so a freshly joined leaf can still
// take 64 short keys before it splits.
constexpr std::size_t kJoinBytes = TreeDelta::kLeafBytes / 2;
}  // namespace

// Packs the first 16 bytes so that comparing hi, then lo, as numbers agrees with bytewise order:
// "ab" gives hi 0x6162000000000000 and lo 0. Zero padding makes "a" and "a\0" share a head, so
// equal heads settle nothing and the full keys must then be compared.
TreeDelta::Head TreeDelta::head_of(std::string_view key) {
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), key.data(), std::min<std::size_t>(key.size(), 16));
  Head h;
  std::memcpy(&h.hi, b.data(), 8);
  std::memcpy(&h.lo, b.data() + 8, 8);
  // A little-endian load puts the key's first byte in the lowest bits; unswapped, later bytes
  // would outweigh earlier ones.
  if constexpr (std::endian::native == std::endian::little) {
    h.hi = __builtin_bswap64(h.hi);
    h.lo = __builtin_bswap64(h.lo);
  }
  return h;
}

TreeDelta::TreeDelta(const TreeDelta& o) : less_(o.less_) { copy_from(o); }

TreeDelta& TreeDelta::operator=(const TreeDelta& o) {
  if (this != &o) {
    clear();
    // The order is taken over before any entry is copied, because copy_from places keys with this
    // tree's less_.
    less_ = o.less_;
    copy_from(o);
  }
  return *this;
}

// The source is left as an empty tree without a root but keeps its order, so it can take entries
// again.
TreeDelta::TreeDelta(TreeDelta&& o) noexcept
    : root_(std::exchange(o.root_, nullptr)),
      first_(std::exchange(o.first_, nullptr)),
      last_(std::exchange(o.last_, nullptr)),
      finger_(std::exchange(o.finger_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      less_(o.less_) {}

TreeDelta& TreeDelta::operator=(TreeDelta&& o) noexcept {
  if (this != &o) {
    clear();
    root_ = std::exchange(o.root_, nullptr);
    first_ = std::exchange(o.first_, nullptr);
    last_ = std::exchange(o.last_, nullptr);
    finger_ = std::exchange(o.finger_, nullptr);
    size_ = std::exchange(o.size_, 0);
    less_ = o.less_;
  }
  return *this;
}

TreeDelta::~TreeDelta() { clear(); }

void TreeDelta::clear() {
  if (root_ != nullptr) free_node(root_);
  root_ = nullptr;
  first_ = last_ = finger_ = nullptr;
  size_ = 0;
}

void TreeDelta::free_node(Node* n) {
  if (n->leaf) {
    delete static_cast<Leaf*>(n);
    return;
  }
  auto* in = static_cast<Inner*>(n);
  for (std::uint32_t i = 0; i < in->count; ++i) free_node(in->child[i]);
  delete in;
}

// Needs an empty tree with less_ already set. The copy has the same entries but not the same leaf
// boundaries, since ascending inserts fill leaves afresh.
void TreeDelta::copy_from(const TreeDelta& o) {
  // In order, each entry lands at the end of the last leaf.
  for (auto it = o.begin(); it != o.end(); ++it) {
    Place p = place(it.key());
    insert(p, it.key(), it.present());
  }
}

// --- reads -------------------------------------------------------------------

TreeDelta::Leaf* TreeDelta::leaf_for(std::string_view key) const {
  const Node* n = root_;
  if (n == nullptr) return nullptr;
  // Heads follow byte order only, so under EncodedValues each step compares whole separators
  // instead.
  const bool bytewise = less_.order == TreeKeyOrder::Bytewise;
  const Head h = bytewise ? head_of(key) : Head{};
  while (!n->leaf) {
    const auto* in = static_cast<const Inner*>(n);
    // The last child whose separator is not above the key (child 0 when none).
    std::uint32_t low = 1;
    // Children before low have separators at or below the key, and those from high on are above
    // it. With separators "d" and "m" for children 1 and 2, key "f" finds "m" above and "d" not,
    // ends with low 2 and descends into child 1.
    std::uint32_t high = in->count;
    while (low < high) {
      const std::uint32_t mid = low + (high - low) / 2;
      bool above;
      if (bytewise) {
        const Head& s = in->heads[mid];
        if (s.hi != h.hi) {
          above = s.hi > h.hi;
        } else if (s.lo != h.lo) {
          above = s.lo > h.lo;
        } else {
          above = key < std::string_view(in->seps[mid]);
        }
      } else {
        above = less_(key, in->seps[mid]);
      }
      if (above) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    n = in->child[low - 1];
  }
  return const_cast<Leaf*>(static_cast<const Leaf*>(n));
}

// The first leaf has no lower bound and the last no upper one. A sole leaf therefore owns every
// key and its key(0) is not read, which matters because it may be empty.
bool TreeDelta::owns(const Leaf* leaf, std::string_view key) const {
  if (leaf->prev != nullptr && less_(key, leaf->key(0))) return false;
  return leaf->next == nullptr || less_(key, leaf->next->key(0));
}

std::uint32_t TreeDelta::leaf_lower_bound(const Leaf* leaf, std::string_view key) const {
  std::uint32_t low = 0;
  std::uint32_t high = leaf->count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (less_(leaf->key(mid), key)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// The position past a leaf's last entry is the next leaf's first. Iterators compare by leaf and
// index, so each entry needs this single form; only the last leaf keeps i == count, which is
// end().
TreeDelta::const_iterator TreeDelta::normal(const Leaf* leaf, std::uint32_t i) const {
  if (i == leaf->count && leaf->next != nullptr) return {leaf->next, 0};
  return {leaf, i};
}

TreeDelta::const_iterator TreeDelta::lower_bound(std::string_view key) const {
  const Leaf* leaf = finger_ != nullptr && owns(finger_, key) ? finger_ : leaf_for(key);
  if (leaf == nullptr) return end();
  return normal(leaf, leaf_lower_bound(leaf, key));
}

TreeDelta::const_iterator TreeDelta::upper_bound(std::string_view key) const {
  auto it = lower_bound(key);
  // Keys are distinct, so at most one entry equals the key and one step passes it.
  if (it != end() && !less_(key, it.key())) ++it;
  return it;
}

TreeDelta::const_iterator TreeDelta::find(std::string_view key) const {
  auto it = lower_bound(key);
  if (it != end() && !less_(key, it.key())) return it;
  return end();
}

// Gives an empty tree its first leaf, so a place has a leaf even when nothing is stored. The index
// may equal the leaf's count and is deliberately not moved on to the next leaf: a new key there
// belongs at the end of this one.
TreeDelta::Place TreeDelta::place(std::string_view key) {
  Place p;
  if (root_ == nullptr) {
    auto* leaf = new Leaf;
    root_ = first_ = last_ = leaf;
  }
  p.leaf_ = finger_ != nullptr && owns(finger_, key) ? finger_ : leaf_for(key);
  finger_ = p.leaf_;
  p.i_ = leaf_lower_bound(p.leaf_, key);
  p.found_ = p.i_ < p.leaf_->count && !less_(key, p.leaf_->key(p.i_));
  return p;
}

TreeDelta::const_iterator TreeDelta::at(const Place& p) const { return normal(p.leaf_, p.i_); }

// --- structure ---------------------------------------------------------------

void TreeDelta::put(Leaf* leaf, std::uint32_t i, std::string_view key, bool present) {
  const std::uint32_t b = leaf->start(i);
  leaf->bytes.insert(b, key);
  const auto n = static_cast<std::uint32_t>(key.size());
  for (std::uint32_t j = leaf->count; j > i; --j) {
    leaf->ends[j] = leaf->ends[j - 1] + n;
    leaf->present[j] = leaf->present[j - 1];
  }
  leaf->ends[i] = b + n;
  leaf->present[i] = present;
  ++leaf->count;
}

// The target must have room, and its keys must sort before the moved ones. Ends are rebased to the
// target's bytes: moving from entry 1 of ends {2, 5, 9} into an empty leaf gives {3, 7} there and
// leaves {2} behind.
void TreeDelta::move_tail(Leaf* from_leaf, std::uint32_t from, Leaf* to) {
  const std::uint32_t base = from_leaf->start(from);
  const std::uint32_t to_base = static_cast<std::uint32_t>(to->bytes.size());
  to->bytes.append(from_leaf->bytes, base, std::string::npos);
  for (std::uint32_t j = from; j < from_leaf->count; ++j) {
    to->ends[to->count] = from_leaf->ends[j] - base + to_base;
    to->present[to->count] = from_leaf->present[j];
    ++to->count;
  }
  from_leaf->bytes.resize(base);
  from_leaf->count = from;
}

std::uint32_t TreeDelta::index_in_parent(const Node* n) {
  const Inner* p = n->parent;
  std::uint32_t i = 0;
  while (p->child[i] != n) ++i;
  return i;
}

std::string_view TreeDelta::first_key(const Node* n) {
  while (!n->leaf) n = static_cast<const Inner*>(n)->child[0];
  return static_cast<const Leaf*>(n)->key(0);
}

// Separator and head change together, because leaf_for decides by the head and reads the string
// only on a tie.
void TreeDelta::set_sep(Inner* p, std::uint32_t i, std::string_view sep) {
  p->seps[i].assign(sep);
  p->heads[i] = head_of(sep);
}

// While the node is child 0, its first key is also its parent's, so the climb goes on to the first
// ancestor that is not child 0. On the leftmost path no separator names the key and nothing
// changes.
void TreeDelta::first_changed(Node* n) {
  for (Node* c = n; c->parent != nullptr; c = c->parent) {
    const std::uint32_t i = index_in_parent(c);
    if (i > 0) {
      set_sep(c->parent, i, first_key(c));
      return;
    }
  }
}

void TreeDelta::add_child(Inner* parent, std::uint32_t at, Node* child, std::string_view sep) {
  if (parent == nullptr) {
    // The node that split was the root: a new root over both.
    auto* root = new Inner;
    root->leaf = false;
    root->count = 2;
    root->child[0] = root_;
    root->child[1] = child;
    set_sep(root, 1, sep);
    root_->parent = root;
    child->parent = root;
    root_ = root;
    return;
  }
  Inner* into = parent;
  Inner* right = nullptr;
  if (parent->count == kInnerEntries) {
    // Halves, except that a child added at the end starts a node of its own
    // (as a leaf does), so that keys added in order leave full nodes behind.
    const std::uint32_t m = at == parent->count ? at : kInnerEntries / 2;
    // For a full node of 64, a child at 40 moves 32 children right and lands at 8 there; one at 32
    // ends the left node; one at 64 moves nothing and becomes the right node's only child.
    right = new Inner;
    right->leaf = false;
    for (std::uint32_t j = m; j < parent->count; ++j) {
      right->child[j - m] = parent->child[j];
      right->seps[j - m] = std::move(parent->seps[j]);
      right->heads[j - m] = parent->heads[j];
      right->child[j - m]->parent = right;
    }
    right->count = parent->count - m;
    parent->count = m;
    if (at > m || right->count == 0) {
      into = right;
      at -= m;
    }
  }
  for (std::uint32_t j = into->count; j > at; --j) {
    into->child[j] = into->child[j - 1];
    into->seps[j] = std::move(into->seps[j - 1]);
    into->heads[j] = into->heads[j - 1];
  }
  into->child[at] = child;
  set_sep(into, at, sep);
  child->parent = into;
  ++into->count;
  if (right != nullptr) {
    // right's seps[0] is the first key of its child 0, and so its own.
    const std::string right_first = right->seps[0];
    // The new node enters the level above just after the one it split from, which may split that
    // level too. For a root the index 0 is unused, since a null parent makes a new root.
    add_child(parent->parent, parent->parent == nullptr ? 0 : index_in_parent(parent) + 1, right, right_first);
  }
}

void TreeDelta::insert(const Place& p, std::string_view key, bool present) {
  Leaf* leaf = p.leaf_;
  std::uint32_t i = p.i_;
  ++size_;
  // An empty leaf takes a key of any length, so kLeafBytes is a point at which to split and not a
  // cap on a leaf's bytes.
  const bool full = leaf->count == kLeafEntries || (leaf->count > 0 && leaf->bytes.size() + key.size() > kLeafBytes);
  if (!full) {
    put(leaf, i, key, present);
    if (i == 0 && leaf->prev != nullptr) first_changed(leaf);
    return;
  }
  // Split at the middle of the bytes. A key going to the end makes a leaf
  // of its own, so a run of keys in order fills leaves instead of halving
  // them; a key before a leaf's only key (a long one) keeps the leaf, which
  // hands that key on.
  std::uint32_t m = leaf->count;
  bool to_right = true;
  if (i < leaf->count) {
    to_right = false;
    if (leaf->count == 1) {
      m = 0;
    } else {
      // Both sides keep at least one entry. With ends {3000, 6000, 8000} half is 4000, so m stops
      // at 2 and the third key moves right. A key going exactly to m ends the left leaf.
      const std::size_t half = leaf->bytes.size() / 2;
      m = 1;
      while (m < leaf->count - 1 && leaf->ends[m - 1] < half) ++m;
      to_right = i > m;
    }
  }
  auto* right = new Leaf;
  move_tail(leaf, m, right);
  if (to_right) {
    put(right, i - m, key, present);
    // The remembered leaf follows the key, so the next key of an ascending run is tried against
    // the leaf it belongs to.
    finger_ = right;
  } else {
    put(leaf, i, key, present);
  }
  right->prev = leaf;
  right->next = leaf->next;
  if (leaf->next != nullptr) {
    leaf->next->prev = right;
  } else {
    last_ = right;
  }
  leaf->next = right;
  // Must come after the key is put: when nothing was moved, the new key is the right leaf's only
  // one and thus its separator.
  add_child(leaf->parent, leaf->parent == nullptr ? 0 : index_in_parent(leaf) + 1, right, right->key(0));
  if (i == 0 && leaf->prev != nullptr) first_changed(leaf);
}

bool TreeDelta::emplace(std::string_view key, bool present) {
  const Place p = place(key);
  if (p.found()) return false;
  insert(p, key, present);
  return true;
}

// For a found place only. Removing entry 1 of ends {1, 3, 5} cuts two bytes and leaves {1, 3}.
void TreeDelta::erase(const Place& p) {
  Leaf* leaf = p.leaf_;
  const std::uint32_t i = p.i_;
  const std::uint32_t b = leaf->start(i);
  const std::uint32_t n = leaf->ends[i] - b;
  leaf->bytes.erase(b, n);
  for (std::uint32_t j = i; j + 1 < leaf->count; ++j) {
    leaf->ends[j] = leaf->ends[j + 1] - n;
    leaf->present[j] = leaf->present[j + 1];
  }
  --leaf->count;
  --size_;
  if (leaf->count == 0) {
    // A sole leaf stays as an empty root, so first_, last_ and the remembered leaf remain valid.
    if (leaf->prev != nullptr || leaf->next != nullptr) drop_leaf(leaf);
    return;
  }
  // Comes before merge_small, which may delete this leaf.
  if (i == 0 && leaf->prev != nullptr) first_changed(leaf);
  merge_small(leaf);
}

// Acts only below 32 entries, trying the next leaf first. Either way the later leaf's entries go
// to the end of the earlier one, whose first key and separator stand, so only the emptied leaf's
// separator has to go. The two leaves need not share a parent.
void TreeDelta::merge_small(Leaf* leaf) {
  if (leaf->count >= kJoinEntries / 2) return;
  auto fits = [](const Leaf* a, const Leaf* b) {
    return a->count + b->count <= kJoinEntries && a->bytes.size() + b->bytes.size() <= kJoinBytes;
  };
  if (Leaf* next = leaf->next; next != nullptr && fits(leaf, next)) {
    move_tail(next, 0, leaf);
    drop_leaf(next);
  } else if (Leaf* prev = leaf->prev; prev != nullptr && fits(prev, leaf)) {
    move_tail(leaf, 0, prev);
    drop_leaf(leaf);
  }
}

void TreeDelta::drop_leaf(Leaf* leaf) {
  Leaf* keep = leaf->prev != nullptr ? leaf->prev : leaf->next;
  if (leaf->prev != nullptr) {
    leaf->prev->next = leaf->next;
  } else {
    first_ = leaf->next;
  }
  if (leaf->next != nullptr) {
    leaf->next->prev = leaf->prev;
  } else {
    last_ = leaf->prev;
  }
  // Done before drop_child frees the leaf; keep is not null because another leaf exists.
  if (finger_ == leaf) finger_ = keep;
  drop_child(leaf);
  // A root with one child gives way to it.
  while (!root_->leaf && static_cast<Inner*>(root_)->count == 1) {
    auto* old = static_cast<Inner*>(root_);
    root_ = old->child[0];
    // A null parent is how first_changed and add_child recognise the root.
    root_->parent = nullptr;
    delete old;
  }
}

// Removes an emptied node from its parent, and a parent left empty from its own.
void TreeDelta::drop_child(Node* n) {
  Inner* p = n->parent;
  const std::uint32_t i = index_in_parent(n);
  if (n->leaf) {
    delete static_cast<Leaf*>(n);
  } else {
    delete static_cast<Inner*>(n);
  }
  for (std::uint32_t j = i; j + 1 < p->count; ++j) {
    p->child[j] = p->child[j + 1];
    p->seps[j] = std::move(p->seps[j + 1]);
    p->heads[j] = p->heads[j + 1];
  }
  --p->count;
  // The climb stops below the root at the latest, since drop_leaf is called only while another
  // leaf remains.
  if (p->count == 0) {
    drop_child(p);
    return;
  }
  // With child 0 gone, the subtree now starts at the former child 1, so the separator naming p
  // higher up must follow.
  if (i == 0) first_changed(p);
}

}  // namespace qdb
