/*
 * Runs one named graph algorithm over a projection and shapes the kernel's output into a summary
 * row, optional stream rows and the values kept for writing back. run_gds_algorithm checks
 * configuration and memory estimate, dispatch_gds_algorithm turns allocation failures into query
 * errors, and run_branch picks the kernel by name. One statistics map passes through run_branch
 * and the shaping functions; its entries must be set before gds_timing_stats copies it into the
 * summary. Node results are addressed by dense node index and cut down to the selected nodes on
 * the way out.
 */
#include "query/gds/algorithms/algorithm_dispatch.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>
#include <stdexcept>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/algorithms/basic_kernels.h"
#include "query/gds/algorithms/betweenness.h"
#include "query/gds/algorithms/scc.h"
#include "query/gds/community/label_propagation.h"
#include "query/gds/community/leiden.h"
#include "query/gds/community/louvain.h"
#include "query/control/query_memory.h"
#include "query/gds/control/run_control.h"
#include "query/gds/fastrp/fastrp.h"
#include "query/gds/memory_estimate.h"
#include "query/gds/paths/path_finding.h"
#include "query/gds/rank/pagerank.h"
#include "query/gds/similarity/knn.h"
#include "query/gds/similarity/node_similarity.h"
#include "query/procedures/procedure_args.h"
#include "util/clock.h"

namespace qdb {
namespace {

// What the shaping functions need besides the kernel's output. It borrows locals of run_branch and
// must not outlive that call; stats is mutable because shaping adds its own entries to the
// kernel's.
struct Shaping {
  const ProjectedGraph& graph;
  const SelectedNodes& selected;
  bool stream;
  std::uint64_t started;  // monotonic nanoseconds
  StatisticsMap& stats;
};

std::int64_t elapsed_millis(std::uint64_t started) {
  // Division truncates, so 1,999,999 nanoseconds report as 1 millisecond.
  return static_cast<std::int64_t>((Clock::system().mono_nanos() - started) / 1'000'000);
}

// values is indexed by dense node index, not by place in the selection, and must reach every
// selected index: with nodes 2 and 5 selected, values[2] and values[5] are read. Streamed rows
// carry the external node id, while write_back keeps the dense index.
AlgorithmResult node_value_result(const Shaping& s, std::string_view column, std::vector<Value> values,
                                  bool with_distribution) {
  AlgorithmResult out;
  NodeValues list = selected_node_values(values, s.selected);
  out.stream.columns = {"nodeId", std::string(column)};
  if (s.stream) {
    out.stream.rows.reserve(list.size());
    for (const auto& [i, v] : list) {
      out.stream.rows.push_back({Value::integer(static_cast<std::int64_t>(s.graph.node_ids[i].value)), v});
    }
  }
  if (with_distribution) {
    std::vector<double> numbers;
    numbers.reserve(list.size());
    for (const auto& [i, v] : list) {
      // Values that are neither integer nor float become NaN, so the one isfinite test drops them
      // together with NaN and infinite scores. The distribution may thus cover fewer nodes than
      // the summary's nodeCount.
      const double d = v.is(Value::Kind::Int) ? static_cast<double>(v.as_int())
                       : v.is(Value::Kind::Float) ? v.as_float()
                                                  : std::nan("");
      if (std::isfinite(d)) numbers.push_back(d);
    }
    s.stats["centralityDistribution"] = value_distribution(numbers);
  }
  // Comes after the distribution is stored, since the summary is a copy of the map at this point.
  // The list is moved away only after this, once rows and distribution have read it.
  out.summary = gds_timing_stats(s.selected.size(), elapsed_millis(s.started), s.stats);
  out.write_back = std::move(list);
  return out;
}

Result<AlgorithmResult> pair_result(const Shaping& s, Pairs pairs) {
  // The rows streamed, each a row of three values, beside the pairs kept
  // for writing back and their scores.
  const std::uint64_t row_bytes = s.stream ? sizeof(std::vector<Value>) + allocation_bytes(3 * sizeof(Value)) : 0;
  // Asked before anything is allocated, so a refusal costs nothing. Without streaming a row counts
  // 0 bytes, and 1000 pairs ask for 8000 bytes, their scores alone.
  QDB_TRY(check_query_memory(pairs.size() * (row_bytes + sizeof(double))));
  AlgorithmResult out;
  out.stream.columns = {"node1", "node2", "similarity"};
  std::vector<double> scores;
  scores.reserve(pairs.size());
  for (const ScoredPair& p : pairs) scores.push_back(p.score);
  if (s.stream) {
    out.stream.rows.reserve(pairs.size());
    for (const ScoredPair& p : pairs) {
      out.stream.rows.push_back({Value::integer(static_cast<std::int64_t>(s.graph.node_ids[p.source].value)),
                                 Value::integer(static_cast<std::int64_t>(s.graph.node_ids[p.target].value)),
                                 Value::float64(p.score)});
    }
  }
  s.stats["similarityPairs"] = Value::integer(static_cast<std::int64_t>(pairs.size()));
  s.stats["nodesCompared"] = Value::integer(static_cast<std::int64_t>(s.selected.size()));
  s.stats["similarityDistribution"] = value_distribution(scores);
  out.summary = gds_timing_stats(s.selected.size(), elapsed_millis(s.started), s.stats);
  // Moved last: the rows, the scores and the pair count above all read from pairs. The endpoints
  // stay dense indices here, unlike the ids in the streamed rows.
  out.write_back = std::move(pairs);
  return out;
}

std::vector<Value> float_values(const std::vector<double>& xs) {
  std::vector<Value> out;
  out.reserve(xs.size());
  for (const double x : xs) out.push_back(Value::float64(x));
  return out;
}

Value float_list(const std::vector<double>& xs) {
  std::vector<Value> out;
  out.reserve(xs.size());
  for (const double x : xs) out.push_back(Value::float64(x));
  return Value::list(std::move(out));
}

// The serial push kernel, unless "sourceNodes" is given or the run has
// workers to share the passes: then the pull kernel.
Result<PageRankResult> pagerank_branch(const ProjectedGraph& graph, const AdjacencyView& view,
                                       const SelectedNodes& selected, const ValueMap* config) {
  PageRankOptions options;
  options.damping_factor = QDB_TRY(config_number_option(config, "dampingFactor", 0.85));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0 is
  // accepted and 1 is not.
  if (!(options.damping_factor >= 0 && options.damping_factor < 1)) {
    return Unexpected(EngineError::query("dampingFactor must be in [0,1)"));
  }
  options.tolerance = QDB_TRY(config_number_option(config, "tolerance", 1e-7));
  if (options.tolerance < 0) return Unexpected(EngineError::query("tolerance must be non-negative"));
  const std::uint64_t n = graph.node_count();
  // The pull kernel receives config itself instead of options, so the checks above serve it as
  // validation only.
  if (config != nullptr && config->find("sourceNodes") != nullptr) {
    return pagerank_pull_run(graph, view, n, selected, config);
  }
  const std::int64_t concurrency = QDB_TRY(config_integer(config, "concurrency", 1));
  // gds_concurrency has the last word, given an eighth of the arc count: if it answers 1, a run
  // that asked for 4 still takes the serial kernel. A request of 1 skips that call.
  if (concurrency >= 2 && QDB_TRY(gds_concurrency(config, view.arc_count() / 8)) > 1) {
    return pagerank_pull_run(graph, view, n, selected, config);
  }
  options.max_iterations = static_cast<std::uint64_t>(QDB_TRY(positive_integer_option(config, "maxIterations", 20)));
  return pagerank_run(view, n, selected, options);
}

Result<AlgorithmResult> run_branch(const ProjectedGraph& graph, std::string_view algorithm, const ValueMap* config,
                                   bool stream) {
  const SelectedNodes selected = QDB_TRY(node_label_filter(graph, config));
  const bool triangles = algorithm == "gds.trianglecount" || algorithm == "gds.localclusteringcoefficient";
  const bool undirected_only = triangles || algorithm == "gds.louvain" || algorithm == "gds.leiden";
  const bool paths = algorithm.starts_with("gds.shortestpath.") || algorithm == "gds.allshortestpaths.dijkstra";
  // Must name each branch tested below except the path and triangle ones, which have their own
  // flags. A name listed here without a branch would fall through to the triangle code at the end.
  constexpr std::string_view kBranches[] = {"gds.wcc", "gds.degree", "gds.pagerank", "gds.scc",
                                            "gds.labelpropagation", "gds.betweenness", "gds.fastrp", "gds.louvain",
                                            "gds.leiden", "gds.nodesimilarity", "gds.knn"};
  if (!triangles && !paths && std::ranges::find(kBranches, algorithm) == std::end(kBranches)) {
    return Unexpected(query_error("unknown GDS algorithm `{}`", algorithm));
  }
  // Tests how the graph was projected; an "orientation" option does not satisfy it.
  if (undirected_only) QDB_TRY(require_undirected(graph.undirected));
  StatisticsMap stats;
  stats["configuration"] = config == nullptr ? Value::map(ValueMap()) : Value::map(*config);
  if (algorithm == "gds.knn") {
    // Property values only: no adjacency is built.
    const Shaping shaping{graph, selected, stream, Clock::system().mono_nanos(), stats};
    return pair_result(shaping, QDB_TRY(knn_run(graph, config, selected, stats)));
  }
  // Keep this handle alive until the kernels are done: view refers into it, and it also holds the
  // reservation of the view's bytes.
  const RunAdjacency adjacency = QDB_TRY(build_adjacency_view(graph, selected, config));
  const AdjacencyView& view = *adjacency.view;
  // The clock is read after the view is built, so computeMillis leaves that time out.
  const Shaping shaping{graph, selected, stream, Clock::system().mono_nanos(), stats};
  // Path results come back already shaped, so neither the statistics map nor the clock above is
  // used for them.
  if (paths) return run_path_finding(algorithm, graph, view, selected, config, stream);
  if (algorithm == "gds.degree") {
    return node_value_result(shaping, "score", float_values(QDB_TRY(degree_scores(view))), true);
  }
  if (algorithm == "gds.wcc") {
    const double threshold = QDB_TRY(config_number_option(config, "threshold", 0.0));
    std::vector<std::uint64_t> roots = component_roots(QDB_TRY(wcc_union_find(view, threshold)));
    // Fills stats as well as returning the ids, so it has to run before node_value_result writes
    // the summary. The community branches below follow the same order.
    std::vector<Value> ids = QDB_TRY(gds_component_stats(roots, graph, selected, config, stats));
    return node_value_result(shaping, "componentId", std::move(ids), false);
  }
  if (algorithm == "gds.pagerank") {
    PageRankResult ranks = QDB_TRY(pagerank_branch(graph, view, selected, config));
    stats["ranIterations"] = Value::integer(static_cast<std::int64_t>(ranks.ran_iterations));
    stats["didConverge"] = Value::boolean(ranks.did_converge);
    return node_value_result(shaping, "score", float_values(ranks.scores), true);
  }
  if (algorithm == "gds.louvain") {
    const double tolerance = QDB_TRY(config_number_option(config, "tolerance", 0.0001));
    if (tolerance < 0) return Unexpected(EngineError::query("tolerance must be non-negative"));
    const std::int64_t max_iterations = QDB_TRY(positive_integer_option(config, "maxIterations", 10));
    const std::int64_t max_levels = QDB_TRY(positive_integer_option(config, "maxLevels", 10));
    LouvainResult louvain = QDB_TRY(louvain_run(view, static_cast<std::uint64_t>(max_iterations),
                                                static_cast<std::uint64_t>(max_levels), tolerance));
    stats["modularity"] = Value::float64(louvain.modularity);
    // The level count is taken from the list of modularities: three entries report ranLevels 3.
    stats["ranLevels"] = Value::integer(static_cast<std::int64_t>(louvain.modularities.size()));
    stats["modularities"] = float_list(louvain.modularities);
    if (QDB_TRY(config_bool_option(config, "includeIntermediateCommunities", false))) {
      return Unexpected(EngineError::query(
          "intermediate community output is not yet supported; omit includeIntermediateCommunities"));
    }
    std::vector<Value> ids = QDB_TRY(gds_component_stats(louvain.membership, graph, selected, config, stats));
    return node_value_result(shaping, "communityId", std::move(ids), false);
  }
  if (algorithm == "gds.leiden") {
    LeidenResult leiden = QDB_TRY(leiden_run(view, config));
    // back() on an empty list is undefined, so a run that recorded no level reports 0.0.
    stats["modularity"] = Value::float64(leiden.modularities.empty() ? 0.0 : leiden.modularities.back());
    stats["ranLevels"] = Value::integer(static_cast<std::int64_t>(leiden.modularities.size()));
    stats["didConverge"] = Value::boolean(leiden.did_converge);
    stats["modularities"] = float_list(leiden.modularities);
    std::vector<Value> ids = QDB_TRY(gds_component_stats(leiden.membership, graph, selected, config, stats));
    return node_value_result(shaping, "communityId", std::move(ids), false);
  }
  if (algorithm == "gds.fastrp") {
    const FastRpEmbeddings embeddings = QDB_TRY(fastrp_run(graph, view, selected, config));
    // Rows are shown for the selected nodes only.
    std::vector<Value> values(graph.node_count());
    // values has a slot for every node because node_value_result looks up by dense index.
    // Unselected slots keep their default value and are not read.
    for (const std::uint64_t v : selected.indices()) {
      std::vector<Value> row;
      row.reserve(embeddings.dimension);
      for (const double x : embeddings.row(v)) row.push_back(Value::float64(x));
      values[v] = Value::list(std::move(row));
    }
    return node_value_result(shaping, "embedding", std::move(values), false);
  }
  if (algorithm == "gds.nodesimilarity") {
    return pair_result(shaping, QDB_TRY(node_similarity(view, selected, config)));
  }
  if (algorithm == "gds.betweenness") {
    return node_value_result(shaping, "score", float_values(QDB_TRY(betweenness_run(view, selected, graph.undirected))),
                             true);
  }
  if (algorithm == "gds.scc") {
    const std::vector<std::uint64_t> raw = QDB_TRY(scc_run(view));
    std::vector<Value> ids = QDB_TRY(gds_component_stats(raw, graph, selected, config, stats));
    return node_value_result(shaping, "componentId", std::move(ids), false);
  }
  if (algorithm == "gds.labelpropagation") {
    const LabelPropagationResult lp = QDB_TRY(label_propagation_run(view, selected, config));
    stats["ranIterations"] = Value::integer(static_cast<std::int64_t>(lp.ran_iterations));
    stats["didConverge"] = Value::boolean(lp.did_converge);
    std::vector<Value> ids = QDB_TRY(gds_component_stats(lp.labels, graph, selected, config, stats));
    return node_value_result(shaping, "communityId", std::move(ids), false);
  }
  // Only the two triangle algorithms get here; the name check at the top has refused all names
  // without a branch.
  TriangleCounts counts = QDB_TRY(triangle_count_run(view));
  QDB_TRY(check_run_control(RunCheck::Pass));
  std::uint64_t total = 0;
  for (const std::uint64_t t : counts.triangles) total += t;
  // Each triangle is counted once at each of its three corners: a lone triangle gives counts 1, 1,
  // 1, a total of 3 and a global count of 1.
  stats["globalTriangleCount"] = Value::integer(static_cast<std::int64_t>(total / 3));
  if (algorithm == "gds.trianglecount") {
    std::vector<Value> values;
    values.reserve(counts.triangles.size());
    for (const std::uint64_t t : counts.triangles) values.push_back(Value::integer(static_cast<std::int64_t>(t)));
    return node_value_result(shaping, "triangleCount", std::move(values), false);
  }
  const std::vector<double> coefficients = local_clustering_coefficients(counts.triangles, counts.degrees);
  // The mean is over selected nodes, so coefficients 1.0 and 0.5 on two of them give 0.75. Without
  // the guard an empty selection would divide zero by zero and report NaN.
  stats["averageClusteringCoefficient"] =
      Value::float64(selected.size() == 0 ? 0.0
                                          : sum_selected(coefficients, selected) / static_cast<double>(selected.size()));
  return node_value_result(shaping, "localClusteringCoefficient", float_values(coefficients), false);
}

}  // namespace

// Adds its four entries to the caller's map, replacing any of the same name, then flattens the map
// into a single row. The two processing times are constant zeros.
ProcedureOutput gds_timing_stats(std::uint64_t node_count, std::int64_t compute_millis, StatisticsMap& stats) {
  stats["nodeCount"] = Value::integer(static_cast<std::int64_t>(node_count));
  stats["computeMillis"] = Value::integer(compute_millis);
  stats["preProcessingMillis"] = Value::integer(0);
  stats["postProcessingMillis"] = Value::integer(0);
  ProcedureOutput out;
  std::vector<Value> row;
  // Names and values are taken in the same pass, which keeps column i and cell i together in the
  // map's own order.
  for (const auto& [k, v] : stats) {
    out.columns.push_back(k);
    row.push_back(v);
  }
  out.rows.push_back(std::move(row));
  return out;
}

// Copies the values out as (dense index, value) in the order of selected.indices(). There is no
// bounds check, so values must cover the highest selected index.
NodeValues selected_node_values(std::span<const Value> values, const SelectedNodes& selected) {
  NodeValues out;
  out.reserve(selected.size());
  for (const std::uint64_t i : selected.indices()) out.emplace_back(i, values[i]);
  return out;
}

Result<AlgorithmResult> dispatch_gds_algorithm(const ProjectedGraph& graph, std::string_view procedure,
                                               std::size_t algorithm_length, const ValueMap* config, bool stream) {
  // A kernel's allocation beyond what its reservations foresaw ends the run,
  // not the process.
  try {
    // The length cuts the mode off the procedure name: "gds.wcc.stream" with 7 gives "gds.wcc".
    // Configuration and estimate are not checked here; run_gds_algorithm does that before calling.
    return run_branch(graph, procedure.substr(0, algorithm_length), config, stream);
  } catch (const std::bad_alloc&) {
    return Unexpected(EngineError::query("GDS computation ran out of memory"));
  } catch (const std::length_error&) {
    // A standard container asked for more than its max_size throws length_error instead of
    // bad_alloc; to the caller both are the same lack of memory.
    return Unexpected(EngineError::query("GDS computation ran out of memory"));
  }
}

Result<AlgorithmResult> run_gds_algorithm(const ProjectedGraph& graph, std::string_view procedure,
                                          std::size_t algorithm_length, const ValueMap* config, bool stream) {
  const std::string_view algorithm = procedure.substr(0, algorithm_length);
  // Cheapest check first: a misspelt option fails before the estimate is made or any kernel memory
  // is reserved.
  QDB_TRY(gds_common_config(algorithm, config));
  QDB_TRY(check_memory_estimate(graph, algorithm, config));
  AlgorithmResult result = QDB_TRY(dispatch_gds_algorithm(graph, procedure, algorithm_length, config, stream));
  // One more check once the kernel is done: if it fails, the finished result is dropped and the
  // caller gets the error.
  QDB_TRY(check_run_control(RunCheck::Pass));
  return result;
}

}  // namespace qdb
