// point_index.h: the point index set: named indexes over the point values of
// one property key of the nodes of one label, answering the nodes within a
// distance of a point (nearest first), the k nodes nearest to a point, and
// the nodes within a bounding box.
//
// Each point is filed in a uniform grid of square cells (edge cell_size,
// degrees for geographic points), which narrows a distance or box query to
// the cells around the query point or in the box, up to kMaxGridCells of
// them (beyond, the query scans every point); a nearest query scans every
// point.
//
// In memory a hash map from grid cell to its nodes (ascending, with their
// points) and an ordered map from node id to point. Paged two byte-ordered
// trees of whole-key records (integers big-endian):
//   "pt:{name}"      grid record: cell x (8) | cell y (8) | node (8) | point bytes
//   "ptnode:{name}"  node record: node (8) | point bytes
//   point bytes:     srid (4) | coordinate count n (1) | n × f64 bit pattern (8)
// The cell numbers are stored with their sign bit inverted, so the records of
// one cell column are contiguous and ordered by cell y, then node.
//
// Point values are not range-checked, and the distance treats a longitude of
// 181 as -179; such a point is filed in a cell no wrapped query visits. Each
// entry therefore keeps its geographic points outside [-180, 180] x [-90, 90]
// aside (found again at open with a few seeks of the grid tree) and tests
// them in every geographic grid query.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/index_catalog.h"
#include "value/value.h"

namespace qdb {

struct GridCell {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

// The grid cell of a point: floor of each of its first two coordinates (0
// when missing) over the cell size, saturated to 64 bits (NaN gives 0).
GridCell point_grid_cell(const GeoPoint& p, double cell_size);

// The most cells a distance query visits; beyond it the query scans every point.
inline constexpr std::uint64_t kMaxGridCells = 50000;

struct GridCellHash {
  std::uint64_t seed = random_hash_seed();
  std::size_t operator()(const GridCell& c) const {
    const std::uint64_t v[2] = {static_cast<std::uint64_t>(c.x), static_cast<std::uint64_t>(c.y)};
    return XXH3_64bits_withSeed(v, sizeof v, seed);
  }
};

struct PointMemoryIndex {
  LabelId label;
  PropKeyId key;
  double cell_size = 1.0;
  // Each cell's nodes carry their points, so a distance query reads no
  // other map for its candidates.
  std::unordered_map<GridCell, std::map<std::uint64_t, GeoPoint>, GridCellHash> cells;
  std::map<std::uint64_t, GeoPoint> nodes;
  std::map<std::uint64_t, GeoPoint> irregular;
};

struct PointPagedIndex {
  IndexTree grid_tree;
  IndexTree node_tree;
  LabelId label;
  PropKeyId key;
  double cell_size = 1.0;
  std::map<std::uint64_t, GeoPoint> irregular;

  template <class F>
  void for_each_tree(F&& f) {
    f(grid_tree);
    f(node_tree);
  }
  template <class F>
  void for_each_tree(F&& f) const {
    f(grid_tree);
    f(node_tree);
  }
};

// A geographic point with finite coordinates outside [-180, 180] x [-90, 90].
bool is_irregular_geo(const GeoPoint& p);

std::string point_grid_tree_name(std::string_view index);
std::string point_node_tree_name(std::string_view index);

// Refuses a point of more than 255 coordinates, which its count byte cannot hold.
Result<std::string> point_bytes(const GeoPoint& p);
// The point of point bytes; "a point index key is malformed" (Corrupt) unless
// the length is 5 + 8n for the count byte n.
Result<GeoPoint> decode_point_bytes(std::string_view bytes);
std::string point_grid_key(GridCell cell, std::uint64_t node, std::string_view point);
std::string point_node_key(std::uint64_t node, std::string_view point);

struct PointKind {
  using Key = std::string;
  using Memory = PointMemoryIndex;
  using Paged = PointPagedIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::Bytewise;
};

// One node of an answer with its distance from the query point.
struct PointHit {
  NodeId node;
  double distance = 0;
  friend bool operator==(const PointHit&, const PointHit&) = default;
};

struct PointIndexDef {
  std::string name;
  LabelId label;
  PropKeyId key;
  friend bool operator==(const PointIndexDef&, const PointIndexDef&) = default;
};

// "no point index named `{name}`", the error callers report for an absent index.
EngineError no_point_index(std::string_view name);

template <>
class IndexCatalog<PointKind> : public IndexCatalogBase<PointKind> {
 public:
  // True when the caller must fill the index. An existing name answers as
  // the other kinds do, whatever label and key it is given.
  Result<bool> create_point_index(std::string_view name, LabelId label, PropKeyId key);
  bool drop_point_index(std::string_view name) { return drop(name); }
  bool has_point_index(std::string_view name) const { return has(name); }
  std::vector<PointIndexDef> point_index_defs() const;

  // Files the node's point in every index on (label, key), replacing any
  // point it had there.
  Result<> point_index_insert(LabelId label, PropKeyId key, NodeId node, const GeoPoint& point);
  // Takes the node's point out of every index on (label, key).
  Result<> point_index_remove(LabelId label, PropKeyId key, NodeId node);
  // Takes the node's point out of every index of the set (a deleted node).
  Result<> point_index_remove(NodeId node);

  // The nodes whose points lie within the distance of q, nearest first
  // (equal distances by ascending node id); none without the index. Points
  // whose distance from q is undefined (geographic against Cartesian) are
  // never part of an answer.
  Result<std::optional<std::vector<PointHit>>> point_index_within_distance(std::string_view name, const GeoPoint& q,
                                                                           double distance) const;
  // The k nodes nearest to q, in the same order.
  Result<std::optional<std::vector<PointHit>>> point_index_nearest(std::string_view name, const GeoPoint& q,
                                                                   std::uint64_t k) const;
  // The nodes whose points lie in the box of the two corners (edges
  // included), ascending; none without the index. Only points of the
  // corners' kind (geographic or not) count; a geographic box whose west
  // edge lies east of its east edge crosses the antimeridian. Coordinates
  // are compared as stored.
  Result<std::optional<std::vector<NodeId>>> point_index_within_box(std::string_view name, const GeoPoint& lower_left,
                                                                    const GeoPoint& upper_right) const;

 private:
  Result<> remove_from(Entry& entry, std::uint64_t node);
  Result<> collect_irregular(PointPagedIndex& paged) const;
};

using PointIndexSet = IndexCatalog<PointKind>;

}  // namespace qdb
