/*
 * Computes degree sums, component forests, triangle counts and clustering coefficients with loops
 * over dense node indices. Component labelling takes two steps: wcc_union_find links roots while
 * it scans the arcs, and component_roots then flattens the returned forest into labels. Clustering
 * is also split: triangle_count_run supplies the triangles and degrees that
 * local_clustering_coefficients divides. The triangle code needs each node's arcs sorted by
 * target, because it spots parallel arcs by comparing with the previous target only.
 */
#include "query/gds/algorithms/basic_kernels.h"

#include <limits>

namespace qdb {
namespace {

// Each node stepped on is re-pointed at its grandparent, which shortens later walks. With parents
// 3 to 2 to 1 to 0, a call for 3 sets parent[3] to 1, moves to 1 and then reaches root 0.
std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// The neighbours above each node, distinct and ascending, with each node's
// count of distinct neighbours; Id is narrow when the node count allows, so
// the sets take half the memory and intersections read half the bytes.
template <class Id>
Result<TriangleCounts> count_triangles(const AdjacencyView& view) {
  const std::uint64_t n = view.node_count();
  TriangleCounts out;
  std::uint64_t above = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    for (const Arc& a : view.arcs(v)) {
      // Must select the same arcs as the push_back below, so that `above` is the exact size
      // reserved for the sets.
      if (a.target > v && a.target != last) ++above;
      last = a.target;
    }
  }
  BufferReservation reserved = QDB_TRY(reserve_gds_buffer((n + 1) * 8 + above * sizeof(Id) + 2 * n * 8));
  std::vector<std::uint64_t> start(n + 1, 0);
  std::vector<Id> sets;
  sets.reserve(above);
  out.degrees.assign(n, 0);
  out.triangles.assign(n, 0);
  for (std::uint64_t v = 0; v < n; ++v) {
    start[v] = sets.size();
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    for (const Arc& a : view.arcs(v)) {
      if (a.target == last) continue;
      last = a.target;
      ++out.degrees[v];
      // Keeping only larger neighbours makes a triangle turn up once, from its smallest member:
      // {1, 4, 7} is found at a = 1, b = 4, where 7 is in both sets.
      if (a.target > v) sets.push_back(static_cast<Id>(a.target));
    }
  }
  start[n] = sets.size();
  for (std::uint64_t a = 0; a < n; ++a) {
    const Id* fa = sets.data() + start[a];
    const Id* fa_end = sets.data() + start[a + 1];
    for (const Id* pb = fa; pb != fa_end; ++pb) {
      if (!check_run_control(RunCheck::Node)) {
        // The control's error is not passed on; the emptied degrees are the mark of a stopped run.
        out.degrees.clear();
        return out;
      }
      const std::uint64_t b = *pb;
      // c > b in both sets: the rest of a's set after b, and b's whole set.
      const Id* x = pb + 1;
      const Id* y = sets.data() + start[b];
      const Id* y_end = sets.data() + start[b + 1];
      std::uint64_t found = 0;
      while (x != fa_end && y != y_end) {
        if (*x < *y) {
          ++x;
        } else if (*y < *x) {
          ++y;
        } else {
          ++out.triangles[*x];
          ++found;
          ++x;
          ++y;
        }
      }
      out.triangles[a] += found;
      out.triangles[b] += found;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<double>> degree_scores(const AdjacencyView& view) {
  const std::uint64_t n = view.node_count();
  BufferReservation reserved = QDB_TRY(reserve_gds_buffer(n * 8));
  std::vector<double> scores(n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(check_run_control(RunCheck::Node));
    double s = 0.0;
    for (const Arc& a : view.arcs(i)) s += a.weight;
    scores[i] = s;
  }
  return scores;
}

Result<std::vector<std::uint64_t>> wcc_union_find(const AdjacencyView& view, double threshold) {
  const std::uint64_t n = view.node_count();
  BufferReservation reserved = QDB_TRY(reserve_gds_buffer(n * 8));
  std::vector<std::uint64_t> parent(n);
  for (std::uint64_t i = 0; i < n; ++i) parent[i] = i;
  for (std::uint64_t u = 0; u < n; ++u) {
    QDB_TRY(check_run_control(RunCheck::Node));
    for (const Arc& a : view.arcs(u)) {
      if (a.weight < threshold) continue;
      const std::uint64_t ru = find_root(parent, u);
      const std::uint64_t rv = find_root(parent, a.target);
      // Hanging the larger root under the smaller keeps parent[x] <= x throughout, which
      // component_roots benefits from. Equal roots are already joined.
      if (ru < rv) {
        parent[rv] = ru;
      } else if (rv < ru) {
        parent[ru] = rv;
      }
    }
  }
  return parent;
}

std::vector<std::uint64_t> component_roots(std::vector<std::uint64_t> parent) {
  // In a forest from wcc_union_find a parent is never larger than its child, so going upwards each
  // parent is already flattened and one step reaches the root.
  for (std::uint64_t i = 0; i < parent.size(); ++i) parent[i] = find_root(parent, i);
  return parent;
}

Result<TriangleCounts> triangle_count_run(const AdjacencyView& view) {
  if (view.node_count() <= std::numeric_limits<std::uint32_t>::max()) return count_triangles<std::uint32_t>(view);
  return count_triangles<std::uint64_t>(view);
}

std::vector<double> local_clustering_coefficients(std::span<const std::uint64_t> triangles,
                                                  std::span<const std::uint64_t> degrees) {
  // Degrees emptied by a stopped triangle run give an empty result, not coefficients from partial
  // counts.
  const std::size_t n = std::min(triangles.size(), degrees.size());
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t d = degrees[i];
    // Three neighbours with one triangle give 2 * 1 / (3 * 2) = 0.333. For d of 0 or 1 the divisor
    // would be zero.
    if (d >= 2) out[i] = 2.0 * static_cast<double>(triangles[i]) / static_cast<double>(d * (d - 1));
  }
  return out;
}

double sum_selected(std::span<const double> values, const SelectedNodes& selected) {
  // Negative zero is the exact identity of addition: starting from 0.0 would turn a sum of only
  // -0.0 values into 0.0.
  double sum = -0.0;
  for (const std::uint64_t i : selected.indices()) sum += values[i];
  return sum;
}

}  // namespace qdb
