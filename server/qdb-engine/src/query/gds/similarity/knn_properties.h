// knn_properties.h: what gds.knn compares: the "nodeProperties" option
// parsed into requested properties, each checked over the selected nodes
// and its measure resolved, the values prepared once per run (integer lists
// as ordered sets, vectors normalised for COSINE and PEARSON), and the
// similarity of two selected nodes from the prepared values.
//
// Pure over the projection; one run's objects are used on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "query/gds/control/run_control.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

struct KnnPropertySpec {
  std::string name;
  std::string metric;  // upper case; "DEFAULT" until check_knn_properties resolves it
};

enum class KnnMeasure : std::uint8_t { Scalar, Jaccard, Overlap, Cosine, Pearson, Euclidean };

// One property's values per dense index, flat: a scalar per node, a
// `dimension`-long vector per node, or an ordered integer set per node
// (offsets into `integers`). Unselected nodes hold zeros or empty sets.
struct PreparedProperty {
  KnnMeasure measure = KnnMeasure::Scalar;
  std::string metric;
  std::uint64_t dimension = 0;
  std::vector<double> numbers;
  std::vector<std::uint8_t> nonzero;  // per node, vectors only: some element is not 0
  std::vector<std::uint64_t> set_offsets;
  std::vector<std::int64_t> integers;
  BufferReservation reservation;

  std::span<const double> vector(std::uint64_t u) const {
    return {numbers.data() + u * dimension, static_cast<std::size_t>(dimension)};
  }
  std::span<const std::int64_t> set(std::uint64_t u) const {
    return {integers.data() + set_offsets[u], static_cast<std::size_t>(set_offsets[u + 1] - set_offsets[u])};
  }
};

Result<std::vector<KnnPropertySpec>> parse_knn_properties(const ValueMap* config);

// Resolves every request's metric in place ("SCALAR", "JACCARD", ...).
Result<> check_knn_properties(std::vector<KnnPropertySpec>& requests, const ProjectedGraph& graph,
                              const SelectedNodes& selected);

// `request` as check_knn_properties left it.
Result<PreparedProperty> prepare_knn_property(const ProjectedGraph& graph, const SelectedNodes& selected,
                                              const KnnPropertySpec& request);

// The mean of the property scores of u and v, in [0, 1]; adds 1 to `pairs`.
double knn_similarity(std::span<const PreparedProperty> properties, std::uint64_t& pairs, std::uint64_t u,
                      std::uint64_t v);

}  // namespace qdb
