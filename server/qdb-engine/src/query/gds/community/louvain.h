// louvain.h: Louvain community detection: local moves of nodes between
// communities by modularity gain, then aggregation of each community into one
// node, level after level. Deterministic: nodes in dense order, candidates in
// ascending community order, a move needing a gain above 1e-12. Also the
// plain modularity of a partition and the first-appearance renumbering that
// Leiden shares. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "util/error.h"

namespace qdb {

struct LouvainResult {
  std::vector<std::uint64_t> membership;  // raw labels, per node of the projection
  double modularity = 0;
  std::vector<double> modularities;  // one per completed level
};

// Each community numbered 0, 1, ... at its first appearance in index order;
// answers the new number per entry and the count.
std::vector<std::uint64_t> renumber_by_first_appearance(std::span<const std::uint64_t> communities,
                                                        std::uint64_t& count);

// The next level of a multi-level run: one node per community (numbers
// below `count`), the arcs of its members merged by target community
// (ascending), weights added in the order of the level's nodes and arcs, so a
// community keeps its internal weight as a self-loop. Polls the run control
// per level node.
Result<AdjacencyView> aggregate_communities(const AdjacencyView& level, std::span<const std::uint64_t> community,
                                            std::uint64_t count);

// I / W - sum over communities ascending of (tot / W)^2; 0 without nodes or
// weight. "Louvain relationship weight sum overflow" when W is not finite.
Result<double> louvain_modularity(const AdjacencyView& view, std::span<const std::uint64_t> membership);

// The run control's and the reservations' errors, and the weight-sum
// overflow; the level graphs are reserved against the run's budget.
Result<LouvainResult> louvain_run(const AdjacencyView& view, std::uint64_t max_iterations, std::uint64_t max_levels,
                                  double tolerance);

}  // namespace qdb
