/*
 * Runs Louvain over a view and holds the helpers for building a coarser graph and renumbering
 * labels. louvain_run starts each level with one community per node, sweeps until a pass moves
 * nothing or the pass limit is reached, renumbers the communities and folds them into the
 * projection's labels. It then scores those labels on the original view and, if the gain was large
 * enough, aggregates the level into a smaller graph. Aggregation relies on the renumbering,
 * because it uses community numbers as node indexes.
 */
#include "query/gds/community/louvain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "query/gds/control/run_control.h"

namespace qdb {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
// Without a margin, rounding noise could keep reporting moves and use up the pass limit.
constexpr double kMoveMargin = 1e-12;

EngineError weight_sum_overflow() { return EngineError::query("Louvain relationship weight sum overflow"); }

}  // namespace

Result<AdjacencyView> aggregate_communities(const AdjacencyView& level, std::span<const std::uint64_t> community,
                                            std::uint64_t r) {
  const std::uint64_t s = level.node_count();
  // Groups members by community with a counting sort; the counts sit one slot up so that the
  // prefix sum turns them into start offsets. Communities 1, 0, 1 give offsets 0, 1, 3 and members
  // 1, 0, 2.
  std::vector<std::uint64_t> member_offsets(r + 1, 0);
  for (std::uint64_t u = 0; u < s; ++u) ++member_offsets[community[u] + 1];
  for (std::uint64_t c = 0; c < r; ++c) member_offsets[c + 1] += member_offsets[c];
  std::vector<std::uint64_t> members(s);
  {
    // A copy is advanced while filling, since the offsets themselves are needed afterwards to walk
    // each group.
    std::vector<std::uint64_t> fill(member_offsets.begin(), member_offsets.end() - 1);
    for (std::uint64_t u = 0; u < s; ++u) members[fill[community[u]]++] = u;
  }
  std::vector<std::uint64_t> offsets;
  offsets.reserve(r + 1);
  std::vector<Arc> arcs;
  std::vector<double> weight(r, 0.0);
  std::vector<bool> present(r, false);
  std::vector<std::uint64_t> touched;
  for (std::uint64_t c = 0; c < r; ++c) {
    offsets.push_back(arcs.size());
    touched.clear();
    for (std::uint64_t k = member_offsets[c]; k < member_offsets[c + 1]; ++k) {
      QDB_TRY(check_run_control(RunCheck::Node));
      for (const Arc& a : level.arcs(members[k])) {
        const std::uint64_t t = community[a.target];
        if (!present[t]) {
          present[t] = true;
          weight[t] = 0.0;
          touched.push_back(t);
        }
        weight[t] += a.weight;
      }
    }
    // Targets were collected in the order met; sorting makes the arc order independent of that.
    std::sort(touched.begin(), touched.end());
    for (const std::uint64_t t : touched) {
      arcs.push_back({t, weight[t]});
      present[t] = false;
    }
  }
  // The closing offset marks the end of the last node's arcs, giving r + 1 entries for r nodes.
  offsets.push_back(arcs.size());
  return AdjacencyView(std::move(offsets), std::move(arcs));
}

// The lookup table grows to the highest label plus one, so memory follows the label values and not
// just the number of entries. Labels 4, 2, 4, 0 become 0, 1, 0, 2 with a count of 3.
std::vector<std::uint64_t> renumber_by_first_appearance(std::span<const std::uint64_t> communities,
                                                        std::uint64_t& count) {
  std::vector<std::uint64_t> number;
  std::vector<std::uint64_t> out(communities.size());
  count = 0;
  for (std::size_t i = 0; i < communities.size(); ++i) {
    const std::uint64_t c = communities[i];
    if (c >= number.size()) number.resize(c + 1, kNone);
    if (number[c] == kNone) number[c] = count++;
    out[i] = number[c];
  }
  return out;
}

Result<double> louvain_modularity(const AdjacencyView& view, std::span<const std::uint64_t> membership) {
  const std::uint64_t n = view.node_count();
  if (n == 0) return 0.0;
  double w_total = 0.0;
  for (std::uint64_t u = 0; u < n; ++u) {
    for (const Arc& a : view.arcs(u)) w_total += a.weight;
  }
  if (!std::isfinite(w_total)) return Unexpected(weight_sum_overflow());
  if (w_total == 0) return 0.0;
  std::uint64_t communities = 0;
  // Sized by the highest label, so gaps in the numbering are allowed and add nothing to the sum of
  // squares.
  for (const std::uint64_t c : membership) communities = std::max(communities, c + 1);
  std::vector<double> tot(communities, 0.0);
  double internal = 0.0;
  for (std::uint64_t u = 0; u < n; ++u) {
    for (const Arc& a : view.arcs(u)) {
      tot[membership[u]] += a.weight;
      if (membership[u] == membership[a.target]) internal += a.weight;
    }
  }
  double squares = 0.0;
  for (const double t : tot) squares += (t / w_total) * (t / w_total);
  return internal / w_total - squares;
}

Result<LouvainResult> louvain_run(const AdjacencyView& view, std::uint64_t max_iterations, std::uint64_t max_levels,
                                  double tolerance) {
  const std::uint64_t n = view.node_count();
  LouvainResult out;
  out.membership.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) out.membership[i] = i;
  // The score of the all-singletons partition is the baseline against which the first level's gain
  // is tested.
  double q_start = QDB_TRY(louvain_modularity(view, out.membership));
  // The first level reads the projection's view; later ones their own graph.
  std::unique_ptr<AdjacencyView> owned;
  BufferReservation level_bytes;
  const AdjacencyView* level = &view;
  // One reservation sized by the projection serves all levels, since aggregation never increases
  // the node count.
  const BufferReservation state_bytes = QDB_TRY(reserve_gds_buffer(n * 40));
  std::vector<double> k;
  std::vector<double> tot;
  std::vector<std::uint64_t> comm;
  std::vector<double> link(n, 0.0);
  std::vector<bool> linked(n, false);
  std::vector<std::uint64_t> touched;
  for (std::uint64_t levels = 0; levels < max_levels; ++levels) {
    const std::uint64_t s = level->node_count();
    if (s == 0) break;
    comm.resize(s);
    k.assign(s, 0.0);
    double m2 = 0.0;
    for (std::uint64_t i = 0; i < s; ++i) {
      comm[i] = i;
      double sum = 0.0;
      for (const Arc& a : level->arcs(i)) sum += a.weight;
      k[i] = sum;
    }
    for (const double x : k) m2 += x;
    if (!std::isfinite(m2)) return Unexpected(weight_sum_overflow());
    // Without weight there is nothing to gain, and m2 divides the gains below.
    if (m2 == 0) break;
    // Each community holds a single node here, so its total equals that node's strength.
    tot = k;
    for (std::uint64_t pass = 0; pass < max_iterations; ++pass) {
      bool moved = false;
      for (std::uint64_t i = 0; i < s; ++i) {
        QDB_TRY(check_run_control(RunCheck::Node));
        touched.clear();
        for (const Arc& a : level->arcs(i)) {
          // A self-loop counts in k[i] but not as a link, because it stays with the node whichever
          // community is chosen.
          if (a.target == i) continue;
          const std::uint64_t c = comm[a.target];
          if (!linked[c]) {
            linked[c] = true;
            link[c] = 0.0;
            touched.push_back(c);
          }
          link[c] += a.weight;
        }
        const std::uint64_t old = comm[i];
        // Removing the node first scores staying and moving on equal terms. With a link of 3, tot
        // 4, k 2 and m2 16, the gain is 3 - 4 * 2 / 16 = 2.5.
        tot[old] -= k[i];
        std::uint64_t best = old;
        // The flag is tested because link[old] may hold a stale sum when no neighbour is in the
        // old community.
        double best_gain = (linked[old] ? link[old] : 0.0) - tot[old] * k[i] / m2;
        std::sort(touched.begin(), touched.end());
        for (const std::uint64_t c : touched) {
          const double gain = link[c] - tot[c] * k[i] / m2;
          if (gain > best_gain + kMoveMargin) {
            best = c;
            best_gain = gain;
          }
          // Clears the flag as it goes, leaving the scratch arrays ready for the next node.
          linked[c] = false;
        }
        comm[i] = best;
        // Takes effect immediately, so later nodes of the same pass see this move.
        tot[best] += k[i];
        moved |= best != old;
      }
      if (!moved) break;
    }
    std::uint64_t r = 0;
    const std::vector<std::uint64_t> renumbered = renumber_by_first_appearance(comm, r);
    // Entries name nodes of the current level and afterwards nodes of the next one, which is why
    // this must happen once per level, including the last.
    for (std::uint64_t& m : out.membership) m = renumbered[m];
    const double q = QDB_TRY(louvain_modularity(view, out.membership));
    out.modularities.push_back(q);
    // The labels of this level are kept even when its gain is too small to go on; r == s means
    // that nothing merged.
    if (tolerance >= q - q_start || r == s) break;
    QDB_TRY(check_run_control(RunCheck::Pass));
    // The next level holds at most the arcs of this one.
    BufferReservation next_bytes = QDB_TRY(reserve_gds_buffer(adjacency_bytes(r, level->arc_count())));
    auto next = std::make_unique<AdjacencyView>(QDB_TRY(aggregate_communities(*level, renumbered, r)));
    // Replacing `owned` destroys the graph `level` may point to, so it waits until aggregation has
    // finished reading it. The old reservation is released after that.
    owned = std::move(next);
    level = owned.get();
    level_bytes = std::move(next_bytes);
    q_start = q;
  }
  // Computed again here so that it is also set when the loop ended before completing a level.
  out.modularity = QDB_TRY(louvain_modularity(view, out.membership));
  return out;
}

}  // namespace qdb
