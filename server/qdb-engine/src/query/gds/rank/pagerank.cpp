#include "query/gds/rank/pagerank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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

// Every node's outgoing weight sum, refused when one is not finite, and
// whether every arc of a selected node weighs 1.0; by node ranges, one per
// worker, each sum added in arc order from -0.0 as out_weight_sums does.
struct OutSums {
  std::vector<double> sums;
  bool unit = true;
};

Result<OutSums> checked_out_weight_sums(const AdjacencyView& view, const SelectedNodes& selected, unsigned workers) {
  const std::uint64_t n = view.node_count();
  OutSums out;
  out.sums.resize(n);
  const std::uint64_t ranges = std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, n));
  const std::uint64_t width = n == 0 ? 0 : gds_chunk_size(n, static_cast<unsigned>(ranges));
  std::vector<char> unit(ranges, 1);
  QDB_TRY(parallel_for_positions(ranges, static_cast<unsigned>(ranges), [&](std::uint64_t r) -> Result<> {
    bool all_one = true;
    for (std::uint64_t v = r * width; v < std::min(n, (r + 1) * width); ++v) {
      double s = -0.0;
      bool ones = true;
      for (const Arc& a : view.arcs(v)) {
        s += a.weight;
        ones = ones && a.weight == 1.0;
      }
      if (!std::isfinite(s)) return Unexpected(weight_sum_overflow());
      out.sums[v] = s;
      if (!ones && selected.contains(v)) all_one = false;
    }
    unit[r] = all_one ? 1 : 0;
    return {};
  }));
  out.unit = std::all_of(unit.begin(), unit.end(), [](char c) { return c != 0; });
  return out;
}

// Incoming arcs per node, compressed: the arcs of selected sources in
// ascending source order, then arc order, which is the order in which the
// push kernel adds to a node's next score. Sources are 32-bit where the node and
// arc counts allow and weights are left out when every arc weighs 1.0, so that a
// pass streams 4 bytes per arc rather than 16.
template <class Index>
struct Incoming {
  std::vector<std::uint64_t> offsets;
  // Left uninitialised when allocated: the workers write every slot once,
  // so the pages are first touched there rather than by one thread.
  std::unique_ptr<Index[]> sources;
  std::unique_ptr<double[]> weights;  // null when every arc weighs 1.0
  std::uint64_t size = 0;
};

// Built from runs of consecutive sources, one per worker (at most
// kBuildRuns): each run counts its arcs per target, a target's slots are
// handed out run by run, and each run then writes its arcs in source and arc
// order, so the lists come out the same whatever the worker count while
// every arc is read twice in all.
inline constexpr unsigned kBuildRuns = 4;

template <class Index>
Result<Incoming<Index>> incoming_lists(const AdjacencyView& view, const SelectedNodes& selected, unsigned workers,
                                       bool unit) {
  const std::uint64_t n = view.node_count();
  const std::vector<std::uint64_t>& from = selected.indices();
  Incoming<Index> in;
  in.offsets.assign(n + 1, 0);
  const std::uint64_t runs = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({workers, kBuildRuns, std::max<std::uint64_t>(from.size(), 1)}));
  const std::uint64_t width = gds_chunk_size(from.size(), static_cast<unsigned>(runs));
  const auto run_of = [&](std::uint64_t r) {
    return std::pair{std::min<std::uint64_t>(from.size(), r * width),
                     std::min<std::uint64_t>(from.size(), (r + 1) * width)};
  };
  // slots[r * n + t]: first the count of run r's arcs into t, then the next
  // slot run r writes for t.
  const std::unique_ptr<Index[]> slots = std::make_unique_for_overwrite<Index[]>(runs * n);
  QDB_TRY(parallel_for_positions(runs, static_cast<unsigned>(runs), [&](std::uint64_t r) -> Result<> {
    const auto [lo, hi] = run_of(r);
    Index* count = slots.get() + r * n;
    std::fill(count, count + n, Index{0});
    for (std::uint64_t i = lo; i < hi; ++i) {
      QDB_TRY(check_run_control(RunCheck::Node));
      for (const Arc& a : view.arcs(from[i])) ++count[a.target];
    }
    return {};
  }));
  // Per target its arc count, the offsets, then each run's first slot: the
  // two sweeps over all runs' counts by target ranges, the prefix between.
  const std::uint64_t t_width = n == 0 ? 0 : gds_chunk_size(n, static_cast<unsigned>(runs));
  const std::uint64_t t_ranges = n == 0 ? 0 : (n + t_width - 1) / t_width;
  QDB_TRY(parallel_for_positions(t_ranges, static_cast<unsigned>(runs), [&](std::uint64_t q) -> Result<> {
    for (std::uint64_t t = q * t_width; t < std::min(n, (q + 1) * t_width); ++t) {
      std::uint64_t c = 0;
      for (std::uint64_t r = 0; r < runs; ++r) c += slots[r * n + t];
      in.offsets[t + 1] = c;
    }
    return {};
  }));
  for (std::uint64_t t = 0; t < n; ++t) in.offsets[t + 1] += in.offsets[t];
  QDB_TRY(parallel_for_positions(t_ranges, static_cast<unsigned>(runs), [&](std::uint64_t q) -> Result<> {
    for (std::uint64_t t = q * t_width; t < std::min(n, (q + 1) * t_width); ++t) {
      std::uint64_t at = in.offsets[t];
      for (std::uint64_t r = 0; r < runs; ++r) {
        const std::uint64_t c = slots[r * n + t];
        slots[r * n + t] = static_cast<Index>(at);
        at += c;
      }
    }
    return {};
  }));
  in.size = in.offsets[n];
  in.sources = std::make_unique_for_overwrite<Index[]>(in.size);
  if (!unit) in.weights = std::make_unique_for_overwrite<double[]>(in.size);
  QDB_TRY(parallel_for_positions(runs, static_cast<unsigned>(runs), [&](std::uint64_t r) -> Result<> {
    const auto [lo, hi] = run_of(r);
    Index* next = slots.get() + r * n;
    for (std::uint64_t i = lo; i < hi; ++i) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::uint64_t u = from[i];
      for (const Arc& a : view.arcs(u)) {
        const std::uint64_t k = next[a.target]++;
        in.sources[k] = static_cast<Index>(u);
        if (!unit) in.weights[k] = a.weight;
      }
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

// Contiguous node ranges of about equal cost (incoming arcs plus nodes), one
// per worker, so that skewed in-degrees do not leave one worker the tail.
std::vector<std::uint64_t> balanced_bounds(const std::vector<std::uint64_t>& offsets, unsigned workers) {
  const std::uint64_t n = offsets.size() - 1;
  const std::uint64_t ranges = std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, n));
  const std::uint64_t total = offsets[n] + n;
  std::vector<std::uint64_t> bounds{0};
  for (std::uint64_t r = 1; r < ranges; ++r) {
    const std::uint64_t goal = total / ranges * r + total % ranges * r / ranges;
    std::uint64_t lo = bounds.back();
    std::uint64_t hi = n;
    while (lo < hi) {  // the first v whose cost before it reaches the goal
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (offsets[mid] + mid < goal) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    bounds.push_back(lo);
  }
  bounds.push_back(n);
  return bounds;
}

// How many arcs ahead a pass asks for a source's term.
inline constexpr std::uint64_t kPrefetchAhead = 24;

// One worker's range of a pass: every node's next score from the previous
// pass's shares, what it passes on in the next pass, and the range's largest
// change over the selected nodes (a maximum, so the same whatever the cut).
// Weighted: `shares` holds each source's damped score and outgoing sum.
// Unit weights: `contrib` holds each source's whole term, (score x d) / sum,
// the same product and quotient the push kernel forms with a weight of 1.0.
template <class Index>
struct PullPass {
  const Incoming<Index>& incoming;
  const SelectedNodes& selected;
  const std::vector<double>& base;
  const std::vector<double>& out_sums;
  const std::vector<double>& score;
  double damping;
  bool unit;
  const std::vector<SourceShare>* shares;
  std::vector<SourceShare>* next_shares;
  const std::vector<double>* contrib;
  std::vector<double>* next_contrib;

  Result<double> range(std::uint64_t lo, std::uint64_t hi, std::vector<double>& next) const {
    double delta = 0.0;
    const std::uint64_t* offsets = incoming.offsets.data();
    const Index* sources = incoming.sources.get();
    const std::uint64_t total = incoming.size;
    for (std::uint64_t v = lo; v < hi; ++v) {
      QDB_TRY(check_run_control(RunCheck::Node));
      double s = (1 - damping) * base[v];
      if (unit) {
        const double* from = contrib->data();
        // The reads of `from` are random and the adds must stay in order, so
        // the loop waits on memory; asking for later arcs' terms early hides
        // most of that wait.
        for (std::uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) {
          if (k + kPrefetchAhead < total) __builtin_prefetch(from + sources[k + kPrefetchAhead]);
          s = s + from[sources[k]];
        }
      } else {
        const double* weights = incoming.weights.get();
        for (std::uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) {
          const SourceShare& from = (*shares)[sources[k]];
          if (from.out_sum > 0) s = s + (from.damped_score * weights[k]) / from.out_sum;
        }
      }
      if (!std::isfinite(s)) return Unexpected(score_overflow());
      next[v] = s;
      if (unit) {
        const double p = out_sums[v];
        // Without arcs a node is no one's source; 0.0 keeps the slot defined.
        (*next_contrib)[v] = p > 0 ? (s * damping) / p : 0.0;
      } else {
        (*next_shares)[v] = {s * damping, out_sums[v]};
      }
      if (selected.contains(v)) {
        const double d = std::fabs(s - score[v]);
        if (d > delta) delta = d;
      }
    }
    return delta;
  }
};

template <class Index>
Result<PageRankResult> pull_iterations(const AdjacencyView& view, const SelectedNodes& selected,
                                       std::vector<double> base, const PageRankOptions& options, unsigned workers,
                                       const OutSums& checked) {
  const std::uint64_t n = view.node_count();
  const std::vector<double>& out_sums = checked.sums;
  const bool unit = checked.unit;
  const Incoming<Index> incoming = QDB_TRY(incoming_lists<Index>(view, selected, workers, unit));
  const std::vector<std::uint64_t> bounds = balanced_bounds(incoming.offsets, workers);
  const std::uint64_t ranges = bounds.size() - 1;
  const double d = options.damping_factor;
  std::vector<double> score = base;
  std::vector<double> next(n, 0.0);
  std::vector<SourceShare> shares;
  std::vector<SourceShare> next_shares;
  std::vector<double> contrib;
  std::vector<double> next_contrib;
  if (unit) {
    contrib.resize(n);
    next_contrib.resize(n);
  } else {
    shares.resize(n);
    next_shares.resize(n);
  }
  QDB_TRY(parallel_for_positions(ranges, static_cast<unsigned>(ranges), [&](std::uint64_t r) -> Result<> {
    for (std::uint64_t u = bounds[r]; u < bounds[r + 1]; ++u) {
      if (unit) {
        contrib[u] = out_sums[u] > 0 ? (score[u] * d) / out_sums[u] : 0.0;
      } else {
        shares[u] = {score[u] * d, out_sums[u]};
      }
    }
    return {};
  }));
  // One slot per range, a cache line apart: each is written once per pass.
  struct alignas(64) RangeDelta {
    double value = 0.0;
  };
  std::vector<RangeDelta> deltas(ranges);
  for (std::uint64_t k = 1;; ++k) {
    const PullPass<Index> pass{incoming, selected,    base,           out_sums,     score,
                               d,        unit,        &shares,        &next_shares, &contrib,
                               &next_contrib};
    QDB_TRY(parallel_for_positions(ranges, static_cast<unsigned>(ranges), [&](std::uint64_t r) -> Result<> {
      deltas[r].value = QDB_TRY(pass.range(bounds[r], bounds[r + 1], next));
      return {};
    }));
    double delta = 0.0;
    for (const RangeDelta& r : deltas) delta = std::max(delta, r.value);
    score.swap(next);
    shares.swap(next_shares);
    contrib.swap(next_contrib);
    if (delta <= options.tolerance) return PageRankResult{std::move(score), k, true};
    if (k == options.max_iterations) return PageRankResult{std::move(score), k, false};
  }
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
  const OutSums out_sums = QDB_TRY(checked_out_weight_sums(view, selected, workers));
  // 32-bit sources and slots halve what the set-up and every pass move;
  // both count arcs as well as nodes.
  if (n <= std::numeric_limits<std::uint32_t>::max() && view.arc_count() <= std::numeric_limits<std::uint32_t>::max()) {
    return pull_iterations<std::uint32_t>(view, selected, std::move(base), options, workers, out_sums);
  }
  return pull_iterations<std::uint64_t>(view, selected, std::move(base), options, workers, out_sums);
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
