/*
 * Checks the requested properties, prepares their values, then fills one bounded best-match list
 * per selected node and turns the lists into scored pairs. Property checks must come before
 * preparation, because they write the resolved metric that preparation reads. Both search
 * strategies work through one shared search object that holds the lists and the count of scored
 * pairs. Lists and snapshots are indexed by graph node index, while random draws yield positions
 * in the selection, which are translated through it. An error or a stop from the run control ends
 * the run at once.
 */
#include "query/gds/similarity/knn.h"

#include <algorithm>
#include <limits>

#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/control/run_control.h"
#include "query/gds/similarity/knn_properties.h"
#include "query/procedures/procedure_args.h"
#include "util/split_mix.h"

namespace qdb {
namespace {

// Selections of up to 64 nodes are always compared exhaustively.
constexpr std::uint64_t kExactBelow = 65;
constexpr std::uint64_t kDrawsPerCheck = 1024;

struct KnnOptions {
  std::uint64_t top_k = 10;
  std::uint64_t max_iterations = 100;
  double sample_rate = 0.5;
  double delta_threshold = 0.001;
  std::uint64_t random_joins = 10;
  std::uint64_t seed = 0;
  bool exact = false;
};

Result<KnnOptions> read_options(const ValueMap* config) {
  KnnOptions o;
  o.top_k = static_cast<std::uint64_t>(QDB_TRY(positive_integer_option(config, "topK", 10)));
  o.max_iterations = static_cast<std::uint64_t>(QDB_TRY(positive_integer_option(config, "maxIterations", 100)));
  o.sample_rate = QDB_TRY(config_number_option(config, "sampleRate", 0.5));
  o.delta_threshold = QDB_TRY(config_number_option(config, "deltaThreshold", 0.001));
  // Written as negated ranges so that NaN, for which each comparison is false, is refused too.
  if (!(o.sample_rate > 0 && o.sample_rate <= 1) || !(o.delta_threshold > 0 && o.delta_threshold <= 1)) {
    return Unexpected(EngineError::query("sampleRate and deltaThreshold must be in (0,1]"));
  }
  const std::int64_t joins = QDB_TRY(config_integer(config, "randomJoins", 10));
  if (joins < 0) return Unexpected(EngineError::query("randomJoins must be non-negative"));
  o.random_joins = static_cast<std::uint64_t>(joins);
  o.seed = QDB_TRY(config_random_seed(config));
  o.exact = QDB_TRY(config_bool_option(config, "exact", false));
  return o;
}

// The run's generator with the control polled every kDrawsPerCheck draws,
// so a long candidate walk with a high sampleRate or many random joins
// still stops in time.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : rng_{seed} {}
  Result<std::uint64_t> below(std::uint64_t bound) {
    QDB_TRY(tick());
    return rng_.below(bound);
  }
  Result<double> unit() {
    QDB_TRY(tick());
    return rng_.unit();
  }

 private:
  Result<> tick() {
    // The counter rises before the test, so the first poll comes with draw 1,024, not with draw 1.
    if (++count_ % kDrawsPerCheck == 0) return check_run_control(RunCheck::Node);
    return {};
  }
  SplitMix64 rng_;
  std::uint64_t count_ = 0;
};

// Borrows the selection, properties and lists, so it must not outlive them; `pairs` is passed by
// reference and grows with each similarity call.
struct Search {
  const std::vector<std::uint64_t>& s;
  std::span<const PreparedProperty> properties;
  std::vector<ScoredTopK>& containers;
  std::uint64_t k = 0;
  std::uint64_t pairs = 0;

  double similarity(std::uint64_t u, std::uint64_t v) { return knn_similarity(properties, pairs, u, v); }
};

// Scores every ordered pair, so u,v and v,u are computed separately and each list is filled only
// from its own node's turn. Three nodes give 6 scored pairs.
Result<> exact_pass(Search& search) {
  for (const std::uint64_t u : search.s) {
    for (const std::uint64_t v : search.s) {
      QDB_TRY(check_run_control(RunCheck::Node));
      if (v == u) continue;
      search.containers[u].push(v, search.similarity(u, v));
    }
  }
  return {};
}

struct DescentOutcome {
  std::uint64_t iterations = 0;
  bool converged = false;
};

// Needs 1 <= k < n - 1, which knn_run ensures by sending other cases to exact_pass. The order of
// draws is part of the result: adding, dropping or moving one changes what a given seed returns.
Result<DescentOutcome> descent(Search& search, const KnnOptions& o, std::uint64_t node_count) {
  const std::vector<std::uint64_t>& s = search.s;
  const std::uint64_t n = s.size();
  const std::uint64_t k = search.k;
  Draws draws(o.seed);

  // Initial lists: k distinct other nodes by Floyd's method.
  std::vector<std::uint64_t> picked;
  picked.reserve(k);
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    const std::uint64_t u = s[i];
    picked.clear();
    for (std::uint64_t j = n - k; j <= n - 1; ++j) {
      // Picks are positions among the n - 1 other nodes. With n = 100 and k = 10, j runs from 90
      // to 99 and t lies below j.
      const std::uint64_t t = QDB_TRY(draws.below(j));
      const auto at = std::ranges::lower_bound(picked, t);
      if (at == picked.end() || *at != t) {
        picked.insert(at, t);
      } else {
        // On a repeat, j - 1 is taken instead. Earlier rounds could reach at most j - 2, so it is
        // new, and each round adds exactly one position.
        picked.insert(std::ranges::lower_bound(picked, j - 1), j - 1);
      }
    }
    for (const std::uint64_t x : picked) {
      // Closes the gap left by u itself: with i = 2, position 1 is s[1] but position 2 is s[3].
      const std::uint64_t v = x < i ? s[x] : s[x + 1];
      search.containers[u].push(v, search.similarity(u, v));
    }
  }

  // The snapshots: forward k, reverse k and a counter per dense index.
  const BufferReservation lists = QDB_TRY(reserve_gds_buffer(node_count * (k * 16 + 64)));
  std::vector<std::vector<std::uint64_t>> forward(node_count);
  std::vector<std::vector<std::uint64_t>> reverse(node_count);
  std::vector<std::uint64_t> seen(node_count);
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t iteration = 1;; ++iteration) {
    QDB_TRY(check_run_control(RunCheck::Pass));
    // Copied before any list changes, so all nodes in this round walk the same neighbours whatever
    // the order of updates.
    for (const std::uint64_t u : s) forward[u] = search.containers[u].sorted_ids();
    for (const std::uint64_t u : s) reverse[u].clear();
    std::ranges::fill(seen, 0);
    for (const std::uint64_t u : s) {
      for (const std::uint64_t v : forward[u]) {
        ++seen[v];
        if (reverse[v].size() < k) {
          reverse[v].push_back(u);
        } else {
          // Reservoir sampling once v has k reverse entries: with k = 10, the 20th node pointing
          // at v gets in with chance 10/20 and replaces a random entry. This keeps popular nodes
          // from growing long reverse lists.
          const std::uint64_t t = QDB_TRY(draws.below(seen[v]));
          if (t < k) reverse[v][t] = u;
        }
      }
    }
    std::uint64_t updates = 0;
    for (const std::uint64_t u : s) {
      QDB_TRY(check_run_control(RunCheck::Node));
      candidates.clear();
      for (const auto* near : {&forward[u], &reverse[u]}) {
        for (const std::uint64_t x : *near) {
          for (const auto* far : {&forward[x], &reverse[x]}) {
            for (const std::uint64_t y : *far) {
              // Drawn per path, not per node, so a node reached by two paths has two chances to be
              // proposed.
              if (QDB_TRY(draws.unit()) < o.sample_rate) candidates.push_back(y);
            }
          }
        }
      }
      // Drawn with replacement from the whole selection; u itself, or a node already held, may
      // come up and is skipped below.
      for (std::uint64_t j = 0; j < o.random_joins; ++j) candidates.push_back(s[QDB_TRY(draws.below(n))]);
      // Sorting lets unique drop repeats, so a candidate is scored at most once for u in a round.
      std::ranges::sort(candidates);
      const auto [end, last] = std::ranges::unique(candidates);
      candidates.erase(end, last);
      ScoredTopK& mine = search.containers[u];
      for (const std::uint64_t w : candidates) {
        QDB_TRY(check_run_control(RunCheck::Node));
        if (w == u || mine.holds(w)) continue;
        if (mine.push(w, search.similarity(u, w))) ++updates;
      }
    }
    // With k = 10, n = 1,000 and a threshold of 0.001, a round with 10 or fewer updates ends the
    // search. A round without updates always does.
    if (static_cast<double>(updates) <= o.delta_threshold * (static_cast<double>(k) * static_cast<double>(n))) {
      return DescentOutcome{iteration, true};
    }
    // Tested after convergence, so a last permitted round that settles still reports true.
    if (iteration == o.max_iterations) return DescentOutcome{iteration, false};
  }
}

}  // namespace

Result<std::vector<ScoredPair>> knn_run(const ProjectedGraph& graph, const ValueMap* config,
                                        const SelectedNodes& selected, StatisticsMap& stats) {
  std::vector<KnnPropertySpec> requests = QDB_TRY(parse_knn_properties(config));
  QDB_TRY(check_knn_properties(requests, graph, selected));
  std::vector<PreparedProperty> properties;
  properties.reserve(requests.size());
  for (const KnnPropertySpec& request : requests) {
    properties.push_back(QDB_TRY(prepare_knn_property(graph, selected, request)));
  }
  const KnnOptions o = QDB_TRY(read_options(config));

  const std::vector<std::uint64_t>& s = selected.indices();
  const std::uint64_t n = s.size();
  // The empty case is separate because n - 1 would wrap around to a huge value.
  const std::uint64_t k = n == 0 ? 0 : std::min(n - 1, o.top_k);
  const std::uint64_t node_count = graph.node_count();
  // The kept pairs, before any is collected.
  std::uint64_t pair_bytes = 0;
  if (__builtin_mul_overflow(n, k, &pair_bytes) || __builtin_mul_overflow(pair_bytes, kKeptPairBytes, &pair_bytes)) {
    // An overflowing product becomes the largest value, so the reservation is never asked for a
    // small wrapped number.
    pair_bytes = std::numeric_limits<std::uint64_t>::max();
  }
  const BufferReservation kept = QDB_TRY(reserve_gds_buffer(pair_bytes));
  std::vector<ScoredTopK> containers(node_count, ScoredTopK(k));
  Search search{s, properties, containers, k};

  // When k is n - 1 each list must hold every other node, so sampling has nothing to choose. An
  // empty selection is caught by the first test, before n - 1 can wrap.
  const bool exact = n < kExactBelow || o.exact || k == n - 1;
  // The exact pass reports one converged iteration, or zero iterations for an empty selection;
  // descent overwrites both values.
  DescentOutcome outcome{n == 0 ? 0u : 1u, true};
  if (exact) {
    QDB_TRY(exact_pass(search));
  } else {
    outcome = QDB_TRY(descent(search, o, node_count));
  }
  stats["ranIterations"] = Value::integer(static_cast<std::int64_t>(outcome.iterations));
  stats["didConverge"] = Value::boolean(outcome.converged);
  stats["nodePairsConsidered"] = Value::integer(static_cast<std::int64_t>(search.pairs));
  stats["exact"] = Value::boolean(exact);
  return select_similarity_pairs(pair_rows(std::move(containers)), config);
}

}  // namespace qdb
