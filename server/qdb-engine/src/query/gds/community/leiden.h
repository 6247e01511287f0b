// leiden.h: Leiden community detection with a resolution (gamma): per level,
// local moving of nodes driven by a queue of nodes whose neighbourhood
// changed, the split of communities that are not connected by positive arcs,
// a randomised refinement that merges singletons only within well-connected
// parts, and aggregation of the refined communities into the next level,
// which starts from the coarse partition. Every random choice comes from one
// SplitMix64 state seeded once per run, so a seed replays a run. Runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "util/error.h"
#include "util/split_mix.h"
#include "value/value.h"

namespace qdb {

// A permutation of 0 .. c-1 by Fisher-Yates from the top, each index drawn
// without modulo bias; nothing is drawn for c below 2.
std::vector<std::uint64_t> random_permutation(std::uint64_t c, SplitMix64& rng);

struct NodeStrengths {
  std::vector<double> k;  // per node the weights of its arcs in list order
  double total = 0;       // W, the strengths in index order
};
// "Leiden relationship weight sum overflow" when W is not finite.
Result<NodeStrengths> node_strengths(const AdjacencyView& view);

// I / W - gamma x sum (tot[c] / W)^2; 0 when W is 0. "Leiden modularity
// overflow" when not finite.
Result<double> leiden_modularity(const AdjacencyView& view, std::span<const std::uint64_t> membership, double gamma);

// Moves single nodes between communities (r = gamma / W); updates
// `partition` in place.
Result<> leiden_local_moving(const AdjacencyView& level, std::vector<std::uint64_t>& partition,
                             std::span<const double> k, double r, SplitMix64& rng);

// Splits every community into its pieces connected by positive arcs; each
// piece labelled with its smallest level node.
Result<std::vector<std::uint64_t>> split_disconnected(const AdjacencyView& level,
                                                      std::span<const std::uint64_t> partition);

// The refined partition, numbered by first appearance; merges happen only
// inside a coarse community.
Result<std::vector<std::uint64_t>> leiden_refine(const AdjacencyView& level, std::span<const std::uint64_t> partition,
                                                 std::span<const double> k, double r, double theta, SplitMix64& rng);

struct LeidenResult {
  std::vector<std::uint64_t> membership;  // raw labels, per node of the projection
  std::vector<double> modularities;       // one per level run
  bool did_converge = false;
};

// Reads "maxLevels", "gamma", "theta", "tolerance" and "randomSeed".
Result<LeidenResult> leiden_run(const AdjacencyView& view, const ValueMap* config);

}  // namespace qdb
