// tree_delta.h: TreeDelta, the in-memory ordered set of an index tree's
// pending changes (key to present or removed), and the key order it sorts by.
//
// A B+-tree whose leaves keep their keys' bytes side by side in one buffer,
// with an array of end offsets and one of present flags beside it, and are
// chained in key order: an in-order walk streams memory leaf by leaf instead
// of chasing a node and a key string per entry, and a search reads a few
// inner nodes of key heads. Separators are exactly the first keys of their
// subtrees, so a leaf owns the keys from its first up to the next leaf's
// first, which lets a change beside the last one find its leaf in two
// compares.
//
// Not thread-safe; reads may run together (they change nothing, not even the
// remembered leaf). Any change invalidates every iterator and place.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qdb {

using KeyBytes = std::span<const std::uint8_t>;

inline KeyBytes key_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view key_text(KeyBytes k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

enum class TreeKeyOrder : std::uint8_t { Bytewise = 0, EncodedValues = 1 };

// Key order, a strict weak order over all byte strings. Under EncodedValues
// keys whose value part decodes sort by their values (compare_values), then
// by the trailing 8 bytes; a key shorter than 8 bytes or with a value that
// does not decode sorts after every such key, bytewise among its like.
// Scalar values are compared in place without allocating.
std::weak_ordering compare_tree_keys(TreeKeyOrder order, KeyBytes a, KeyBytes b);

// A key ordered by its tree's key order.
struct TreeKeyLess {
  using is_transparent = void;
  TreeKeyOrder order = TreeKeyOrder::Bytewise;
  bool operator()(std::string_view a, std::string_view b) const {
    if (order == TreeKeyOrder::Bytewise) return a < b;
    return compare_tree_keys(order, key_bytes(a), key_bytes(b)) < 0;
  }
};

class TreeDelta {
  struct Leaf;
  struct Inner;

 public:
  // Entries per leaf, and the key bytes past which a leaf with more than one
  // key splits before it takes another.
  static constexpr std::uint32_t kLeafEntries = 128;
  static constexpr std::size_t kLeafBytes = 8192;
  static constexpr std::uint32_t kInnerEntries = 64;

  using value_type = std::pair<std::string_view, bool>;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = TreeDelta::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    std::string_view key() const { return leaf_->key(i_); }
    bool present() const { return leaf_->present[i_]; }
    value_type operator*() const { return {key(), present()}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      if (++i_ == leaf_->count && leaf_->next != nullptr) {
        leaf_ = leaf_->next;
        i_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    const_iterator& operator--() {
      if (i_ == 0) {
        leaf_ = leaf_->prev;
        i_ = leaf_->count;
      }
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator t = *this;
      --*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.leaf_ == b.leaf_ && a.i_ == b.i_;
    }

   private:
    friend class TreeDelta;
    const_iterator(const Leaf* leaf, std::uint32_t i) : leaf_(leaf), i_(i) {}
    const Leaf* leaf_ = nullptr;
    std::uint32_t i_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // Where a key is or would go: found, or the position a new entry of the
  // key takes in the leaf that owns it. Valid until the next change.
  class Place {
   public:
    bool found() const { return found_; }

   private:
    friend class TreeDelta;
    Leaf* leaf_ = nullptr;
    std::uint32_t i_ = 0;
    bool found_ = false;
  };

  explicit TreeDelta(TreeKeyLess less = {}) : less_(less) {}
  TreeDelta(const TreeDelta& o);
  TreeDelta& operator=(const TreeDelta& o);
  TreeDelta(TreeDelta&& o) noexcept;
  TreeDelta& operator=(TreeDelta&& o) noexcept;
  ~TreeDelta();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TreeKeyLess& key_comp() const { return less_; }

  const_iterator begin() const { return {first_, 0}; }
  const_iterator end() const { return {last_, last_ == nullptr ? 0 : last_->count}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  // The first entry not below the key; the first above it.
  const_iterator lower_bound(std::string_view key) const;
  const_iterator upper_bound(std::string_view key) const;
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Finds the key's place, trying the leaf of the last change first, which
  // this remembers.
  Place place(std::string_view key);
  std::string_view key(const Place& p) const { return p.leaf_->key(p.i_); }
  bool present(const Place& p) const { return p.leaf_->present[p.i_]; }
  const_iterator at(const Place& p) const;
  // For a found place.
  void set_present(const Place& p, bool present) { p.leaf_->present[p.i_] = present; }
  void erase(const Place& p);
  // For a place not found: the key goes there.
  void insert(const Place& p, std::string_view key, bool present);
  // Adds the entry unless the key has one; whether it did.
  bool emplace(std::string_view key, bool present);
  void clear();

 private:
  struct Node {
    Inner* parent = nullptr;
    bool leaf = true;
  };
  struct Leaf : Node {
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
    std::uint32_t count = 0;
    std::array<std::uint32_t, kLeafEntries> ends{};  // the end of key i in bytes
    std::array<bool, kLeafEntries> present{};
    std::string bytes;
    std::uint32_t start(std::uint32_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    std::string_view key(std::uint32_t i) const {
      const std::uint32_t b = start(i);
      return {bytes.data() + b, ends[i] - b};
    }
  };
  // A key's first 16 bytes as two big-endian numbers, zero-padded.
  struct Head {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
  };
  struct Inner : Node {
    std::uint32_t count = 0;
    std::array<Node*, kInnerEntries> child{};
    // seps[i] for i ≥ 1: the first key of child i's subtree; seps[0] unused.
    std::array<std::string, kInnerEntries> seps;
    std::array<Head, kInnerEntries> heads{};
  };

  static Head head_of(std::string_view key);
  // The leaf that owns the key, by descent.
  Leaf* leaf_for(std::string_view key) const;
  bool owns(const Leaf* leaf, std::string_view key) const;
  std::uint32_t leaf_lower_bound(const Leaf* leaf, std::string_view key) const;
  const_iterator normal(const Leaf* leaf, std::uint32_t i) const;

  // Puts an entry at position i of a leaf with room.
  static void put(Leaf* leaf, std::uint32_t i, std::string_view key, bool present);
  // Moves entries [from, count) of a leaf to the end of another.
  static void move_tail(Leaf* from_leaf, std::uint32_t from, Leaf* to);
  static std::uint32_t index_in_parent(const Node* n);
  static std::string_view first_key(const Node* n);
  // After the first key of n's subtree changed: the one separator naming it.
  void first_changed(Node* n);
  void add_child(Inner* parent, std::uint32_t at, Node* child, std::string_view sep);
  void set_sep(Inner* p, std::uint32_t i, std::string_view sep);
  // Unlinks an emptied leaf (not the only one) and drops it from the inner nodes.
  void drop_leaf(Leaf* leaf);
  void drop_child(Node* n);
  void merge_small(Leaf* leaf);
  static void free_node(Node* n);
  void copy_from(const TreeDelta& o);

  Node* root_ = nullptr;
  Leaf* first_ = nullptr;
  Leaf* last_ = nullptr;
  Leaf* finger_ = nullptr;  // the leaf of the last change
  std::size_t size_ = 0;
  TreeKeyLess less_;
};

}  // namespace qdb
