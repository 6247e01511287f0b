// adjacency_view.h: AdjacencyView, the arcs a graph-algorithm run reads:
// per dense node index its outgoing arcs (target, weight), sorted by target
// then weight. Stored compressed: one offset per node and the arcs of all
// nodes contiguous, 16 bytes an arc.
//
// build_adjacency_view makes the view of one run from the projection, the
// selected nodes and the options "relationshipTypes",
// "relationshipWeightProperty" and "orientation"; a run with none of those
// options nor "nodeLabels" shares the projection's natural view, built once.
// The run's budget reserves the view's bytes either way. Views are immutable
// and shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "query/gds/control/run_control.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

struct Arc {
  std::uint64_t target = 0;
  double weight = 1.0;
};
static_assert(sizeof(Arc) == 16);

class AdjacencyView {
 public:
  AdjacencyView() = default;
  // offsets: node count + 1 entries, ascending, the last the arc count.
  AdjacencyView(std::vector<std::uint64_t> offsets, std::vector<Arc> arcs)
      : offsets_(std::move(offsets)), arcs_(std::move(arcs)) {}

  std::uint64_t node_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::uint64_t arc_count() const { return arcs_.size(); }
  std::span<const Arc> arcs(std::uint64_t node) const {
    return {arcs_.data() + offsets_[node], static_cast<std::size_t>(offsets_[node + 1] - offsets_[node])};
  }
  std::uint64_t degree(std::uint64_t node) const { return offsets_[node + 1] - offsets_[node]; }
  // What the view holds on the heap.
  std::uint64_t bytes() const { return offsets_.capacity() * 8 + arcs_.capacity() * sizeof(Arc); }

 private:
  std::vector<std::uint64_t> offsets_;
  std::vector<Arc> arcs_;
};

// A run's handle: the view and the reservation of its bytes.
struct RunAdjacency {
  std::shared_ptr<const AdjacencyView> view;
  BufferReservation reservation;
};

// The bytes a view of n nodes and m arcs takes.
constexpr std::uint64_t adjacency_bytes(std::uint64_t nodes, std::uint64_t arcs) {
  return (nodes + 1) * 8 + arcs * sizeof(Arc);
}

// Option errors: "expected a list" ("relationshipTypes"), "expected a string"
// ("relationshipWeightProperty"), "invalid orientation", and per
// relationship "relationship property `{}` is not projected", "expected a
// number", "expected a finite number", "negative relationship weights are
// unsupported"; the run control's errors; the reservation's. A failed build
// changes nothing.
Result<RunAdjacency> build_adjacency_view(const ProjectedGraph& graph, const SelectedNodes& selected,
                                          const ValueMap* config);

// Sorts one node's arcs: target ascending, then weight in total order.
void sort_arcs(std::span<Arc> arcs);

}  // namespace qdb
