// The index kinds: each kind's schema mutations with the fill of a new
// index, its upkeep on writes, and its descriptions.
#include "index/index_kinds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/element_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/point_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "index/spatial_index.h"
#include "index/vector_index.h"

namespace qdb {
namespace {

bool has_label(std::span<const LabelId> labels, LabelId label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Creates an index and fills it when the create asks for it; a failed fill
// drops the index again.
template <class Create, class Fill, class Drop>
Result<> create_filled(Create&& create, Fill&& fill, Drop&& drop) {
  // On false neither the fill nor the drop runs, so an index this call did not have to fill is
  // left as it is. An error of the create returns here, also without a drop.
  const bool must_fill = QDB_TRY(create());
  if (!must_fill) return {};
  if (auto filled = fill(); !filled) {
    // The drop clears away whatever the fill had posted before it failed; the caller gets the
    // error of the fill.
    drop();
    return Unexpected(std::move(filled.error()));
  }
  return {};
}

// Stably sorts the places by their 64-bit keys: a least-significant-digit
// radix of bytes, skipping the bytes every key shares.
std::vector<std::size_t> radix_order(const std::vector<std::uint64_t>& keys) {
  const std::size_t n = keys.size();
  // Both hold places into keys, not the keys themselves. Each pass writes from order into spare
  // and then swaps the two.
  std::vector<std::size_t> order(n), spare(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::uint64_t all_and = ~std::uint64_t{0}, all_or = 0;
  for (const std::uint64_t k : keys) {
    all_and &= k;
    all_or |= k;
  }
  // A bit is set where at least two keys differ. For 0x0105 and 0x0207 the AND is 0x0005, the OR
  // 0x0307 and the result 0x0302, so the two low bytes are sorted and the other six passes are
  // skipped. One key alone gives 0 and no pass at all.
  const std::uint64_t varying = all_and ^ all_or;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    // Byte d is counted in slot d + 1, so that after the running sums slot d holds the first place
    // for byte d. With the bytes 5 and 7, slot 5 becomes 0 and slot 7 becomes 1. The extra slot
    // takes the count of byte 255.
    std::size_t count[257] = {};
    for (const std::uint64_t k : keys) ++count[((k >> shift) & 0xFF) + 1];
    for (std::size_t d = 0; d < 256; ++d) count[d + 1] += count[d];
    // Walks the places in the order of the pass before, so keys with the same byte keep the order
    // their lower bytes gave them. Walking them by index instead would undo the earlier passes.
    for (const std::size_t at : order) spare[count[(keys[at] >> shift) & 0xFF]++] = at;
    order.swap(spare);
  }
  return order;
}

// The places of the pairs in value order, stably. Numbers all of one kind,
// NaN aside, sort by a 64-bit key that orders them as compare_values does
// (-0.0 and 0.0 equal), without its dispatch per comparison; any other mix
// by the values' own order.
std::vector<std::size_t> value_order(const std::vector<std::pair<Value, NodeId>>& kept) {
  auto all_of_kind = [&](Value::Kind k) {
    return std::all_of(kept.begin(), kept.end(), [&](const auto& p) { return p.first.is(k); });
  };
  // Key i comes from pair i, so the places that radix_order returns index kept directly.
  auto keyed = [&](auto key_of) {
    std::vector<std::uint64_t> keys;
    keys.reserve(kept.size());
    for (const auto& p : kept) keys.push_back(key_of(p.first));
    return radix_order(keys);
  };
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  if (all_of_kind(Value::Kind::Int)) {
    // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFFFFFFFFFF
    // and 0 becomes 0x8000000000000000, one above it.
    return keyed([](const Value& v) { return static_cast<std::uint64_t>(v.as_int()) ^ kSign; });
  }
  // A single NaN sends the whole list to the comparison sort below, since the bit key is not made
  // to place it.
  if (all_of_kind(Value::Kind::Float) &&
      std::none_of(kept.begin(), kept.end(), [](const auto& p) { return std::isnan(p.first.as_float()); })) {
    return keyed([](const Value& v) {
      // Negative doubles order backwards as bits; -0.0 is 0.0.
      const double d = v.as_float() == 0.0 ? 0.0 : v.as_float();
      const auto bits = std::bit_cast<std::uint64_t>(d);
      // -2.0 (0xC000...) inverts to 0x3FFF..., -1.0 (0xBFF0...) inverts to 0x400F..., and 1.0
      // (0x3FF0...) gains the top bit and becomes 0xBFF0..., so the three keys rise as the numbers
      // do.
      return (bits & kSign) != 0 ? ~bits : bits | kSign;
    });
  }
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts places, which are cheap to move, and leaves the pairs where they are. Stability keeps
  // nodes with equal values in the order they were read.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ValueLess{}(kept[a].first, kept[b].first); });
  return order;
}

// Posts the value of one key of every node with the label. Everything is
// read first, so that a failed read posts nothing. An index in value order
// is posted to in that order (each value's nodes still ascending), so that
// every insertion lands beside the last one instead of anywhere in it.
template <class Post>
Result<> fill_one_key(const IndexedGraph& graph, LabelId label, PropKeyId key, Post&& post,
                      bool in_value_order = false) {
  const std::vector<NodeId> nodes = QDB_TRY(graph.nodes_with_label(label));
  std::vector<std::pair<Value, NodeId>> kept;
  kept.reserve(nodes.size());
  for (NodeId n : nodes) {
    std::optional<Value> v = QDB_TRY(graph.node_property(n, key));
    // A node without the property is passed over and gets no entry.
    if (v) kept.emplace_back(std::move(*v), n);
  }
  if (!in_value_order || kept.size() < 2) {
    // The first failed post ends the fill and leaves the earlier entries in place; it is
    // create_filled that drops the index then.
    for (const auto& [v, n] : kept) QDB_TRY(post(v, n));
    return {};
  }
  // The order visits the pairs at random: each is loaded a few steps ahead,
  // so that its wait overlaps the inserts before it.
  constexpr std::size_t kAhead = 8;
  const std::vector<std::size_t> order = value_order(kept);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The bound check keeps the look-ahead inside order for the last eight steps. The prefetch is
    // only a hint, so leaving it out would change the speed and not the result.
    if (i + kAhead < order.size()) __builtin_prefetch(&kept[order[i + kAhead]]);
    QDB_TRY(post(kept[order[i]].first, kept[order[i]].second));
  }
  return {};
}

// The tuple of a composite index from the node's properties, or none when the
// node lacks one of its keys. With a replacement, `key` takes that value
// instead (the old value of a change; none means it was absent).
std::optional<std::vector<Value>> composite_tuple(std::span<const PropKeyId> keys, std::span<const PropertyEntry> props,
                                                  PropKeyId key, const std::optional<Value>* replacement) {
  std::vector<Value> tuple;
  tuple.reserve(keys.size());
  for (PropKeyId k : keys) {
    // There are three cases: a null pointer reads every key from props, a pointer to an empty
    // optional means the key was absent, so there is no tuple, and a pointer to a value puts that
    // value in. For keys (7, 9), key 7 and an old value of 1, a node now holding 7: 2 and 9: 5
    // yields (1, 5).
    if (replacement != nullptr && k == key) {
      if (!*replacement) return std::nullopt;
      tuple.push_back(**replacement);
      continue;
    }
    // The tuple follows the order of keys, not that of props, so the same node gives the same
    // tuple however its properties are stored.
    auto it = std::find_if(props.begin(), props.end(), [&](const PropertyEntry& e) { return e.key == k; });
    if (it == props.end()) return std::nullopt;
    tuple.push_back(it->value);
  }
  return tuple;
}

// What the listings show of a kind.
struct Listing {
  std::string_view name_prefix;
  std::string_view type;
  std::optional<std::string_view> show_type;
};

IndexDescription description(Mutation create, std::string_view kind, IndexTarget target, std::uint32_t token,
                             std::vector<PropKeyId> keys, std::optional<std::string> name, const Listing& listing) {
  // The fields are filled by position, so this order has to follow the declaration of
  // IndexDescription.
  return IndexDescription{std::move(create), kind,           target,       token, std::move(keys), std::move(name),
                          listing.name_prefix, listing.type, listing.show_type};
}

// ---- one property key of a label: hash, range, element ------------------------------

struct HashTraits {
  using Set = HashIndexSet;
  using Create = Mutation::CreateIndex;
  using Drop = Mutation::DropIndex;
  // These traits are what OneKeyKind needs to know of a kind: its set, its two mutations, its
  // listing data, and the calls that create, drop, test, insert, remove and replace.
  static constexpr std::string_view kName = "hash";
  static constexpr int kDumpRank = 0;
  // A fill posts in the order the nodes are read, since a hash tree sorts by bytes and sorting the
  // values first would not bring its insertions together.
  static constexpr bool kValueOrder = false;
  static constexpr Listing kListing{"index", "RANGE", "BTREE"};
  static Result<bool> create(Set& s, LabelId l, PropKeyId k) { return s.create_hash_index(l, k); }
  static void drop(Set& s, LabelId l, PropKeyId k) { s.drop_hash_index(l, k); }
  static bool has(const Set& s, LabelId l, PropKeyId k) { return s.has_hash_index(l, k); }
  static Result<> insert(Set& s, LabelId l, PropKeyId k, const Value& v, NodeId n) { return s.hash_insert(l, k, v, n); }
  static void remove(Set& s, LabelId l, PropKeyId k, const Value& v, NodeId n) { s.hash_remove(l, k, v, n); }
  // Takes all labels of the node in one call; a null pointer stands for an absent old or new
  // value.
  static Result<> replace(Set& s, std::span<const LabelId> ls, PropKeyId k, const Value* old_v, const Value* new_v,
                          NodeId n) {
    return s.hash_replace(ls, k, old_v, new_v, n);
  }
};

struct RangeTraits {
  using Set = RangeIndexSet;
  using Create = Mutation::CreateRangeIndex;
  using Drop = Mutation::DropRangeIndex;
  static constexpr std::string_view kName = "range";
  static constexpr int kDumpRank = 1;
  // Makes the fill sort its values first, which suits a tree kept in value order.
  static constexpr bool kValueOrder = true;
  static constexpr Listing kListing{"range", "RANGE", "RANGE"};
  static Result<bool> create(Set& s, LabelId l, PropKeyId k) { return s.create_range_index(l, k); }
  static void drop(Set& s, LabelId l, PropKeyId k) { s.drop_range_index(l, k); }
  static bool has(const Set& s, LabelId l, PropKeyId k) { return s.has_range_index(l, k); }
  static Result<> insert(Set& s, LabelId l, PropKeyId k, const Value& v, NodeId n) { return s.range_insert(l, k, v, n); }
  static void remove(Set& s, LabelId l, PropKeyId k, const Value& v, NodeId n) { s.range_remove(l, k, v, n); }
  static Result<> replace(Set& s, std::span<const LabelId> ls, PropKeyId k, const Value* old_v, const Value* new_v,
                          NodeId n) {
    return s.range_replace(ls, k, old_v, new_v, n);
  }
};

struct ElementTraits {
  using Set = ElementIndexSet;
  using Create = Mutation::CreateElementIndex;
  using Drop = Mutation::DropElementIndex;
  static constexpr std::string_view kName = "element";
  static constexpr int kDumpRank = 4;
  // A fill hands over whole property values, and the order of lists is not the order of their
  // elements: [1, 9] comes before [2, 3], yet 9 files after 2. Sorting would gain little.
  static constexpr bool kValueOrder = false;
  static constexpr Listing kListing{"element", "ELEMENT", "ELEMENT"};
  static Result<bool> create(Set& s, LabelId l, PropKeyId k) { return s.create_element_index(l, k); }
  static void drop(Set& s, LabelId l, PropKeyId k) { s.drop_element_index(l, k); }
  static bool has(const Set& s, LabelId l, PropKeyId k) { return s.has_element_index(l, k); }
  static Result<> insert(Set& s, LabelId l, PropKeyId k, const Value& v, NodeId n) {
    return s.element_insert(l, k, v, n);
  }
  static void remove(Set& s, LabelId l, PropKeyId k, const Value& v, NodeId n) { s.element_remove(l, k, v, n); }
  static Result<> replace(Set& s, std::span<const LabelId> ls, PropKeyId k, const Value* old_v, const Value* new_v,
                          NodeId n) {
    for (LabelId l : ls) {
      // The old value goes out before the new one goes in. Changing [1, 2] to [1, 3] leaves
      // element 1 at the same position and so with the same key; inserting first would let the
      // removal take the fresh entry away.
      if (old_v != nullptr) remove(s, l, k, *old_v, n);
      // An error stops at this label: the labels before it are already updated, and the old entry
      // of this one is already gone.
      if (new_v != nullptr) QDB_TRY(insert(s, l, k, *new_v, n));
    }
    return {};
  }
};

// Implements an index kind over one label and one property key, with the traits class T supplying
// each call on the set. The set itself sits in the base class; since that base depends on T, it
// has to be reached through this->set_.
template <class T>
class OneKeyKind final : public IndexKindOf<typename T::Set> {
  using Create = typename T::Create;
  using Drop = typename T::Drop;

 public:
  std::string_view name() const override { return T::kName; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  int dump_rank() const override { return T::kDumpRank; }
  // Names the two mutations this kind answers for. apply, defines and inverses lean on it: what is
  // not a Create they read as a Drop, so a mutation of another kind must not reach them.
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    auto& set = this->set_;
    if (const auto* c = std::get_if<Create>(&m.op)) {
      const LabelId l = c->label;
      const PropKeyId k = c->key;
      // The three steps share one set, label and key, so a failed fill drops exactly the index
      // that was created here.
      return create_filled([&] { return T::create(set, l, k); },
                           [&] {
                             return fill_one_key(
                                 graph, l, k, [&](const Value& v, NodeId n) { return T::insert(set, l, k, v, n); },
                                 T::kValueOrder);
                           },
                           [&] { T::drop(set, l, k); });
    }
    const Drop& d = m.as<Drop>();
    T::drop(set, d.label, d.key);
    return {};
  }

  // Asks whether the index exists now, for a Create and a Drop alike; it does not tell whether the
  // mutation would succeed.
  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return T::has(this->set_, c->label, c->key);
    const Drop& d = m.as<Drop>();
    return T::has(this->set_, d.label, d.key);
  }

  // Must be asked before the mutation is applied, because it looks at the present state. Creating
  // an index that already exists, or dropping one that does not, changes nothing and so has no
  // inverse; otherwise each is undone by the other.
  std::vector<Mutation> inverses(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (T::has(this->set_, c->label, c->key)) return {};
      return {Mutation(Drop{c->label, c->key})};
    }
    const Drop& d = m.as<Drop>();
    if (!T::has(this->set_, d.label, d.key)) return {};
    return {Mutation(Create{d.label, d.key})};
  }

  void describe(std::vector<IndexDescription>& out) const override {
    this->set_.for_each_index_key([&](const LabelPropKey& k) {
      // The description carries the Create that would make the index again, rebuilt from its label
      // and key.
      out.push_back(description(Mutation(Create{k.label, k.prop}), T::kName, IndexTarget::Nodes, k.label.value, {k.prop},
                                std::nullopt, T::kListing));
    });
  }

  void add_property_keys(std::set<PropKeyId>& keys) const override {
    // A key indexed under several labels is put in once, as the result is a set.
    this->set_.for_each_index_key([&](const LabelPropKey& k) { keys.insert(k.prop); });
  }

  Result<> node_property_changed(const NodePropertyChange& c) override {
    // One look-up of each label's index for both the old and the new value.
    const Value* old_value = c.old_value ? &*c.old_value : nullptr;
    const Value* new_value = c.new_value ? &*c.new_value : nullptr;
    // Passes all labels without testing which of them have an index on the key; sorting those out
    // is left to the set.
    return T::replace(this->set_, c.labels, c.key, old_value, new_value, c.node);
  }

  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    // Every property is offered, indexed or not, so this relies on the insert passing over a key
    // that has no index on the label. The first refused insert ends the loop with the earlier
    // entries in place.
    for (const PropertyEntry& p : props) QDB_TRY(T::insert(this->set_, label, p.key, p.value, node));
    return {};
  }

  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    // The value is needed along with the node, since it is part of the key under which the entry
    // was filed.
    for (const PropertyEntry& p : props) T::remove(this->set_, label, p.key, p.value, node);
    return {};
  }
};

// ---- an ordered list of property keys of a label: composite, composite range -------

struct CompositeTraits {
  using Set = CompositeIndexSet;
  using Create = Mutation::CreateCompositeIndex;
  using Drop = Mutation::DropCompositeIndex;
  // Plays the part for KeyListKind that HashTraits plays for OneKeyKind, with a list of keys in
  // place of one and a tuple of values in place of one value. There is no replace: the kind
  // removes and inserts tuples itself.
  static constexpr std::string_view kName = "composite";
  static constexpr int kDumpRank = 2;
  static constexpr Listing kListing{"composite", "RANGE", "BTREE"};
  using Keys = std::span<const PropKeyId>;
  static Result<bool> create(Set& s, LabelId l, Keys k) { return s.create_composite_index(l, k); }
  static void drop(Set& s, LabelId l, Keys k) { s.drop_composite_index(l, k); }
  static bool has(const Set& s, LabelId l, Keys k) { return s.has_composite_index(l, k); }
  static Result<> insert(Set& s, LabelId l, Keys k, std::span<const Value> t, NodeId n) {
    return s.composite_insert(l, k, t, n);
  }
  static void remove(Set& s, LabelId l, Keys k, std::span<const Value> t, NodeId n) { s.composite_remove(l, k, t, n); }
};

struct CompositeRangeTraits {
  using Set = CompositeRangeIndexSet;
  using Create = Mutation::CreateCompositeRangeIndex;
  using Drop = Mutation::DropCompositeRangeIndex;
  // There is no value-order flag as in RangeTraits: KeyListKind fills both of its kinds in the
  // order the nodes are read.
  static constexpr std::string_view kName = "composite_range";
  static constexpr int kDumpRank = 3;
  static constexpr Listing kListing{"composite_range", "RANGE", "RANGE"};
  using Keys = std::span<const PropKeyId>;
  static Result<bool> create(Set& s, LabelId l, Keys k) { return s.create_composite_range_index(l, k); }
  static void drop(Set& s, LabelId l, Keys k) { s.drop_composite_range_index(l, k); }
  static bool has(const Set& s, LabelId l, Keys k) { return s.has_composite_range_index(l, k); }
  static Result<> insert(Set& s, LabelId l, Keys k, std::span<const Value> t, NodeId n) {
    return s.composite_range_insert(l, k, t, n);
  }
  static void remove(Set& s, LabelId l, Keys k, std::span<const Value> t, NodeId n) {
    s.composite_range_remove(l, k, t, n);
  }
};

// Implements an index kind over a label and an ordered list of property keys. A node has an entry
// only while it carries every key of the list, so each upkeep method first tries to form the tuple
// and does nothing for an index where it can't.
template <class T>
class KeyListKind final : public IndexKindOf<typename T::Set> {
  using Create = typename T::Create;
  using Drop = typename T::Drop;

 public:
  std::string_view name() const override { return T::kName; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  int dump_rank() const override { return T::kDumpRank; }
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    auto& set = this->set_;
    if (const auto* c = std::get_if<Create>(&m.op)) {
      // The lambdas borrow c, which points into the mutation. That holds because create_filled
      // runs them before it returns.
      return create_filled([&] { return T::create(set, c->label, c->keys); }, [&] { return fill(graph, *c); },
                           [&] { T::drop(set, c->label, c->keys); });
    }
    const Drop& d = m.as<Drop>();
    T::drop(set, d.label, d.keys);
    return {};
  }

  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return T::has(this->set_, c->label, c->keys);
    const Drop& d = m.as<Drop>();
    return T::has(this->set_, d.label, d.keys);
  }

  // Like its namesake in OneKeyKind this reads the present state, so it has to run before the
  // mutation does.
  std::vector<Mutation> inverses(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (T::has(this->set_, c->label, c->keys)) return {};
      return {Mutation(Drop{c->label, c->keys})};
    }
    const Drop& d = m.as<Drop>();
    if (!T::has(this->set_, d.label, d.keys)) return {};
    return {Mutation(Create{d.label, d.keys})};
  }

  void describe(std::vector<IndexDescription>& out) const override {
    this->set_.for_each_index_key([&](const CompositeIndexKey& k) {
      out.push_back(description(Mutation(Create{k.label, k.props}), T::kName, IndexTarget::Nodes, k.label.value, k.props,
                                std::nullopt, T::kListing));
    });
  }

  void add_property_keys(std::set<PropKeyId>& keys) const override {
    // Every key of every list counts, since a change to any one of them can alter a tuple.
    this->set_.for_each_index_key([&](const CompositeIndexKey& k) { keys.insert(k.props.begin(), k.props.end()); });
  }

  Result<> node_property_changed(const NodePropertyChange& c) override {
    // Picks the indexes that name the changed key and sit on a label of the node. For most writes
    // that may be none, and the node's properties are then not fetched at all.
    const std::vector<CompositeIndexKey> hit = indexes_where([&](const CompositeIndexKey& k) {
      return std::find(k.props.begin(), k.props.end(), c.key) != k.props.end() && has_label(c.labels, k.label);
    });
    if (hit.empty()) return {};
    // Fetched once for all the indexes hit. These are the properties after the change, which is
    // why the old tuple needs a replacement and the new one does not.
    const std::span<const PropertyEntry> props = QDB_TRY(c.properties.get());
    for (const CompositeIndexKey& k : hit) {
      // With an index on (7, 9) and a node holding 9: 5, changing key 7 from 1 to 2 removes (1, 5)
      // and then inserts (2, 5). If the node lacks key 9 neither tuple exists and the index is not
      // touched. If key 7 had no value before, there was no entry to remove.
      if (c.old_value) {
        if (auto t = composite_tuple(k.props, props, c.key, &c.old_value)) T::remove(this->set_, k.label, k.props, *t, c.node);
      }
      // A removed property stops here: its old tuple is gone and no full tuple can take its place.
      if (c.new_value) {
        if (auto t = composite_tuple(k.props, props, c.key, nullptr)) {
          QDB_TRY(T::insert(this->set_, k.label, k.props, *t, c.node));
        }
      }
    }
    return {};
  }

  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const CompositeIndexKey& k : indexes_where([&](const CompositeIndexKey& k) { return k.label == label; })) {
      // The key id of 0 has no effect: composite_tuple looks at it only when there is a
      // replacement, and none is passed.
      if (auto t = composite_tuple(k.props, props, PropKeyId(0), nullptr)) {
        QDB_TRY(T::insert(this->set_, k.label, k.props, *t, node));
      }
    }
    return {};
  }

  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const CompositeIndexKey& k : indexes_where([&](const CompositeIndexKey& k) { return k.label == label; })) {
      // Builds the tuple from the properties given, which must still be the ones the entry was
      // filed under, or the removal looks for another key.
      if (auto t = composite_tuple(k.props, props, PropKeyId(0), nullptr)) T::remove(this->set_, k.label, k.props, *t, node);
    }
    return {};
  }

 private:
  // Copied out: the set's map must not be walked while entries change.
  template <class Pred>
  std::vector<CompositeIndexKey> indexes_where(Pred&& pred) const {
    std::vector<CompositeIndexKey> out;
    this->set_.for_each_index_key([&](const CompositeIndexKey& k) {
      if (pred(k)) out.push_back(k);
    });
    return out;
  }

  Result<> fill(const IndexedGraph& graph, const Create& c) {
    // Reads all tuples before posting the first, so a failed read posts nothing. Nodes lacking one
    // of the keys are left out.
    const std::vector<NodeId> nodes = QDB_TRY(graph.nodes_with_label(c.label));
    std::vector<std::pair<std::vector<Value>, NodeId>> kept;
    for (NodeId n : nodes) {
      const std::vector<PropertyEntry> props = QDB_TRY(graph.node_properties(n));
      if (auto t = composite_tuple(c.keys, props, PropKeyId(0), nullptr)) kept.emplace_back(std::move(*t), n);
    }
    // A tuple that is refused ends the fill, and create_filled then drops the index with what it
    // holds so far.
    for (const auto& [t, n] : kept) QDB_TRY(T::insert(this->set_, c.label, c.keys, t, n));
    return {};
  }
};

// ---- relationship property indexes ------------------------------------------------------

class RelPropertyKind final : public IndexKindOf<RelIndexSet> {
  using Create = Mutation::CreateRelIndex;
  using Drop = Mutation::DropRelIndex;
  static constexpr Listing kListing{"rel_index", "RANGE", "RELATIONSHIP"};

 public:
  std::string_view name() const override { return "relationship"; }
  IndexTarget target() const override { return IndexTarget::Relationships; }
  // Follows the ranks 0 to 4 given by the traits of the node kinds above.
  int dump_rank() const override { return 5; }
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      // Creates by relationship type and key where the node kinds use label and key; the
      // fill-or-drop course is the same.
      return create_filled([&] { return set_.create_rel_index(c->type, c->key); }, [&] { return fill(graph, *c); },
                           [&] { set_.drop_rel_index(c->type, c->key); });
    }
    const Drop& d = m.as<Drop>();
    set_.drop_rel_index(d.type, d.key);
    return {};
  }

  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return set_.has_rel_index(c->type, c->key);
    const Drop& d = m.as<Drop>();
    return set_.has_rel_index(d.type, d.key);
  }

  // Answers from the state before the mutation: an inverse exists only where the Create would add
  // an index or the Drop would take one away.
  std::vector<Mutation> inverses(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (set_.has_rel_index(c->type, c->key)) return {};
      return {Mutation(Drop{c->type, c->key})};
    }
    const Drop& d = m.as<Drop>();
    if (!set_.has_rel_index(d.type, d.key)) return {};
    return {Mutation(Create{d.type, d.key})};
  }

  void describe(std::vector<IndexDescription>& out) const override {
    set_.for_each_index_key([&](const RelTypePropKey& k) {
      out.push_back(description(Mutation(Create{k.type, k.prop}), name(), IndexTarget::Relationships, k.type.value,
                                {k.prop}, std::nullopt, kListing));
    });
  }

  // Its keys are relationship keys: node writes never consult them.
  void add_property_keys(std::set<PropKeyId>&) const override {}

  bool indexes_rel_property(RelTypeId type, PropKeyId key) const override { return set_.has_rel_index(type, key); }

  Result<> rel_property_changed(RelId rel, RelTypeId type, PropKeyId key, const std::optional<Value>& old_value,
                                const std::optional<Value>& new_value) override {
    // Leaves early for a pair without an index, so a plain relationship write costs one look-up
    // here.
    if (!set_.has_rel_index(type, key)) return {};
    // Removal comes first: if old and new value are equal they share one key, and the other order
    // would end with no entry.
    if (old_value) set_.rel_remove(type, key, *old_value, rel);
    if (new_value) QDB_TRY(set_.rel_insert(type, key, *new_value, rel));
    return {};
  }

 private:
  // Posts each value as soon as it is read, unlike the fills that collect first. A read that fails
  // midway leaves entries behind, which go when create_filled drops the index.
  Result<> fill(const IndexedGraph& graph, const Create& c) {
    for (RelId r : QDB_TRY(graph.rels_of_type(c.type))) {
      const std::optional<Value> v = QDB_TRY(graph.rel_property(r, c.key));
      if (v) QDB_TRY(set_.rel_insert(c.type, c.key, *v, r));
    }
    return {};
  }
};

// ---- full-text indexes -----------------------------------------------------------------------

class FulltextIndexKind final : public IndexKindOf<FulltextIndexSet> {
  using Create = Mutation::CreateFulltextIndex;
  using Drop = Mutation::DropFulltextIndex;
  static constexpr Listing kListing{"fulltext", "FULLTEXT", std::nullopt};

 public:
  std::string_view name() const override { return "fulltext"; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  // Four kinds rank from this constant up: full-text at it, vector 1 above, point 2 and spatial 3.
  // That is not the order in which standard_index_kinds adds them.
  int dump_rank() const override { return kConstraintsDumpRank; }
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      const LabelId l = c->label;
      const PropKeyId k = c->key;
      // The language is given only here; the fill and later upkeep pass terms without naming it.
      return create_filled([&] { return set_.create_fulltext_index(l, k, c->language); },
                           [&] {
                             return fill_one_key(graph, l, k, [&](const Value& v, NodeId n) -> Result<> {
                               // A value that yields no terms is passed over, not refused, so
                               // nodes with other kinds of value under the key do not fail the
                               // fill.
                               if (auto terms = fulltext_value_tokens(v)) return set_.fulltext_index_document(l, k, n, *terms);
                               return {};
                             });
                           },
                           [&] { set_.drop_fulltext_index(l, k); });
    }
    const Drop& d = m.as<Drop>();
    set_.drop_fulltext_index(d.label, d.key);
    return {};
  }

  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return set_.has_fulltext_index(c->label, c->key);
    const Drop& d = m.as<Drop>();
    return set_.has_fulltext_index(d.label, d.key);
  }

  std::vector<Mutation> inverses(const Mutation& m) const override {
    std::vector<Mutation> out;
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (!set_.has_fulltext_index(c->label, c->key)) out.push_back(Mutation(Drop{c->label, c->key}));
      return out;
    }
    const Drop& d = m.as<Drop>();
    // A Drop names only label and key, so the language for the inverse has to come from the stored
    // definition, which is there only until the drop is applied. With no such index the result
    // stays empty.
    for (const FulltextIndexDef& f : set_.fulltext_index_defs()) {
      if (f.label == d.label && f.key == d.key) out.push_back(Mutation(Create{f.label, f.key, f.language}));
    }
    return out;
  }

  void describe(std::vector<IndexDescription>& out) const override {
    for (const FulltextIndexDef& d : set_.fulltext_index_defs()) {
      out.push_back(description(Mutation(Create{d.label, d.key, d.language}), name(), IndexTarget::Nodes, d.label.value,
                                {d.key}, std::nullopt, kListing));
    }
  }

  void add_property_keys(std::set<PropKeyId>& keys) const override {
    set_.for_each_index_key([&](const LabelPropKey& k) { keys.insert(k.prop); });
  }

  Result<> node_property_changed(const NodePropertyChange& c) override {
    // Both values are split into terms once, ahead of the loop, and the result serves every label.
    const auto old_terms = c.old_value ? fulltext_value_tokens(*c.old_value) : std::nullopt;
    const auto new_terms = c.new_value ? fulltext_value_tokens(*c.new_value) : std::nullopt;
    for (LabelId l : c.labels) {
      if (!set_.has_fulltext_index(l, c.key)) continue;
      // The old terms go out before the new ones go in. From "red car" to "red bus" the term for
      // red is in both, and removing last could take out what was just filed.
      if (old_terms) QDB_TRY(set_.fulltext_remove_document(l, c.key, c.node, *old_terms));
      if (new_terms) QDB_TRY(set_.fulltext_index_document(l, c.key, c.node, *new_terms));
    }
    return {};
  }

  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      // Tested before the value is split into terms, which is the costly part for a long text.
      if (!set_.has_fulltext_index(label, p.key)) continue;
      if (auto terms = fulltext_value_tokens(p.value)) QDB_TRY(set_.fulltext_index_document(label, p.key, node, *terms));
    }
    return {};
  }

  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      if (!set_.has_fulltext_index(label, p.key)) continue;
      // The removal is given the terms again, derived from the value; they match what was filed as
      // long as props holds the value that was indexed.
      if (auto terms = fulltext_value_tokens(p.value)) QDB_TRY(set_.fulltext_remove_document(label, p.key, node, *terms));
    }
    return {};
  }
};

// ---- point indexes ---------------------------------------------------------------------------------

class PointIndexKind final : public IndexKindOf<PointIndexSet> {
  using Create = Mutation::CreatePointIndex;
  using Drop = Mutation::DropPointIndex;
  static constexpr Listing kListing{"point", "POINT", std::nullopt};

 public:
  std::string_view name() const override { return "point"; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  int dump_rank() const override { return kConstraintsDumpRank + 2; }
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      const LabelId l = c->label;
      const PropKeyId k = c->prop;
      // The index is created and dropped by its name, while its entries are posted by label and
      // key.
      return create_filled([&] { return set_.create_point_index(c->name, l, k); },
                           [&] {
                             return fill_one_key(graph, l, k, [&](const Value& v, NodeId n) -> Result<> {
                               // Other kinds of value under the key are passed over without an
                               // error, so a label with mixed values can still be indexed.
                               if (v.kind() != Value::Kind::Point) return {};
                               return set_.point_index_insert(l, k, n, v.as_point());
                             });
                           },
                           [&] { set_.drop_point_index(c->name); });
    }
    set_.drop_point_index(m.as<Drop>().name);
    return {};
  }

  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return set_.has_point_index(c->name);
    return set_.has_point_index(m.as<Drop>().name);
  }

  std::vector<Mutation> inverses(const Mutation& m) const override {
    std::vector<Mutation> out;
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (!set_.has_point_index(c->name)) out.push_back(Mutation(Drop{c->name}));
      return out;
    }
    const Drop& d = m.as<Drop>();
    // A Drop holds only the name, so label and key are taken from the definition still in the set.
    // Asked after the drop, this would find nothing.
    for (const PointIndexDef& p : set_.point_index_defs()) {
      if (p.name == d.name) out.push_back(Mutation(Create{p.name, p.label, p.key}));
    }
    return out;
  }

  void describe(std::vector<IndexDescription>& out) const override {
    for (const PointIndexDef& d : set_.point_index_defs()) {
      out.push_back(description(Mutation(Create{d.name, d.label, d.key}), name(), IndexTarget::Nodes, d.label.value,
                                {d.key}, d.name, kListing));
    }
  }

  void add_property_keys(std::set<PropKeyId>& keys) const override {
    // Reads the definitions, so a key shared by several point indexes is offered several times and
    // kept once.
    for (const PointIndexDef& d : set_.point_index_defs()) keys.insert(d.key);
  }

  Result<> node_property_changed(const NodePropertyChange& c) override {
    for (LabelId l : c.labels) {
      // Removal goes by node and needs no old value, so it runs for every label, even when the old
      // value was not a point. A new value that is no point, or none at all, leaves the node
      // without an entry.
      QDB_TRY(set_.point_index_remove(l, c.key, c.node));
      if (c.new_value && c.new_value->kind() == Value::Kind::Point) {
        QDB_TRY(set_.point_index_insert(l, c.key, c.node, c.new_value->as_point()));
      }
    }
    return {};
  }

  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      if (p.value.kind() == Value::Kind::Point) QDB_TRY(set_.point_index_insert(label, p.key, node, p.value.as_point()));
    }
    return {};
  }

  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    // Called for every property whatever its kind, with the error passed on; the values themselves
    // are not needed.
    for (const PropertyEntry& p : props) QDB_TRY(set_.point_index_remove(label, p.key, node));
    return {};
  }
};

// ---- vector indexes ----------------------------------------------------------------------------------

class VectorIndexKind final : public IndexKindOf<VectorIndexSet> {
  using Create = Mutation::CreateVectorIndex;
  using Drop = Mutation::DropVectorIndex;
  static constexpr Listing kListing{"vector", "VECTOR", std::nullopt};

 public:
  std::string_view name() const override { return "vector"; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  int dump_rank() const override { return kConstraintsDumpRank + 1; }
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      // The code arrives as a bare byte, and it is tested before the cast below so that no
      // enumerator beyond the last one accepted here gets into an index.
      if (c->similarity > static_cast<std::uint8_t>(VectorSimilarity::Euclidean)) {
        return Unexpected(corrupt("vector index `{}` has unknown similarity code {}", c->name, c->similarity));
      }
      // Has to be read before the create: afterwards the name is found either way.
      const bool existed = set_.find(c->name) != nullptr;
      const bool fill = QDB_TRY(create_vector_index(set_, c->name, c->label, c->prop, c->dimensions,
                                                    static_cast<VectorSimilarity>(c->similarity)));
      if (!fill) return {};
      // An existing index keeps its own definition; a refill writes the
      // same vectors again.
      const VectorIndex* index = set_.find(c->name);
      if (auto filled = fill_vectors(graph, c->name, index->label, index->property); !filled) {
        // Only an index made by this call is dropped. One that was there before survives a failed
        // refill, a distinction create_filled does not make, which is why this method does the
        // steps itself.
        if (!existed) drop_vector_index(set_, c->name);
        return Unexpected(std::move(filled.error()));
      }
      return {};
    }
    drop_vector_index(set_, m.as<Drop>().name);
    return {};
  }

  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return set_.find(c->name) != nullptr;
    return set_.find(m.as<Drop>().name) != nullptr;
  }

  std::vector<Mutation> inverses(const Mutation& m) const override {
    std::vector<Mutation> out;
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (set_.find(c->name) == nullptr) out.push_back(Mutation(Drop{c->name}));
      return out;
    }
    // Name, label, property, dimensions and similarity all come from the stored index, as the Drop
    // gives only the name.
    if (const VectorIndex* v = set_.find(m.as<Drop>().name)) out.push_back(create_of(v->name, v->label, v->property, v->dimensions, v->similarity));
    return out;
  }

  void describe(std::vector<IndexDescription>& out) const override {
    for (const VectorIndexDef& d : vector_index_defs(set_)) {
      out.push_back(description(create_of(d.name, d.label, d.property, d.dimensions, d.similarity), name(),
                                IndexTarget::Nodes, d.label.value, {d.property}, d.name, kListing));
    }
  }

  void add_property_keys(std::set<PropKeyId>& keys) const override {
    for (const VectorIndexDef& d : vector_index_defs(set_)) keys.insert(d.property);
  }

  Result<> node_property_changed(const NodePropertyChange& c) override {
    std::optional<std::vector<double>> vec;
    // vec stays empty when the property was removed or the new value is not a vector, and update
    // then clears the entry of the node instead of writing one.
    if (c.new_value) vec = vector_of(*c.new_value);
    // One update per label serves every vector index on (label, key).
    for (LabelId l : c.labels) update(c.node, l, c.key, vec);
    return {};
  }

  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      // Tested first so that a property outside every vector index is not converted to a list of
      // doubles.
      if (set_.covers(label, p.key)) update(node, label, p.key, vector_of(p.value));
    }
    return {};
  }

  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      if (set_.covers(label, p.key)) update(node, label, p.key, std::nullopt);
    }
    return {};
  }

  std::vector<EngineError> take_repairs() override { return set_.take_repairs(); }

 private:
  static Mutation create_of(const std::string& name, LabelId label, PropKeyId property, std::uint64_t dimensions,
                            VectorSimilarity similarity) {
    // Reverses the cast made in apply: the similarity returns to its byte code and the dimensions
    // to 32 bits. The casts are written out because braces do not allow a narrowing conversion by
    // itself.
    return Mutation(Create{name, label, property, static_cast<std::uint32_t>(dimensions),
                           static_cast<std::uint8_t>(similarity)});
  }

  // Turns an optional vector into the optional span that the index takes; no vector means the node
  // has none under this key. The span borrows from vec, which the caller keeps alive for the call.
  void update(NodeId node, LabelId label, PropKeyId key, const std::optional<std::vector<double>>& vec) {
    if (vec) {
      vector_index_update(set_, label, key, node, std::span<const double>(*vec));
    } else {
      vector_index_update(set_, label, key, node, std::nullopt);
    }
  }

  // Reads every vector first, so that a failed read leaves the index untouched.
  Result<> fill_vectors(const IndexedGraph& graph, std::string_view name, LabelId label, PropKeyId key) {
    const std::vector<NodeId> nodes = QDB_TRY(graph.nodes_with_label(label));
    std::vector<std::pair<NodeId, std::vector<double>>> kept;
    for (NodeId n : nodes) {
      const std::optional<Value> v = QDB_TRY(graph.node_property(n, key));
      if (!v) continue;
      // A value that is not a vector leaves its node out of the index without failing the fill.
      if (auto vec = vector_of(*v)) kept.emplace_back(n, std::move(*vec));
    }
    // Writes to the one index of this name, whereas update reaches every vector index on the label
    // and key.
    for (const auto& [n, vec] : kept) vector_index_fill(set_, name, n, vec);
    return {};
  }
};


// ---- spatial indexes ------------------------------------------------------------------------------

class SpatialIndexKind final : public IndexKindOf<SpatialIndexSet> {
  using Create = Mutation::CreateSpatialIndex;
  using Drop = Mutation::DropSpatialIndex;
  static constexpr Listing kListing{"spatial", "SPATIAL", std::nullopt};

 public:
  std::string_view name() const override { return "spatial"; }
  IndexTarget target() const override { return IndexTarget::Nodes; }
  int dump_rank() const override { return kConstraintsDumpRank + 3; }
  std::vector<std::size_t> claimed_variants() const override {
    return {Mutation::variant_of<Create>(), Mutation::variant_of<Drop>()};
  }

  Result<> apply(const Mutation& m, const IndexedGraph& graph) override {
    if (const auto* c = std::get_if<Create>(&m.op)) {
      // As with point indexes the name identifies the index for create and drop, while fill posts
      // by label and key.
      return create_filled([&] { return set_.create_spatial_index(c->name, c->label, c->prop); },
                           [&] { return fill(graph, c->label, c->prop); },
                           [&] { set_.drop_spatial_index(c->name); });
    }
    set_.drop_spatial_index(m.as<Drop>().name);
    return {};
  }

  bool defines(const Mutation& m) const override {
    if (const auto* c = std::get_if<Create>(&m.op)) return set_.has_spatial_index(c->name);
    return set_.has_spatial_index(m.as<Drop>().name);
  }

  std::vector<Mutation> inverses(const Mutation& m) const override {
    std::vector<Mutation> out;
    if (const auto* c = std::get_if<Create>(&m.op)) {
      if (!set_.has_spatial_index(c->name)) out.push_back(Mutation(Drop{c->name}));
      return out;
    }
    const Drop& d = m.as<Drop>();
    // Looks up the definition by name, because the Drop carries neither label nor key. An unknown
    // name gives no inverse.
    for (const SpatialIndexDef& s : set_.spatial_index_defs()) {
      if (s.name == d.name) out.push_back(Mutation(Create{s.name, s.label, s.key}));
    }
    return out;
  }

  void describe(std::vector<IndexDescription>& out) const override {
    for (const SpatialIndexDef& d : set_.spatial_index_defs()) {
      out.push_back(description(Mutation(Create{d.name, d.label, d.key}), name(), IndexTarget::Nodes, d.label.value,
                                {d.key}, d.name, kListing));
    }
  }

  void add_property_keys(std::set<PropKeyId>& keys) const override {
    for (const SpatialIndexDef& d : set_.spatial_index_defs()) keys.insert(d.key);
  }

  // Any change of a covered property takes the old entry out; a spatial
  // new value goes back in.
  Result<> node_property_changed(const NodePropertyChange& c) override {
    for (LabelId l : c.labels) {
      if (!set_.covers(l, c.key)) continue;
      if (c.new_value && c.new_value->kind() == Value::Kind::Spatial) {
        // No removal runs ahead of this insert, so it relies on the insert to replace the entry
        // the node already has.
        QDB_TRY(set_.spatial_index_insert(l, c.key, c.node, c.new_value->as_spatial()));
      } else {
        // Reached when the property is gone or now holds another kind of value; the old value is
        // not consulted, so it may never have been spatial.
        QDB_TRY(set_.spatial_index_remove(l, c.key, c.node));
      }
    }
    return {};
  }

  Result<> node_label_added(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      if (p.value.kind() == Value::Kind::Spatial && set_.covers(label, p.key)) {
        QDB_TRY(set_.spatial_index_insert(label, p.key, node, p.value.as_spatial()));
      }
    }
    return {};
  }

  Result<> node_label_removed(NodeId node, LabelId label, std::span<const PropertyEntry> props) override {
    for (const PropertyEntry& p : props) {
      // Goes by coverage and not by the kind of the value, so a covered property is cleared even
      // if its value never had an entry.
      if (set_.covers(label, p.key)) QDB_TRY(set_.spatial_index_remove(label, p.key, node));
    }
    return {};
  }

 private:
  // Every value is filed as it is read, polling the statement between
  // nodes: a large label can take long, and a stopped fill drops the index.
  Result<> fill(const IndexedGraph& graph, LabelId label, PropKeyId key) {
    for (NodeId n : QDB_TRY(graph.nodes_with_label(label))) {
      // An error from the check leaves the loop like a failed read and reaches create_filled,
      // which drops the half-filled index.
      QDB_TRY(graph.check_stop());
      const std::optional<Value> v = QDB_TRY(graph.node_property(n, key));
      // The insert names the label and key, not the index being filled. A value of another kind is
      // passed over.
      if (v && v->kind() == Value::Kind::Spatial) QDB_TRY(set_.spatial_index_insert(label, key, n, v->as_spatial()));
    }
    return {};
  }
};

}  // namespace

// Builds the registry with one object of each kind above. The kinds do not depend on each other
// here; what matters is the order in which they are added.
IndexKindRegistry standard_index_kinds() {
  IndexKindRegistry registry;
  Result<> added;
  auto add = [&](std::unique_ptr<SecondaryIndexKind> kind) {
    // After the first refusal the remaining kinds are not added, so added keeps the first error
    // and that is the one printed below.
    if (added) added = registry.add(std::move(kind));
  };
  // The paged flush writes the stores in this order.
  add(std::make_unique<OneKeyKind<HashTraits>>());
  add(std::make_unique<OneKeyKind<RangeTraits>>());
  add(std::make_unique<KeyListKind<CompositeTraits>>());
  add(std::make_unique<KeyListKind<CompositeRangeTraits>>());
  add(std::make_unique<OneKeyKind<ElementTraits>>());
  add(std::make_unique<RelPropertyKind>());
  add(std::make_unique<FulltextIndexKind>());
  add(std::make_unique<PointIndexKind>());
  add(std::make_unique<VectorIndexKind>());
  add(std::make_unique<SpatialIndexKind>());
  // The list is fixed, so a refusal is a mistake in it that the first open
  // of every test run meets.
  if (!added) {
    // The function returns a registry and no Result, so a refusal can't be handed to the caller;
    // it is printed and the process ends.
    std::fprintf(stderr, "qdb: %s\n", added.error().text().c_str());
    std::abort();
  }
  return registry;
}

}  // namespace qdb
