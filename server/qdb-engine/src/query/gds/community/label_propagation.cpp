/*
 * Lets each selected node adopt the label with the largest summed arc weight among its neighbours,
 * round after round, until a round changes nothing or maxIterations is reached. Labels are updated
 * in place, so later nodes in a round already see earlier changes. Unselected nodes keep their own
 * index as label but still vote with it.
 */
#include "query/gds/community/label_propagation.h"

#include <algorithm>
#include <cmath>

#include "query/gds/control/run_control.h"
#include "query/procedures/procedure_args.h"

namespace qdb {

Result<LabelPropagationResult> label_propagation_run(const AdjacencyView& view, const SelectedNodes& selected,
                                                     const ValueMap* config) {
  const std::int64_t max_iterations = QDB_TRY(config_integer(config, "maxIterations", 10));
  if (max_iterations < 1) return Unexpected(query_error("{} must be positive", "maxIterations"));
  const std::uint64_t n = view.node_count();
  LabelPropagationResult out;
  out.labels.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) out.labels[i] = i;
  if (selected.size() == 0) {
    out.ran_iterations = 1;
    out.did_converge = true;
    return out;
  }
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer(n * 16));
  // Votes per label, added in arc order; `touched` lists the labels voted
  // for at the current node, so only they are walked and cleared.
  std::vector<double> votes(n, 0.0);
  std::vector<std::uint64_t> touched;
  std::vector<std::uint64_t>& labels = out.labels;
  for (std::uint64_t h = 1;; ++h) {
    bool changed = false;
    for (const std::uint64_t v : selected.indices()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      touched.clear();
      for (const Arc& a : view.arcs(v)) {
        // Written as a negation so that NaN is dropped too. With only positive weights added, a
        // vote of 0.0 reliably means the label is not yet in `touched`.
        if (!(a.weight > 0)) continue;
        const std::uint64_t l = labels[a.target];
        if (votes[l] == 0.0) touched.push_back(l);
        votes[l] += a.weight;
      }
      bool overflow = false;
      for (const std::uint64_t l : touched) overflow |= !std::isfinite(votes[l]);
      if (overflow) return Unexpected(EngineError::query("label propagation weight sum overflow"));
      // Ascending order makes the smallest label win a tie between challengers, whatever the arc
      // order.
      std::sort(touched.begin(), touched.end());
      const std::uint64_t current = labels[v];
      std::uint64_t best = current;
      // The current label starts as best and only a strictly larger sum beats it. If 9 is current
      // with 1.0 while 4 and 7 have 2.0 each, 4 wins; with 2.0 for 9 as well, 9 stays.
      double best_weight = votes[current];
      for (const std::uint64_t l : touched) {
        if (votes[l] > best_weight) {
          best = l;
          best_weight = votes[l];
        }
      }
      // The next node's tally assumes all votes are zero, so this must follow the comparison.
      for (const std::uint64_t l : touched) votes[l] = 0.0;
      if (best != current) {
        labels[v] = best;
        changed = true;
      }
    }
    // Tested before the limit, so a quiet final round still counts as converged.
    if (!changed) {
      out.ran_iterations = h;
      out.did_converge = true;
      return out;
    }
    if (h == static_cast<std::uint64_t>(max_iterations)) {
      out.ran_iterations = h;
      out.did_converge = false;
      return out;
    }
  }
}

}  // namespace qdb
