/*
 * Computes one embedding row per selected node: first a starting vector, then one
 * neighbourhood-averaging pass per iteration weight. fastrp_run derives a worker count from the
 * work size and hands over to fastrp_run_on, which holds the buffers. Each pass reads `previous`,
 * writes `next`, adds the normalised result to the embedding rows and then swaps the two buffers.
 * Within a pass a node writes its own rows alone, so the serial and the parallel path give the
 * same numbers.
 */
#include "query/gds/fastrp/fastrp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/algorithms/fastrp_config.h"
#include "query/gds/control/run_control.h"
#include "query/gds/parallel/parallel_for_each.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;
// Odd, so multiplying by it modulo 2^64 keeps distinct node ids distinct as generator states under
// one seed.
constexpr std::uint64_t kNodeKey = 0xd6e8feb86659fd93ULL;

// Clamps at the 64-bit maximum instead of wrapping, so a huge product still counts as a large work
// size.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

bool all_finite(std::span<const double> xs) {
  return std::all_of(xs.begin(), xs.end(), [](double x) { return std::isfinite(x); });
}

// What the propagation passes read; none of it changes during a pass.
struct Propagation {
  const AdjacencyView& view;
  const SelectedNodes& selected;
  std::uint64_t d;
  const std::vector<double>& weight_sums;
  // Set when a node's arcs all weigh the same, so one quotient serves them all: three arcs of
  // weight 2 sum to 6 and share 2 / 6.
  const std::vector<std::optional<double>>& shared_factors;
};

// Writes v's weighted neighbour average into `next` and reads only `previous`, so nodes can be
// done in any order. An error can leave the row half written; the run then ends without a result.
Result<> fastrp_propagate_node(const Propagation& p, std::uint64_t v, const std::vector<double>& previous,
                               std::span<double> next) {
  QDB_TRY(check_run_control(RunCheck::Node));
  // From the second pass on, the swapped buffer still holds an earlier pass's values here.
  std::fill(next.begin(), next.end(), 0.0);
  const double sum = p.weight_sums[v];
  // A node without arcs, or whose weights do not sum to more than zero, keeps a zero row.
  if (!(sum > 0)) return {};
  for (const Arc& a : p.view.arcs(v)) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const double factor = p.shared_factors[v] ? *p.shared_factors[v] : a.weight / sum;
    // An unselected target has a zero row in `previous`, so it adds nothing, though its weight
    // still counts in the sum.
    const double* from = previous.data() + a.target * p.d;
    for (std::uint64_t i = 0; i < p.d; ++i) next[i] = from[i] * factor + next[i];
  }
  return {};
}

void fastrp_accumulate_node(std::span<double> embedding, std::span<const double> next, double weight) {
  add_normalized(embedding, next, weight);
}

// Both steps, node by node, on the calling thread.
Result<> fastrp_propagate_serial(const Propagation& p, double weight, const std::vector<double>& previous,
                                 std::vector<double>& next, std::vector<double>& embeddings) {
  // The two steps can alternate because averaging never reads `next` rows of other nodes or the
  // embeddings.
  for (const std::uint64_t v : p.selected.indices()) {
    const std::span<double> row(next.data() + v * p.d, p.d);
    QDB_TRY(fastrp_propagate_node(p, v, previous, row));
    fastrp_accumulate_node(std::span<double>(embeddings.data() + v * p.d, p.d), row, weight);
  }
  return {};
}

// Per feature property its width, fixed by the first selected node.
Result<std::vector<std::uint64_t>> feature_dimensions(const ProjectedGraph& graph, const SelectedNodes& selected,
                                                      const std::vector<std::string>& names) {
  std::vector<std::uint64_t> dims;
  for (const std::string& name : names) {
    std::optional<std::uint64_t> width;
    // Visits every selected node, not just the first, because fastrp_run_on later dereferences the
    // same lookup untested and indexes the joined features up to the summed widths.
    for (const std::uint64_t v : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const auto& props = graph.node_properties[v];
      const auto it = props.find(name);
      if (it == props.end()) return Unexpected(query_error("missing feature property `{}`", name));
      const std::uint64_t count = QDB_TRY(feature_values(it->second)).size();
      if (!width) width = count;
      if (count == 0 || count != *width) {
        return Unexpected(EngineError::query("feature properties need consistent nonzero dimensions"));
      }
    }
    dims.push_back(width.value_or(0));
  }
  return dims;
}

}  // namespace

double sparse_random_value(SplitMix64& rng) {
  std::uint64_t z;
  // 2^64 leaves 4 when divided by 6, so dropping four values leaves a whole multiple of 6. A retry
  // uses up another draw and shifts the later values of the same generator.
  do {
    z = rng.next();
  } while (z < 4);
  switch (z % 6) {
    case 0:
      return kSqrt3;
    case 1:
      return -kSqrt3;
    default:
      return 0.0;
  }
}

std::vector<double> feature_projection_matrix(std::uint64_t seed, std::uint64_t features, std::uint64_t width) {
  SplitMix64 rng{seed};
  std::vector<double> matrix(features * width);
  // Row g starts at g * width. The fill order is part of the result for a given seed.
  for (double& x : matrix) x = sparse_random_value(rng);
  return matrix;
}

Result<std::vector<double>> feature_values(const Value& value) {
  const auto one = [](const Value& v) -> Result<double> {
    if (v.is(Value::Kind::Int)) return static_cast<double>(v.as_int());
    if (!v.is(Value::Kind::Float)) return Unexpected(EngineError::query("expected a number"));
    if (!std::isfinite(v.as_float())) return Unexpected(EngineError::query("expected a finite number"));
    return v.as_float();
  };
  // An empty list gives an empty vector and no error; feature_dimensions is what turns it away.
  std::vector<double> out;
  if (value.is(Value::Kind::List)) {
    for (const Value& v : value.as_list()) out.push_back(QDB_TRY(one(v)));
  } else {
    out.push_back(QDB_TRY(one(value)));
  }
  return out;
}

void add_normalized(std::span<double> target, std::span<const double> v, double factor) {
  double m = 0.0;
  for (const double x : v) {
    const double a = std::fabs(x);
    if (a > m) m = a;
  }
  if (!(m > 0)) return;
  double s = -0.0;
  // Dividing by the largest magnitude keeps the squares in range. For (3e200, 4e200) the plain
  // squares overflow, while 0.75 and 1 give s = 1.5625 and c = 1.25, hence the unit vector (0.6,
  // 0.8).
  for (const double x : v) s += (x / m) * (x / m);
  const double c = std::sqrt(s);
  const std::size_t k = std::min(target.size(), v.size());
  for (std::size_t i = 0; i < k; ++i) target[i] = ((v[i] / m) / c) * factor + target[i];
}

Result<FastRpEmbeddings> fastrp_run(const ProjectedGraph& graph, const AdjacencyView& view,
                                    const SelectedNodes& selected, const ValueMap* config) {
  const FastRpConfig options = QDB_TRY(fastrp_config(config));
  const std::uint64_t n = graph.node_count();
  if (n == 0) return FastRpEmbeddings{options.embedding_dimension, {}};
  // Arcs plus nodes, times the dimension: 3000 arcs and 1000 nodes at dimension 8 make 32000,
  // below the 32768 from which gds_concurrency allows more than one worker.
  std::uint64_t work;
  if (__builtin_add_overflow(view.arc_count(), n, &work)) work = std::numeric_limits<std::uint64_t>::max();
  work = saturating_mul(work, options.embedding_dimension);
  const unsigned workers = QDB_TRY(gds_concurrency(config, work));
  return fastrp_run_on(graph, view, selected, config, workers);
}

Result<FastRpEmbeddings> fastrp_run_on(const ProjectedGraph& graph, const AdjacencyView& view,
                                       const SelectedNodes& selected, const ValueMap* config, unsigned workers) {
  const FastRpConfig options = QDB_TRY(fastrp_config(config));
  const std::uint64_t n = graph.node_count();
  const std::uint64_t d = options.embedding_dimension;
  if (n == 0) return FastRpEmbeddings{d, {}};
  std::uint64_t cells;
  std::uint64_t bytes;
  // The 24 bytes per cell are the three double arrays `previous`, `next` and out.rows: 1000 nodes
  // at dimension 128 reserve 3072000 bytes.
  if (__builtin_mul_overflow(n, d, &cells) || __builtin_mul_overflow(cells, std::uint64_t{24}, &bytes)) {
    return Unexpected(EngineError::query("FastRP buffer size overflow"));
  }
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer(bytes));
  const std::uint64_t seed = QDB_TRY(config_random_seed(config));
  const std::vector<std::uint64_t> dims = QDB_TRY(feature_dimensions(graph, selected, options.feature_properties));
  std::uint64_t f = 0;
  for (const std::uint64_t w : dims) f += w;
  const std::uint64_t p_dim = options.property_dimension;
  // The random part comes first in a row, the property part after it: d = 128 and p_dim = 32 give
  // cells 0..95 and 96..127. p_dim must not exceed d, as the unsigned difference would wrap.
  const std::uint64_t r_dim = d - p_dim;
  const std::vector<double> matrix =
      options.feature_properties.empty() ? std::vector<double>() : feature_projection_matrix(seed, f, p_dim);

  std::vector<double> previous(cells, 0.0);
  std::vector<double> next(cells, 0.0);
  FastRpEmbeddings out{d, std::vector<double>(cells, 0.0)};
  std::vector<double> features;
  for (const std::uint64_t v : selected.indices()) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const std::span<double> initial(previous.data() + v * d, d);
    if (r_dim > 0) {
      // A generator per node makes its values independent of the visiting order and of which other
      // nodes are selected.
      SplitMix64 rng{(graph.node_ids[v].value * kNodeKey) ^ seed};
      for (std::uint64_t i = 0; i < r_dim; ++i) initial[i] = sparse_random_value(rng);
    }
    if (!options.feature_properties.empty()) {
      features.clear();
      for (const std::string& name : options.feature_properties) {
        const std::vector<double> xs = QDB_TRY(feature_values(graph.node_properties[v].find(name)->second));
        features.insert(features.end(), xs.begin(), xs.end());
      }
      // Adds feature g times row g of the matrix, so the property part is the joined feature
      // vector multiplied by the matrix.
      for (std::uint64_t g = 0; g < f; ++g) {
        for (std::uint64_t i = 0; i < p_dim; ++i) {
          initial[r_dim + i] = matrix[g * p_dim + i] * features[g] + initial[r_dim + i];
        }
      }
    }
    // At least 1, since 0 raised to a negative strength would be infinite. Degree 4 with strength
    // -0.5 scales by 0.5.
    const std::uint64_t degree = std::max<std::uint64_t>(1, view.degree(v));
    const double scale = std::pow(static_cast<double>(degree), options.normalization_strength);
    for (double& x : initial) x *= scale;
    if (!all_finite(initial)) return Unexpected(EngineError::query("FastRP initial projection overflow"));
    // Normalising cancels the degree scale, up to rounding; the scale matters for how strongly
    // this node counts in its neighbours' averages.
    add_normalized(std::span<double>(out.rows.data() + v * d, d), initial, options.node_self_influence);
  }

  std::vector<double> weight_sums(n, 0.0);
  std::vector<std::optional<double>> shared_factors(n);
  if (!options.iteration_weights.empty()) {
    for (const std::uint64_t u : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const auto arcs = view.arcs(u);
      // A node without arcs leaves -0.0, which fails the sum > 0 tests here and in
      // fastrp_propagate_node.
      double sum = -0.0;
      for (const Arc& a : arcs) sum += a.weight;
      if (!std::isfinite(sum)) return Unexpected(EngineError::query("FastRP relationship weight sum overflow"));
      weight_sums[u] = sum;
      const bool uniform =
          !arcs.empty() && std::all_of(arcs.begin(), arcs.end(), [&](const Arc& a) { return a.weight == arcs[0].weight; });
      if (sum > 0 && uniform) shared_factors[u] = arcs[0].weight / sum;
    }
  }
  const Propagation pass{view, selected, d, weight_sums, shared_factors};
  // A weight of 0 still needs its pass, because the next pass averages the result.
  for (const double weight : options.iteration_weights) {
    if (workers <= 1) {
      QDB_TRY(fastrp_propagate_serial(pass, weight, previous, next, out.rows));
    } else {
      // Positions cover all dense indices, so unselected ones are skipped inside.
      QDB_TRY(parallel_for_positions(n, workers, [&](std::uint64_t v) -> Result<> {
        if (!selected.contains(v)) return {};
        return fastrp_propagate_node(pass, v, previous, std::span<double>(next.data() + v * d, d));
      }));
      QDB_TRY(parallel_for_positions(n, workers, [&](std::uint64_t v) -> Result<> {
        QDB_TRY(check_run_control(RunCheck::Node));
        if (!selected.contains(v)) return {};
        fastrp_accumulate_node(std::span<double>(out.rows.data() + v * d, d),
                               std::span<const double>(next.data() + v * d, d), weight);
        return {};
      }));
    }
    // Comes after both steps, as the embedding step reads `next`; the vectors trade storage
    // without copying cells.
    previous.swap(next);
  }
  // One check at the end is enough for the passes, since an infinite or NaN cell stays non-finite
  // through later additions.
  if (!all_finite(out.rows)) return Unexpected(EngineError::query("FastRP embedding overflow"));
  return out;
}

}  // namespace qdb
