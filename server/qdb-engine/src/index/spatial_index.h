// spatial_index.h: the spatial index set: named indexes over the spatial
// values of one property key of the nodes of one label, answering the nodes
// whose index box overlaps a query's box (the candidates the exact
// `intersects` test then decides, see db/spatial_scan.h).
//
// Boxes are ordered by their least x, so a query walks only the entries whose
// min x does not exceed its max x and tests the rest of the overlap on the
// box itself. Geography values all get the whole-world box (great-circle
// edges leave the box of their positions), so a geography index is a
// filtered scan: every query tests every entry exactly, and the caller polls
// the statement's control per candidate.
//
// In memory a node map (node -> box) and the boxes in x slabs sorted by y
// (SpatialBoxSlabs); a resident walk skips the boxes that start further left
// of the query than the widest box is wide, or further below it than the
// tallest box of their slab is tall. Paged two byte-ordered trees of
// whole-key records (integers and double bit patterns big-endian):
//   "sp:{name}"      entry key, one per present box (48 bytes):
//                    ordered min x (8) | node (8) | min x | min y | max x | max y
//   "spnode:{name}"  node record, one per indexed node (15 or 47 bytes):
//                    node (8) | domain (1) | srid (4) | dimensions (1) |
//                    present (1) [| min x | min y | max x | max y]
//                    kind-count record, one per kind (15 bytes):
//                    0xFF | domain (1) | srid (4) | dimensions (1) | count (8)
// Kind-count records sort after every node record because node ids from
// 0xFF00000000000000 on are refused. Both forms keep the count of values of
// each (domain, SRID, dimensions), which the query checks against its own.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "index/index_catalog.h"
#include "spatial/spatial_make.h"
#include "util/function_ref.h"
#include "value/spatial_value.h"

namespace qdb {

// The number of indexed values of each kind; kinds at 0 are removed.
using KindCounts = std::map<SpatialKind, std::uint64_t>;

// The first node id a spatial index refuses: kind-count records begin with 0xFF.
inline constexpr std::uint64_t kSpatialNodeLimit = 0xFF00000000000000ULL;

// Unsigned comparison of codes is numeric comparison; -0.0 is 0.0.
std::uint64_t encode_ordered_f64(double v);

std::string spatial_entry_tree_name(std::string_view index);
std::string spatial_node_tree_name(std::string_view index);
std::string sp_entry_key(std::uint64_t node, const SpatialIndexBox& box);
std::string spnode_record(std::uint64_t node, const SpatialIndexBox& box);
std::string spatial_kind_count_record(const SpatialKind& kind, std::uint64_t count);

// One present box of a resident index.
struct SpatialBoxEntry {
  std::uint64_t y_code = 0;  // encode_ordered_f64(min y)
  std::uint64_t node = 0;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  // The entry tree's order: (ordered min x, node).
  std::pair<std::uint64_t, std::uint64_t> x_key() const { return {encode_ordered_f64(min_x), node}; }
  std::pair<std::uint64_t, std::uint64_t> y_key() const { return {y_code, node}; }
};

// The present boxes of a resident index in x slabs: the slabs split the
// (ordered min x, node) keys into ranges, each slab keyed by the least key of
// its range, and a slab keeps its boxes sorted by (ordered min y, node). A
// window query reads only the slabs its x range reaches and, in each, only
// the boxes from its min y less the slab's tallest box on, so it passes over
// about the hits rather than the whole x range. An insert or removal moves at
// most one slab's entries.
class SpatialBoxSlabs {
 public:
  // A slab above this many boxes is split at its median x key.
  static constexpr std::size_t kSlab = 128;
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  void insert(const SpatialBoxEntry& e);
  void erase(const SpatialBoxEntry& e);
  // For each slab that may hold x keys from `x_from` to (x_to, any node):
  // slab() once, then f(entry) for its entries whose ordered min y lies from
  // that of `min_y` less the slab's reach up to `y_to`, in y order. Ends early
  // at an error.
  template <class S, class F>
  Result<> walk(Key x_from, std::uint64_t x_to, double min_y, std::uint64_t y_to, S&& slab, F&& f) const {
    auto it = slabs_.upper_bound(x_from);
    if (it != slabs_.begin()) --it;
    for (; it != slabs_.end() && it->first.first <= x_to; ++it) {
      QDB_TRY(slab());
      const Slab& s = it->second;
      const Key from{y_start(min_y, s.tallest), 0};
      auto at = std::lower_bound(s.boxes.begin(), s.boxes.end(), from,
                                 [](const SpatialBoxEntry& x, const Key& k) { return x.y_key() < k; });
      for (; at != s.boxes.end() && at->y_code <= y_to; ++at) QDB_TRY(f(*at));
    }
    return {};
  }

 private:
  struct Slab {
    std::vector<SpatialBoxEntry> boxes;
    // No box here is taller (max y - min y); kept through removals, as an
    // upper bound, until the slab splits.
    double tallest = 0;
  };
  // The ordered code a slab's walk starts from: no box whose min y is below
  // min_y less the tallest height reaches min_y.
  static std::uint64_t y_start(double min_y, double tallest);
  void split(std::map<Key, Slab>::iterator it);
  std::map<Key, Slab> slabs_;
};

struct SpatialMemoryIndex {
  LabelId label;
  PropKeyId key;
  std::map<std::uint64_t, SpatialIndexBox> nodes;
  SpatialBoxSlabs boxes;
  // The present boxes by the binary exponent of their width (max x - min
  // x): no box starting further left of a query than 2^(largest exponent)
  // can reach it, so a walk starts there rather than at the first box.
  std::map<int, std::uint64_t> width_scales;
  KindCounts counts;
};

struct SpatialPagedIndex {
  IndexTree entry_tree;
  IndexTree node_tree;
  LabelId label;
  PropKeyId key;
  KindCounts counts;
  // The counts the node tree's records hold (pending ones included).
  KindCounts written;

  template <class F>
  void for_each_tree(F&& f) {
    f(entry_tree);
    f(node_tree);
  }
  template <class F>
  void for_each_tree(F&& f) const {
    f(entry_tree);
    f(node_tree);
  }
};

struct SpatialIndexTraits {
  using Key = std::string;
  using Memory = SpatialMemoryIndex;
  using Paged = SpatialPagedIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::Bytewise;
};

struct SpatialIndexDef {
  std::string name;
  LabelId label;
  PropKeyId key;
  friend bool operator==(const SpatialIndexDef&, const SpatialIndexDef&) = default;
};

// What a query gives: the index's property key and the nodes whose boxes
// overlap the query's, ascending.
struct SpatialCandidates {
  PropKeyId key;
  std::vector<NodeId> nodes;
};

// "no spatial index named {}", InvalidOptions.
EngineError no_spatial_index(std::string_view name);

template <>
class IndexCatalog<SpatialIndexTraits> : public IndexCatalogBase<SpatialIndexTraits> {
 public:
  // Paged from now on; the definitions are left alone (the database declares
  // them again after this).
  void spatial_index_attach(IndexReadSource source) { attach_reader(std::move(source)); }

  // True when the caller must build the index from the existing nodes. The
  // same name on the same label and key gives false and changes nothing; on
  // another pair it is refused.
  Result<bool> create_spatial_index(std::string_view name, LabelId label, PropKeyId key);
  bool drop_spatial_index(std::string_view name) { return drop(name); }
  bool has_spatial_index(std::string_view name) const { return has(name); }
  bool covers(LabelId label, PropKeyId key) const;
  // In name order.
  std::vector<SpatialIndexDef> spatial_index_defs() const;

  // Files the node's value in every index on (label, key), replacing what
  // it had there. Node ids from kSpatialNodeLimit on are refused.
  Result<> spatial_index_insert(LabelId label, PropKeyId key, NodeId node, const SpatialValue& value);
  // Takes the node out of every index on (label, key); a node an index does
  // not hold changes nothing.
  Result<> spatial_index_remove(LabelId label, PropKeyId key, NodeId node);

  // The candidates of a query after the kind checks; poll runs at every
  // candidate and every 256 entries passed over, and its error ends the walk.
  Result<SpatialCandidates> spatial_index_query(std::string_view name, const SpatialValue& query,
                                                FunctionRef<Result<>()> poll) const;
  // The kind counts of an index (tests and listings); none without it.
  std::optional<KindCounts> spatial_index_kinds(std::string_view name) const;

  // The flush's begin step: rewrites the kind-count records that changed,
  // then hands over the trees.
  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override;

 private:
  Result<> remove_from(Entry& entry, std::uint64_t node);
};

using SpatialIndexSet = IndexCatalog<SpatialIndexTraits>;

}  // namespace qdb
