// fastrp.h: FastRP node embeddings. Each selected node starts from a sparse
// random vector keyed by its database node id and the seed (plus a part
// projected from numeric feature properties), the vectors are propagated
// along outgoing arcs as weighted neighbourhood averages, and the embedding
// is the weighted sum of the L2-normalised intermediate vectors. A fixed
// "randomSeed" reproduces a run bit for bit, whatever the worker count.
// Runs on the caller's thread apart from its parallel passes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "util/split_mix.h"
#include "value/value.h"

namespace qdb {

// n rows of D floats, dense index order; unselected nodes have zero rows.
struct FastRpEmbeddings {
  std::uint64_t dimension = 0;
  std::vector<double> rows;
  std::span<const double> row(std::uint64_t v) const { return {rows.data() + v * dimension, dimension}; }
};

// One sparse random value: +sqrt(3) or -sqrt(3) with probability 1/6 each,
// else 0 (draws below 4 are drawn again, so z mod 6 is exactly uniform).
double sparse_random_value(SplitMix64& rng);

// F rows of P sparse random values, drawn row after row from one generator
// seeded with `seed`.
std::vector<double> feature_projection_matrix(std::uint64_t seed, std::uint64_t features, std::uint64_t width);

// A property's numbers: an integer or finite float, or a list of them.
// "expected a number", "expected a finite number".
Result<std::vector<double>> feature_values(const Value& value);

// target += factor x v / |v|, scaled by the largest |v_i| first so the norm
// stays finite; nothing when v is zero.
void add_normalized(std::span<double> target, std::span<const double> v, double factor);

// The embeddings of a run; the option errors of fastrp_config, the
// reservation of n x D x 24 bytes, the feature and overflow errors, the run
// control's.
Result<FastRpEmbeddings> fastrp_run(const ProjectedGraph& graph, const AdjacencyView& view,
                                    const SelectedNodes& selected, const ValueMap* config);

// The same on exactly `workers` threads (tests pin the count).
Result<FastRpEmbeddings> fastrp_run_on(const ProjectedGraph& graph, const AdjacencyView& view,
                                       const SelectedNodes& selected, const ValueMap* config, unsigned workers);

}  // namespace qdb
