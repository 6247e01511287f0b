// hnsw.h: HnswGraph, the layered proximity graph (hierarchical navigable
// small world) of one vector index, and its search, insert, removal, rebuild
// and stored record form. The graph only proposes candidates; the vector
// index scores them exactly. It holds no vectors: it reads them through a
// VectorLookup. Everything is deterministic: a node's top layer follows from
// its id, and rebuilds insert in the order given.
//
// Owned by its vector index, changed only by the database's one writer; a
// query only reads it.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include "util/u64_map.h"
#include "index/vector_similarity.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::uint32_t kHnswMaxLayer = 32;

// Where the graph reads vectors. A span it answers stays valid until the
// lookup is destroyed or the store changes.
class VectorLookup {
 public:
  virtual ~VectorLookup() = default;
  // The node's vector; none when the node has no readable vector.
  virtual const std::span<const double>* find(std::uint64_t node) const = 0;
  // A hint that find(node) follows soon.
  virtual void prefetch(std::uint64_t) const {}
};

// One node's part of the graph: its neighbour list in each layer from 0 up
// (a list past the end counts as empty) and its top layer once it is a full
// member of the graph.
struct HnswNode {
  std::optional<std::uint32_t> level;
  std::vector<std::vector<std::uint64_t>> lists;
  // Per layer, the distance from this node to each listed node, valid while
  // dist_epoch matches the graph's epoch and the sizes agree; saves the
  // insert from scoring a full list again each time a backlink overflows it.
  std::vector<std::vector<double>> dists;
  std::vector<std::uint64_t> dist_epoch;
};

struct HnswGraph {
  std::optional<std::uint64_t> entry;
  // How many layers exist; layers past a node's lists hold no list for it.
  std::uint32_t layer_count = 0;
  U64Map<HnswNode> nodes;
  std::unordered_set<std::uint64_t> dirty;
  std::uint32_t m = 16;
  std::uint32_t m0 = 32;
  std::uint32_t ef_construction = 100;
  std::uint32_t ef_search = 100;
  std::uint64_t removed = 0;
  bool rewrite_all = false;
  bool track_dirty = false;
  // Moves on whenever a cached distance may have gone stale: a node's vector
  // changed (it is inserted again) or a node left the graph (its id may come
  // back with another vector).
  std::uint64_t epoch = 1;

  // The node's top layer, when it is in the graph.
  std::optional<std::uint32_t> level_of(std::uint64_t node) const {
    const HnswNode* n = nodes.get(node);
    return n == nullptr ? std::nullopt : n->level;
  }
  // The node's list in a layer; empty when it has none.
  std::span<const std::uint64_t> neighbours(std::uint64_t node, std::uint32_t layer) const {
    const HnswNode* n = nodes.get(node);
    if (n == nullptr || layer >= n->lists.size()) return {};
    return n->lists[layer];
  }
  std::size_t level_count() const;
};

// A candidate: the distance 1 - score (+infinity without a score) and the
// node. Pairs order by the distance under the IEEE-754 total order (NaN after
// +infinity), then by node id.
struct HnswPair {
  double distance;
  std::uint64_t node;
};
// The distance as an unsigned key whose order is the IEEE-754 total order.
inline std::uint64_t hnsw_order_key(double d) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(d);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}
inline bool hnsw_pair_less(const HnswPair& a, const HnswPair& b) {
  const std::uint64_t ka = hnsw_order_key(a.distance), kb = hnsw_order_key(b.distance);
  return ka != kb ? ka < kb : a.node < b.node;
}

// The top layer node `node` draws with base m: SplitMix64 of the id mapped
// through -ln(u) / ln(m), at most 32.
std::uint32_t hnsw_draw_level(std::uint64_t node, std::uint32_t m);

// The ef nearest nodes reachable in one layer from the entries, ascending.
std::vector<HnswPair> hnsw_search(const HnswGraph& graph, std::span<const double> query,
                                  std::span<const std::uint64_t> entries, std::uint32_t ef, std::uint32_t layer,
                                  const VectorLookup& lookup, VectorSimilarity sim);
// Links a node into the graph; a node without a vector changes nothing. A
// node already in the graph (a changed vector) is linked again, and its own
// lists are then cut back to the layer's bound, so that they do not grow with
// every change.
void hnsw_insert(HnswGraph& graph, std::uint64_t node, const VectorLookup& lookup, VectorSimilarity sim);
void hnsw_rebuild(HnswGraph& graph, std::span<const std::uint64_t> ids, const VectorLookup& lookup,
                  VectorSimilarity sim);
void hnsw_reset(HnswGraph& graph);
// Drops the node's own lists; other lists keep naming it until a rebuild.
void hnsw_remove(HnswGraph& graph, std::uint64_t node);

// The stored record of a node in the graph: its top layer byte, then per
// layer the neighbour count and ids as LEB128 varints. None for a node that
// is not in the graph.
std::optional<std::vector<std::uint8_t>> hnsw_encode_record(const HnswGraph& graph, std::uint64_t node);
// Decodes a stored record of `node` into the graph and adds the node to
// `members`; a Corrupt error for a malformed record (lists decoded before it
// stay, but the node does not become a graph member).
Result<> hnsw_decode_record(HnswGraph& graph, std::set<std::uint64_t>& members, std::uint64_t node,
                            std::span<const std::uint8_t> record);

}  // namespace qdb
