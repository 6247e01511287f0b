// hourglass.h: one shortest path between two nodes over whole-number weights
// by a search from both ends at once that stops when the two cones can no
// longer improve their best meeting. A potential from node locations steers
// both sides towards each other; without locations it is a plain
// bidirectional Dijkstra. Keys are integers (twice the distance plus a
// potential difference), so with small weights both queues are bucket rings.
//
// All key arithmetic is checked: a key past 64 bits fails "hourglass key
// overflow", and a reduced cost below 0, or beyond the ring in bucket mode,
// fails "hourglass heuristic is inconsistent for this graph" rather than
// give a longer path. Single-threaded; polls the run control every 4,096
// passes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/paths/dijkstra.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::uint64_t kHourglassMaxWeight = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kHourglassBucketLimit = 65536;

struct HourglassArc {
  std::uint64_t node = 0;
  std::uint64_t weight = 0;
};

struct HourglassGraph {
  std::vector<std::uint64_t> forward_offsets;
  std::vector<HourglassArc> forward;
  std::vector<std::uint64_t> reverse_offsets;
  std::vector<HourglassArc> reverse;
  std::uint64_t max_weight = 0;

  std::uint64_t node_count() const { return forward_offsets.empty() ? 0 : forward_offsets.size() - 1; }
};

// Whole weights from 0 to 2^40, else a query error naming the fractional
// alternatives.
Result<HourglassGraph> build_hourglass_graph(const AdjacencyView& view);

// A min-queue of (key, node): a ring of 4 x max_weight + 1 stacks when that
// is at most 65,536, else a binary heap ordered by key then node.
class HourglassQueue {
 public:
  explicit HourglassQueue(std::uint64_t max_weight);
  bool bucket_mode() const { return !buckets_.empty(); }
  std::uint64_t ring_size() const { return buckets_.size(); }
  void push(std::uint64_t key, std::uint64_t node);
  // The smallest key; all ones when empty.
  std::uint64_t peek();
  // After a peek that found an entry.
  std::pair<std::uint64_t, std::uint64_t> pop();

 private:
  std::vector<std::vector<std::uint64_t>> buckets_;
  std::uint64_t cursor_ = 0;
  std::uint64_t count_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heap_;
};

// The key an arc gives from a side's popped key k: k + 2w + pv - pu forward,
// k + 2w + pu - pv backward, checked: a negative reduced cost, or one above
// `ring_span` when the queue is a bucket ring (all ones: a heap), is
// "hourglass heuristic is inconsistent for this graph"; a key of 2^64 - 1 or
// more is "hourglass key overflow".
Result<std::uint64_t> hourglass_next_key(std::uint64_t k, std::uint64_t w, std::int64_t pu, std::int64_t pv,
                                         bool forward, std::uint64_t ring_span);

// `locations` per dense index, empty when the run has none; `scale` as for
// the geographic A* estimate.
Result<std::optional<WeightedPath>> hourglass_run(const HourglassGraph& graph, std::uint64_t source,
                                                  std::uint64_t target, double scale,
                                                  const std::vector<std::optional<GeoPoint>>& locations);

}  // namespace qdb
