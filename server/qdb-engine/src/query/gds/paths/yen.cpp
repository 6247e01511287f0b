/*
 * Finds successive shortest paths by branching off the latest accepted path at each node before
 * the target. Each branch keeps the path's prefix and asks the target search for a new remainder,
 * with exclusions that force it away from the prefix and from accepted continuations. New
 * candidates wait in a heap across rounds, and the best one is accepted at the end of each round.
 */
#include "query/gds/paths/yen.h"

#include <algorithm>
#include <queue>
#include <span>
#include <unordered_set>
#include <xxhash.h>

#include "query/gds/control/run_control.h"
#include "query/gds/similarity/scored_top_k.h"

namespace qdb {

namespace {

// Hashes the raw bytes of the sequence, so equal sequences hash alike; the set still compares
// whole vectors on a collision.
struct SequenceHash {
  std::size_t operator()(const std::vector<std::uint64_t>& nodes) const {
    return static_cast<std::size_t>(XXH3_64bits(nodes.data(), nodes.size() * sizeof(std::uint64_t)));
  }
};

// A candidate's share of the budget: its two arrays, its hash-set entry and
// the heap slot, roughly.
std::uint64_t candidate_bytes(const WeightedPath& p) { return p.nodes.size() * 24 + 96; }

}  // namespace

// Both paths need at least one cost entry; the last entry is the path's total.
bool yen_candidate_order(const WeightedPath& a, const WeightedPath& b) {
  const std::int64_t ka = total_order_key(a.costs.back());
  const std::int64_t kb = total_order_key(b.costs.back());
  if (ka != kb) return ka < kb;
  return std::ranges::lexicographical_compare(a.nodes, b.nodes);
}

std::optional<WeightedPath> spur_search(const AdjacencyView& view, std::uint64_t start, std::uint64_t goal,
                                        const PathExclusions& excluded) {
  return target_path_search(view, start, goal, excluded);
}

Result<std::vector<WeightedPath>> yen_k_shortest_paths(const AdjacencyView& view, std::uint64_t source,
                                                       std::uint64_t target, std::uint64_t k) {
  std::vector<WeightedPath> found;
  std::optional<WeightedPath> first = spur_search(view, source, target, {});
  if (!first) return found;
  found.push_back(std::move(*first));
  if (k < 2) return found;

  // Node sequences of every path taken or waiting, for the duplicate check.
  std::unordered_set<std::vector<std::uint64_t>, SequenceHash> seen;
  seen.insert(found.front().nodes);
  // The arguments are swapped because the priority queue puts its greatest element on top, and
  // here that must be the best path.
  const auto later = [](const WeightedPath& a, const WeightedPath& b) { return yen_candidate_order(b, a); };
  std::priority_queue<WeightedPath, std::vector<WeightedPath>, decltype(later)> candidates(later);
  std::vector<BufferReservation> charged;
  std::uint64_t charged_bytes = 0;
  std::uint64_t used_bytes = 0;

  std::vector<std::uint64_t> excluded_nodes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> excluded_arcs;
  while (found.size() < k) {
    if (!check_run_control(RunCheck::Node)) return std::vector<WeightedPath>{};
    // This reference stays valid through the inner loop because found grows only after that loop
    // ends.
    const WeightedPath& prev = found.back();
    const std::size_t length = prev.nodes.size();
    for (std::size_t w = 0; w + 1 < length; ++w) {
      const std::span<const std::uint64_t> root(prev.nodes.data(), w + 1);
      // Nodes before the spur node are barred so that the joined path cannot loop. The spur node
      // itself is left out, being the start of the search.
      excluded_nodes.assign(prev.nodes.begin(), prev.nodes.begin() + static_cast<std::ptrdiff_t>(w));
      std::ranges::sort(excluded_nodes);
      excluded_arcs.clear();
      // Each accepted path with the same root gives up its next arc. With A-B-D and A-B-C-D
      // accepted and w = 1, the root is A-B and the barred arcs are B-D and B-C.
      for (const WeightedPath& p : found) {
        if (p.nodes.size() > w + 1 && std::ranges::equal(std::span(p.nodes.data(), w + 1), root)) {
          excluded_arcs.emplace_back(p.nodes[w], p.nodes[w + 1]);
        }
      }
      // The target search looks arcs up by binary search, so they must be sorted; repeated pairs
      // do no harm.
      std::ranges::sort(excluded_arcs);
      std::optional<WeightedPath> spur = spur_search(view, prev.nodes[w], target, {excluded_nodes, excluded_arcs});
      if (!spur) {
        // No path can mean a dead end or a stopped run, and only the dead end may move on to the
        // next spur node.
        if (run_control_expired() || !check_run_control(RunCheck::Pass)) return std::vector<WeightedPath>{};
        continue;
      }
      WeightedPath candidate;
      // Copies w entries, not w + 1, because the spur path already begins with the spur node.
      candidate.nodes.assign(prev.nodes.begin(), prev.nodes.begin() + static_cast<std::ptrdiff_t>(w));
      candidate.costs.assign(prev.costs.begin(), prev.costs.begin() + static_cast<std::ptrdiff_t>(w));
      candidate.nodes.insert(candidate.nodes.end(), spur->nodes.begin(), spur->nodes.end());
      // Spur costs start at zero and are shifted by the root's cost. With previous costs 0, 2, 5,
      // w = 1 and spur costs 0, 4, the candidate's costs become 0, 2, 6.
      for (const double c : spur->costs) candidate.costs.push_back(c + prev.costs[w]);
      if (seen.contains(candidate.nodes)) continue;
      // The count is not lowered when a candidate is popped, so it covers every candidate queued
      // during the call.
      used_bytes += candidate_bytes(candidate);
      if (used_bytes > charged_bytes) {
        // Reserve in steps so that small runs make one reservation.
        const std::uint64_t step = std::max<std::uint64_t>(used_bytes - charged_bytes, 1 << 16);
        charged.push_back(QDB_TRY(reserve_gds_buffer(step)));
        charged_bytes += step;
      }
      seen.insert(candidate.nodes);
      candidates.push(std::move(candidate));
    }
    if (candidates.empty()) break;
    found.push_back(candidates.top());
    candidates.pop();
  }
  return found;
}

}  // namespace qdb
