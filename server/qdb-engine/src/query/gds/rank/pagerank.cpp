#include "query/gds/rank/pagerank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "query/apoc/apoc_functions.h"
#include "query/gds/control/run_control.h"
#include "query/gds/parallel/parallel_for_each.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

EngineError weight_sum_overflow() { return EngineError::query("PageRank relationship weight sum overflow"); }
EngineError score_overflow() { return EngineError::query("PageRank score overflow"); }

Result<std::vector<double>> checked_out_weight_sums(const AdjacencyView& view) {
  std::vector<double> sums = out_weight_sums(view);
  for (const double s : sums) {
    if (!std::isfinite(s)) return Unexpected(weight_sum_overflow());
  }
  return sums;
}

// Incoming arcs per node, compressed: the arcs of selected sources in
// ascending source order, then arc order, which is the order in which the
// push kernel adds to a node's next score.
struct InArc {
  std::uint64_t source;
  double weight;
};
struct Incoming {
  std::vector<std::uint64_t> offsets;
  std::vector<InArc> arcs;
};

// The arcs of u whose targets lie in [lo, hi): a run of its list, which is
// sorted by target.
std::span<const Arc> arcs_into(const AdjacencyView& view, std::uint64_t u, std::uint64_t lo, std::uint64_t hi) {
  const std::span<const Arc> all = view.arcs(u);
  const auto first = std::partition_point(all.begin(), all.end(), [&](const Arc& a) { return a.target < lo; });
  const auto last = std::partition_point(first, all.end(), [&](const Arc& a) { return a.target < hi; });
  return {first, last};
}

// Built by target ranges, one per worker: each range reads only the arcs
// into it, so the lists come out the same whatever the worker count.
Result<Incoming> incoming_lists(const AdjacencyView& view, const SelectedNodes& selected, unsigned workers) {
  const std::uint64_t n = view.node_count();
  Incoming in;
  in.offsets.assign(n + 1, 0);
  const std::uint64_t ranges = std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, n));
  const std::uint64_t width = n == 0 ? 0 : gds_chunk_size(n, static_cast<unsigned>(ranges));
  const auto range_of = [&](std::uint64_t r) {
    return std::pair{r * width, std::min(n, (r + 1) * width)};
  };
  QDB_TRY(parallel_for_positions(ranges, static_cast<unsigned>(ranges), [&](std::uint64_t r) -> Result<> {
    const auto [lo, hi] = range_of(r);
    for (const std::uint64_t u : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      for (const Arc& a : arcs_into(view, u, lo, hi)) ++in.offsets[a.target + 1];
    }
    return {};
  }));
  for (std::uint64_t v = 0; v < n; ++v) in.offsets[v + 1] += in.offsets[v];
  in.arcs.resize(in.offsets[n]);
  std::vector<std::uint64_t> fill(in.offsets.begin(), in.offsets.end() - 1);
  QDB_TRY(parallel_for_positions(ranges, static_cast<unsigned>(ranges), [&](std::uint64_t r) -> Result<> {
    const auto [lo, hi] = range_of(r);
    for (const std::uint64_t u : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      for (const Arc& a : arcs_into(view, u, lo, hi)) in.arcs[fill[a.target]++] = {u, a.weight};
    }
    return {};
  }));
  return in;
}

// Per source, what a pass reads of it: its score times the damping factor
// (the first product of every term it passes on) and its outgoing weight
// sum, side by side so that one arc costs one random read.
struct SourceShare {
  double damped_score;
  double out_sum;
};

// What one pass of the pull kernel reads; nothing in it changes during the
// pass. Each node also leaves its share for the next pass in `next_shares`,
// which only its own item writes.
struct PassContext {
  const Incoming& incoming;
  const std::vector<SourceShare>& shares;
  const std::vector<double>& base;
  const std::vector<double>& out_sums;
  std::vector<SourceShare>& next_shares;
  double damping;
};

Result<> pagerank_node_score(const PassContext& c, std::uint64_t v, double& next) {
  QDB_TRY(check_run_control(RunCheck::Node));
  double s = (1 - c.damping) * c.base[v];
  for (std::uint64_t k = c.incoming.offsets[v]; k < c.incoming.offsets[v + 1]; ++k) {
    const InArc& in = c.incoming.arcs[k];
    const SourceShare& from = c.shares[in.source];
    if (from.out_sum > 0) s = s + (from.damped_score * in.weight) / from.out_sum;
  }
  if (!std::isfinite(s)) return Unexpected(score_overflow());
  next = s;
  c.next_shares[v] = {s * c.damping, c.out_sums[v]};
  return {};
}

// The base values of a personalised run; unchanged for an empty list.
Result<> personalise(const ProjectedGraph& graph, const SelectedNodes& selected, const Value& sources,
                     std::vector<double>& base) {
  std::vector<const Value*> entries;
  if (sources.is(Value::Kind::List)) {
    if (sources.as_list().empty()) return {};
    for (const Value& e : sources.as_list()) entries.push_back(&e);
  } else {
    entries.push_back(&sources);
  }
  std::fill(base.begin(), base.end(), 0.0);
  std::vector<bool> seen(base.size(), false);
  for (const Value* entry : entries) {
    double bias = 1.0;
    const Value* node = entry;
    if (entry->is(Value::Kind::List)) {
      const auto& pair = entry->as_list();
      if (pair.size() != 2) return Unexpected(EngineError::query("source bias requires [node, weight]"));
      const Value& b = pair[1];
      if (b.is(Value::Kind::Int)) {
        bias = static_cast<double>(b.as_int());
      } else if (b.is(Value::Kind::Float)) {
        bias = b.as_float();
      } else {
        return Unexpected(EngineError::query("expected a number"));
      }
      if (!std::isfinite(bias)) return Unexpected(EngineError::query("expected a finite number"));
      if (!(bias > 0)) return Unexpected(EngineError::query("source bias must be positive and finite"));
      node = &pair[0];
    }
    const NodeId id = QDB_TRY(expect_node_id(*node));
    const auto it = std::lower_bound(graph.node_ids.begin(), graph.node_ids.end(), id);
    const std::uint64_t dense = static_cast<std::uint64_t>(it - graph.node_ids.begin());
    if (it == graph.node_ids.end() || *it != id || !selected.contains(dense)) {
      return Unexpected(EngineError::query("source node is not in the selected projection"));
    }
    if (seen[dense]) return Unexpected(EngineError::query("duplicate source node"));
    seen[dense] = true;
    base[dense] = bias;
  }
  return {};
}

}  // namespace

std::vector<double> out_weight_sums(const AdjacencyView& view) {
  std::vector<double> sums(view.node_count());
  for (std::uint64_t v = 0; v < sums.size(); ++v) {
    double s = -0.0;
    for (const Arc& a : view.arcs(v)) s += a.weight;
    sums[v] = s;
  }
  return sums;
}

double pagerank_delta(const SelectedNodes& selected, const std::vector<double>& next,
                      const std::vector<double>& score) {
  double delta = 0.0;
  for (const std::uint64_t v : selected.indices()) {
    const double d = std::fabs(next[v] - score[v]);
    if (d > delta) delta = d;
  }
  return delta;
}

Result<PageRankResult> pagerank_run(const AdjacencyView& view, std::uint64_t n, const SelectedNodes& selected,
                                    const PageRankOptions& options) {
  // The pull kernel refuses these sums before its first pass; so does this
  // one, or the same graph would fail in parallel and give inf serially.
  for (std::uint64_t v = 0; v < n; ++v) {
    double s = -0.0;
    for (const Arc& a : view.arcs(v)) s += a.weight;
    if (!std::isfinite(s)) return Unexpected(weight_sum_overflow());
  }
  const double d = options.damping_factor;
  std::vector<double> score(n, 0.0);
  std::vector<double> next(n, 0.0);
  for (const std::uint64_t v : selected.indices()) score[v] = 1.0;
  for (std::uint64_t k = 1;; ++k) {
    QDB_TRY(check_run_control(RunCheck::Pass));
    std::fill(next.begin(), next.end(), 0.0);
    for (const std::uint64_t v : selected.indices()) next[v] = 1 - d;
    for (const std::uint64_t v : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::span<const Arc> arcs = view.arcs(v);
      double p = -0.0;
      for (const Arc& a : arcs) p += a.weight;
      if (!(p > 0)) continue;
      for (const Arc& a : arcs) next[a.target] = ((score[v] * d) * a.weight) / p + next[a.target];
    }
    // Every addend is non-negative, so a term that overflowed leaves its node
    // inf or NaN, as the pull kernel's per-node test sees it.
    for (const double x : next) {
      if (!std::isfinite(x)) return Unexpected(score_overflow());
    }
    const double delta = pagerank_delta(selected, next, score);
    score.swap(next);
    if (options.tolerance >= delta) return PageRankResult{std::move(score), k, true};
    if (k == options.max_iterations) return PageRankResult{std::move(score), k, false};
  }
}

Result<PageRankResult> pagerank_pull_kernel(const AdjacencyView& view, const SelectedNodes& selected,
                                            std::vector<double> base, const PageRankOptions& options,
                                            unsigned workers) {
  const std::uint64_t n = view.node_count();
  const BufferReservation reserved =
      QDB_TRY(reserve_gds_buffer(saturating_add(saturating_mul(n, 80), saturating_mul(view.arc_count(), 16))));
  const std::vector<double> out_sums = QDB_TRY(checked_out_weight_sums(view));
  const Incoming incoming = QDB_TRY(incoming_lists(view, selected, workers));
  std::vector<double> score = base;
  std::vector<double> next(n, 0.0);
  std::vector<SourceShare> shares(n);
  std::vector<SourceShare> next_shares(n);
  for (std::uint64_t u = 0; u < n; ++u) shares[u] = {score[u] * options.damping_factor, out_sums[u]};
  for (std::uint64_t k = 1;; ++k) {
    const PassContext context{incoming, shares, base, out_sums, next_shares, options.damping_factor};
    QDB_TRY(parallel_for_each(std::span<double>(next), workers, [&](std::uint64_t v, double& out) {
      return pagerank_node_score(context, v, out);
    }));
    const double delta = pagerank_delta(selected, next, score);
    score.swap(next);
    shares.swap(next_shares);
    if (delta <= options.tolerance) return PageRankResult{std::move(score), k, true};
    if (k == options.max_iterations) return PageRankResult{std::move(score), k, false};
  }
}

Result<PageRankResult> pagerank_pull_run(const ProjectedGraph& graph, const AdjacencyView& view, std::uint64_t n,
                                         const SelectedNodes& selected, const ValueMap* config) {
  PageRankOptions options;
  options.damping_factor = QDB_TRY(config_number_option(config, "dampingFactor", 0.85));
  options.tolerance = QDB_TRY(config_number_option(config, "tolerance", 1e-7));
  const std::int64_t max_iterations = QDB_TRY(config_integer(config, "maxIterations", 20));
  if (max_iterations < 1) return Unexpected(query_error("{} must be positive", "maxIterations"));
  options.max_iterations = static_cast<std::uint64_t>(max_iterations);
  std::vector<double> base(n, 0.0);
  for (const std::uint64_t v : selected.indices()) base[v] = 1.0;
  if (config != nullptr) {
    if (const Value* sources = config->find("sourceNodes")) QDB_TRY(personalise(graph, selected, *sources, base));
  }
  const unsigned workers = QDB_TRY(gds_concurrency(config, view.arc_count() / 8));
  return pagerank_pull_kernel(view, selected, std::move(base), options, workers);
}

}  // namespace qdb
