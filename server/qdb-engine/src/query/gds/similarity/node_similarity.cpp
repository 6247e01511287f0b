/*
 * Scores selected nodes by the targets they share, using either a comparison of all pairs or a
 * pass that visits only pairs with a common target. The entry point estimates the work of the
 * second and picks it when it is clearly cheaper and the cutoff makes pairs without common targets
 * irrelevant. Both start from the same preparation step, which validates options and builds
 * deduplicated target sets, and both score an unordered pair once and record it for both nodes.
 * The filled lists then go through the same final selection.
 */
#include "query/gds/similarity/node_similarity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/control/run_control.h"
#include "query/gds/similarity/sorted_intersection.h"
#include "query/procedures/procedure_args.h"

namespace qdb {

namespace {

enum class Metric : std::uint8_t { Jaccard, Overlap, Cosine };

// Sticks at the largest value on overflow, so an oversized request cannot wrap into a small
// reservation.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The distinct targets of every node, ascending (a view's arcs are sorted by
// target), in one flat array.
struct NeighbourSets {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> targets;
  BufferReservation reservation;

  std::span<const std::uint64_t> of(std::uint64_t u) const {
    return {targets.data() + offsets[u], static_cast<std::size_t>(offsets[u + 1] - offsets[u])};
  }
  std::uint64_t degree(std::uint64_t u) const { return offsets[u + 1] - offsets[u]; }
};

// Sets and containers are indexed by graph node index, so they cover unselected nodes too.
struct SimilarityRun {
  Metric metric = Metric::Jaccard;
  std::int64_t degree_cutoff = 1;
  std::int64_t upper_degree_cutoff = std::numeric_limits<std::int64_t>::max();
  NeighbourSets sets;
  std::vector<ScoredTopK> containers;
  BufferReservation pair_reservation;

  // Both bounds are inclusive and apply to distinct targets, not arcs. The casts rely on prepare
  // having refused negative cutoffs.
  bool eligible(std::uint64_t u) const {
    const std::uint64_t d = sets.degree(u);
    return d >= static_cast<std::uint64_t>(degree_cutoff) && d <= static_cast<std::uint64_t>(upper_degree_cutoff);
  }

  // Scores the pair and pushes it both ways; no candidate when the
  // denominator is not above 0.
  void score(std::uint64_t u, std::uint64_t v, std::uint64_t shared) {
    const std::uint64_t du = sets.degree(u);
    const std::uint64_t dv = sets.degree(v);
    double d = 0.0;
    // With degrees 3 and 4 and 2 shared targets, Jaccard is 2/5, overlap 2/3 and cosine
    // 2/sqrt(12), about 0.577.
    switch (metric) {
      case Metric::Jaccard:
        d = static_cast<double>(du + dv) - static_cast<double>(shared);
        break;
      case Metric::Overlap:
        d = static_cast<double>(std::min(du, dv));
        break;
      case Metric::Cosine:
        d = std::sqrt(static_cast<double>(du * dv));
        break;
    }
    // Reached with a zero denominator only when a degree cutoff of 0 lets nodes without targets
    // in.
    if (!(d > 0.0)) return;
    const double s = static_cast<double>(shared) / d;
    containers[u].push(v, s);
    containers[v].push(u, s);
  }
};

Result<SimilarityRun> prepare(const AdjacencyView& view, const SelectedNodes& selected, const ValueMap* config) {
  SimilarityRun run;
  const std::string metric = QDB_TRY(config_string(config, "similarityMetric", "JACCARD"));
  if (metric == "JACCARD") {
    run.metric = Metric::Jaccard;
  } else if (metric == "OVERLAP") {
    run.metric = Metric::Overlap;
  } else if (metric == "COSINE") {
    run.metric = Metric::Cosine;
  } else {
    return Unexpected(query_error("unsupported similarityMetric"));
  }
  run.degree_cutoff = QDB_TRY(config_integer(config, "degreeCutoff", 1));
  run.upper_degree_cutoff = QDB_TRY(config_integer(config, "upperDegreeCutoff", std::numeric_limits<std::int64_t>::max()));
  if (run.degree_cutoff < 0 || run.upper_degree_cutoff < run.degree_cutoff) {
    return Unexpected(query_error("invalid degree cutoffs"));
  }

  const std::uint64_t n_all = view.node_count();
  // The arc count bounds the number of distinct targets from above, so parallel arcs only make the
  // reservation larger than needed.
  run.sets.reservation = QDB_TRY(reserve_gds_buffer((n_all + 1) * 8 + view.arc_count() * 8));
  run.sets.offsets.assign(n_all + 1, 0);
  run.sets.targets.reserve(view.arc_count());
  for (std::uint64_t u = 0; u < n_all; ++u) {
    const auto arcs = view.arcs(u);
    for (std::size_t i = 0; i < arcs.size(); ++i) {
      // Comparing with the previous arc is enough because equal targets are adjacent: 7, 7, 9 is
      // stored as 7, 9.
      if (i == 0 || arcs[i].target != arcs[i - 1].target) run.sets.targets.push_back(arcs[i].target);
    }
    run.sets.offsets[u + 1] = run.sets.targets.size();
  }

  const std::int64_t top_k = QDB_TRY(positive_integer_option(config, "topK", 10));
  const std::uint64_t n = selected.size();
  // A node can keep at most n - 1 others; the empty selection is separate so that n - 1 does not
  // wrap.
  const std::uint64_t per_node = std::min(static_cast<std::uint64_t>(top_k), n == 0 ? 0 : n - 1);
  run.pair_reservation = QDB_TRY(reserve_gds_buffer(saturating_mul(saturating_mul(n, per_node), kKeptPairBytes)));
  run.containers.assign(n_all, ScoredTopK(static_cast<std::uint64_t>(top_k)));
  return run;
}

}  // namespace

// Visits each unordered pair of eligible nodes once, and also scores pairs sharing nothing, which
// enter the lists with 0 when the denominator is positive.
Result<std::vector<ScoredPair>> node_similarity_run(const AdjacencyView& view, const SelectedNodes& selected,
                                                    const ValueMap* config) {
  SimilarityRun run = QDB_TRY(prepare(view, selected, config));
  const std::vector<std::uint64_t>& nodes = selected.indices();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const std::uint64_t u = nodes[i];
    if (!run.eligible(u)) continue;
    const auto nu = run.sets.of(u);
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::uint64_t v = nodes[j];
      if (!run.eligible(v)) continue;
      run.score(u, v, sorted_intersection_size<std::uint64_t>(nu, run.sets.of(v)));
    }
  }
  return select_similarity_pairs(pair_rows(std::move(run.containers)), config);
}

// Produces the same scores as the full pass for pairs with at least one common target, and never
// reaches the others.
Result<std::vector<ScoredPair>> node_similarity_sparse(const AdjacencyView& view, const SelectedNodes& selected,
                                                       const ValueMap* config) {
  SimilarityRun run = QDB_TRY(prepare(view, selected, config));
  const std::uint64_t n_all = view.node_count();

  std::vector<std::uint64_t> eligible;
  for (const std::uint64_t u : selected.indices()) {
    if (run.eligible(u)) eligible.push_back(u);
  }
  // Inverted lists: per target the eligible nodes holding it, ascending.
  std::uint64_t entries = 0;
  for (const std::uint64_t w : eligible) entries += run.sets.degree(w);
  const BufferReservation lists_reserved = QDB_TRY(reserve_gds_buffer((n_all + 1) * 8 * 3 + entries * 8));
  std::vector<std::uint64_t> list_offsets(n_all + 1, 0);
  for (const std::uint64_t w : eligible) {
    // Counting one slot ahead lets the running sum below turn counts into start offsets: counts 2,
    // 0, 1 become 0, 2, 2, 3.
    for (const std::uint64_t t : run.sets.of(w)) ++list_offsets[t + 1];
  }
  for (std::uint64_t t = 0; t < n_all; ++t) list_offsets[t + 1] += list_offsets[t];
  std::vector<std::uint64_t> lists(entries);
  {
    // A separate set of write cursors, since list_offsets must still mark the list bounds in the
    // counting loop.
    std::vector<std::uint64_t> fill(list_offsets.begin(), list_offsets.end() - 1);
    for (const std::uint64_t w : eligible) {
      for (const std::uint64_t t : run.sets.of(w)) lists[fill[t]++] = w;
    }
  }

  std::vector<std::uint64_t> shared(n_all, 0);
  std::vector<std::uint64_t> touched;
  for (const std::uint64_t u : eligible) {
    QDB_TRY(check_run_control(RunCheck::Node));
    for (const std::uint64_t t : run.sets.of(u)) {
      const auto begin = lists.begin() + static_cast<std::ptrdiff_t>(list_offsets[t]);
      const auto end = lists.begin() + static_cast<std::ptrdiff_t>(list_offsets[t + 1]);
      // Starting after u means a pair is counted only from its smaller index, and u never meets
      // itself. For the list 2, 5, 9 and u = 5, only 9 is visited. This needs ascending lists,
      // which follow from an ascending selection.
      for (auto it = std::upper_bound(begin, end, u); it != end; ++it) {
        // One increment per common target leaves the intersection size in shared; the first one
        // records the node for scoring.
        if (shared[*it]++ == 0) touched.push_back(*it);
      }
    }
    for (const std::uint64_t w : touched) {
      const std::uint64_t z = shared[w];
      // Resetting just the touched entries keeps the array all zero for the next u without
      // clearing it whole.
      shared[w] = 0;
      run.score(u, w, z);
    }
    touched.clear();
  }
  return select_similarity_pairs(pair_rows(std::move(run.containers)), config);
}

Result<std::vector<ScoredPair>> node_similarity(const AdjacencyView& view, const SelectedNodes& selected,
                                                const ValueMap* config) {
  const double cutoff = QDB_TRY(config_number_option(config, "similarityCutoff", 0.0));
  const std::uint64_t n = selected.size();
  // With a cutoff of 0 or less, pairs scoring 0 may count, and the sparse pass cannot supply them.
  // Small selections go straight to the full pass.
  if (cutoff <= 0.0 || n < 65) return node_similarity_run(view, selected, config);

  // The join work of the shared-neighbour pass against the pair count.
  std::vector<std::uint64_t> in_count(view.node_count(), 0);
  for (const std::uint64_t u : selected.indices()) {
    QDB_TRY(check_run_control(RunCheck::Node));
    // Counts arcs before deduplication and without degree cutoffs, so the estimate is never below
    // the real join work.
    for (const Arc& a : view.arcs(u)) {
      if (in_count[a.target] != std::numeric_limits<std::uint64_t>::max()) ++in_count[a.target];
    }
  }
  using u128 = unsigned __int128;
  // Stopping at 2^126 leaves room both for adding one more term, which is below 2^127, and for the
  // multiplication by 4 below.
  const u128 cap = u128{1} << 126;
  u128 work = 0;
  for (const std::uint64_t c : in_count) {
    // Fewer than two holders form no pair, and skipping 0 also keeps c - 1 from wrapping.
    if (c < 2) continue;
    work += static_cast<u128>(c) * (c - 1) / 2;
    if (work >= cap) break;
  }
  const u128 pairs = static_cast<u128>(n) * (n - 1) / 2;
  // The sparse pass must need less than a quarter of the pair count: 1,000 nodes make 499,500
  // pairs, so it runs only when the work is below 124,875.
  if (work >= cap || 4 * work >= pairs) return node_similarity_run(view, selected, config);
  return node_similarity_sparse(view, selected, config);
}

}  // namespace qdb
