/*
 * Labels strongly connected components in two sweeps linked by the finishing order. The first
 * follows arcs forward and records a node once its arcs are used up; the second takes that record
 * backwards and follows arcs in reverse, so what a start newly reaches is exactly its component.
 * The reverse adjacency is built in between, since the view lists arcs by source.
 */
#include "query/gds/algorithms/scc.h"

#include <limits>
#include <utility>

#include "query/gds/control/run_control.h"

namespace qdb {

Result<std::vector<std::uint64_t>> scc_run(const AdjacencyView& view) {
  const std::uint64_t n = view.node_count();
  constexpr std::uint64_t kUnassigned = std::numeric_limits<std::uint64_t>::max();

  // Pass 1: the forward finishing order.
  std::vector<std::uint64_t> finished;
  finished.reserve(n);
  {
    std::vector<bool> visited(n, false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;  // (node, next arc)
    for (std::uint64_t s = 0; s < n; ++s) {
      if (visited[s]) continue;
      visited[s] = true;
      stack.emplace_back(s, 0);
      while (!stack.empty()) {
        QDB_TRY(check_run_control(RunCheck::Node));
        const auto [u, p] = stack.back();
        stack.pop_back();
        const auto arcs = view.arcs(u);
        if (p >= arcs.size()) {
          finished.push_back(u);
          continue;
        }
        // The node goes back before its target is pushed, so the target lies on top and finishes
        // first. Marking on push keeps a node from being stacked as a new visit twice.
        stack.emplace_back(u, p + 1);
        const std::uint64_t t = arcs[p].target;
        if (!visited[t]) {
          visited[t] = true;
          stack.emplace_back(t, 0);
        }
      }
    }
  }

  // The reverse adjacency: per node the sources of its arcs, ascending, an
  // arc listed twice giving its source twice.
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer((n + 1) * 8 + view.arc_count() * 8));
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (std::uint64_t u = 0; u < n; ++u) {
    // Counting one slot up lets the running sum yield start positions: targets 1, 1, 2 with n = 3
    // give 0, 0, 2, 1, then 0, 0, 2, 3.
    for (const Arc& a : view.arcs(u)) ++offsets[a.target + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  std::vector<std::uint64_t> sources(offsets[n]);
  {
    // A separate cursor per node, because the second pass still needs the unmodified offsets.
    std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::uint64_t u = 0; u < n; ++u) {
      for (const Arc& a : view.arcs(u)) sources[fill[a.target]++] = u;
    }
  }

  // Pass 2: the reverse sweep labels each component with its root.
  std::vector<std::uint64_t> component(n, kUnassigned);
  std::vector<std::uint64_t> stack;
  // For arcs 0 to 1, 1 to 0 and 1 to 2 the finishing order is 2, 1, 0. Starting at 0 labels 0 and
  // 1 with 0; node 2 then finds its source 1 taken and labels only itself.
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    const std::uint64_t x = *it;
    if (component[x] != kUnassigned) continue;
    component[x] = x;
    stack.push_back(x);
    while (!stack.empty()) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::uint64_t y = stack.back();
      stack.pop_back();
      for (std::uint64_t k = offsets[y]; k < offsets[y + 1]; ++k) {
        const std::uint64_t u = sources[k];
        if (component[u] == kUnassigned) {
          component[u] = x;
          stack.push_back(u);
        }
      }
    }
  }
  return component;
}

}  // namespace qdb
