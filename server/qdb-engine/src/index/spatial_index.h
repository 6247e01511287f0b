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
// In memory a node map (node -> box) and a box map ordered by (ordered code
// of min x, node); a resident walk also skips the boxes that start further
// left of the query than the widest box is wide. Paged two byte-ordered trees of whole-key records (integers and
// double bit patterns big-endian):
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

// One present box in the order of the paged entry tree.
struct SpatialBoxEntry {
  std::uint64_t code = 0;  // encode_ordered_f64(min x)
  std::uint64_t node = 0;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::pair<std::uint64_t, std::uint64_t> key() const { return {code, node}; }
};

// The present boxes of a resident index in (code, node) order, kept in
// sorted runs of at most kRun entries keyed by their first entry: a walk
// reads each run from contiguous memory, and an insert or removal moves at
// most one run's entries.
class SpatialBoxRuns {
 public:
  static constexpr std::size_t kRun = 128;
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  void insert(const SpatialBoxEntry& e);
  void erase(Key key);
  // f(entry) for the entries from `from` on, in order, until f answers false
  // or an error.
  template <class F>
  Result<> walk(Key from, F&& f) const {
    auto it = runs_.upper_bound(from);
    if (it != runs_.begin()) --it;
    for (bool first = true; it != runs_.end(); ++it, first = false) {
      const std::vector<SpatialBoxEntry>& run = it->second;
      auto at = first ? std::lower_bound(run.begin(), run.end(), from,
                                         [](const SpatialBoxEntry& x, const Key& k) { return x.key() < k; })
                      : run.begin();
      for (; at != run.end(); ++at) {
        if (!QDB_TRY(f(*at))) return {};
      }
    }
    return {};
  }

 private:
  void rekey(std::map<Key, std::vector<SpatialBoxEntry>>::iterator it);
  std::map<Key, std::vector<SpatialBoxEntry>> runs_;
};

struct SpatialMemoryIndex {
  LabelId label;
  PropKeyId key;
  std::map<std::uint64_t, SpatialIndexBox> nodes;
  SpatialBoxRuns boxes;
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
