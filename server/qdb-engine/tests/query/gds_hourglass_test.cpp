// The bidirectional whole-weight search against our Dijkstra on seeded
// graphs (bucket rings and heaps, weights near 2^40, a far unreachable
// target, located nodes steering the search), the weight refusals, the
// checked key arithmetic, and the bucket queue's order.
#include <gtest/gtest.h>

#include <cmath>

#include "query/gds/paths/dijkstra.h"
#include "query/gds/paths/hourglass.h"
#include "util/split_mix.h"
#include "weighted_view.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using IntEdge = testing::WeightedEdge;
constexpr auto view_of = testing::weighted_view;

// The path's costs climb by real arcs of the view.
void expect_real_path(const AdjacencyView& view, const WeightedPath& p) {
  // The loop indexes costs by node position, so the sizes must agree first. A failed ASSERT_EQ
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(p.nodes.size(), p.costs.size());
  for (std::size_t i = 0; i + 1 < p.nodes.size(); ++i) {
    const double step = p.costs[i + 1] - p.costs[i];
    bool found = false;
    // Exact equality works because the costs are sums of whole numbers far below 2^53, where a
    // double is exact. Among parallel arcs one with the right weight is enough.
    for (const Arc& a : view.arcs(p.nodes[i])) found = found || (a.target == p.nodes[i + 1] && a.weight == step);
    EXPECT_TRUE(found) << p.nodes[i] << " -> " << p.nodes[i + 1];
  }
}

TEST(GdsHourglass, CostsEqualDijkstra) {
  struct Mode {
    std::uint64_t max_weight;
    bool located;
  };
  // 16383 and 16384 sit on either side of the queue's switch from buckets to a heap. In the
  // located modes max_weight is a scale and not a cap.
  const Mode modes[] = {{0, false}, {9, false}, {16383, false}, {16384, false}, {std::uint64_t{1} << 40, false},
                        {50, true}, {100000, true}};
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    for (const Mode& mode : modes) {
      SplitMix64 rng{seed * 101 + mode.max_weight};
      // Component A (0..199) and a separate component B (200..249).
      const std::uint64_t n = 250;
      std::vector<GeoPoint> at;
      for (std::uint64_t i = 0; i < n; ++i) at.push_back(GeoPoint{7203, {rng.unit() * 100, rng.unit() * 100}});
      std::vector<IntEdge> edges;
      for (std::uint64_t i = 0; i < 900; ++i) {
        // One edge in nine, 100 of the 900, goes to B. Both ends come from the same component, so
        // no path from a source below 200 leads into 200..249.
        const bool in_b = i % 9 == 0;
        const std::uint64_t s = in_b ? 200 + rng.below(50) : rng.below(200);
        const std::uint64_t t = in_b ? 200 + rng.below(50) : rng.below(200);
        double w = 0;
        if (mode.located) {
          // At least the scaled length, so the potential is consistent.
          w = std::ceil(*point_distance(at[s], at[t]) * static_cast<double>(mode.max_weight) / 150) + 1 +
              static_cast<double>(rng.below(mode.max_weight / 4 + 1));
        } else {
          // The weights stay in the upper part of the range: 9 gives 6 to 9, and 0 gives only 0.
          w = static_cast<double>(mode.max_weight - rng.below(mode.max_weight / 3 + 1));
        }
        edges.push_back({s, t, w});
      }
      const AdjacencyView view = view_of(n, edges);
      const auto graph = build_hourglass_graph(view);
      ASSERT_TRUE(graph) << graph.error().text();
      // The factor just under 1 keeps rounding from lifting a potential step above the arc weight
      // it has to stay within. A scale of 0 goes with an empty location list.
      const double scale = mode.located ? static_cast<double>(mode.max_weight) / 150 * 0.999999999 : 0.0;
      std::vector<std::optional<GeoPoint>> locations;
      if (mode.located) locations.assign(at.begin(), at.end());
      const std::uint64_t source = rng.below(200);
      const auto tree = dijkstra_run(view, source);
      ASSERT_TRUE(tree);
      // Steps of 7 reach 29 targets in A and 7 in B (203 to 245), so both outcomes below are met.
      for (std::uint64_t target = 0; target < n; target += 7) {
        const auto got = hourglass_run(*graph, source, target, scale, locations);
        ASSERT_TRUE(got) << got.error().text();
        if (std::isinf(tree->distances[target])) {
          EXPECT_FALSE(got->has_value()) << target;
          continue;
        }
        ASSERT_TRUE(got->has_value()) << mode.max_weight << " " << target;
        EXPECT_EQ((*got)->nodes.front(), source);
        EXPECT_EQ((*got)->nodes.back(), target);
        // Only the total must match Dijkstra's, since equally cheap paths may run through other
        // nodes.
        EXPECT_EQ((*got)->costs.back(), tree->distances[target]) << mode.max_weight << " " << target;
        expect_real_path(view, **got);
      }
    }
  }
}

TEST(GdsHourglass, WeightRefusalsAndSmallCases) {
  const std::string refused =
      "qdb.shortestPath.hourglass needs whole-number relationship weights from 0 to 2^40; use "
      "gds.shortestPath.dijkstra or astar for fractional weights";
  // 1099511627777 is 2^40 + 1, the first whole number past the limit. The limit itself is accepted
  // below.
  for (const double w : {2.5, -1.0, 1099511627777.0, std::nan("")}) {
    const auto g = build_hourglass_graph(view_of(2, {{0, 1, w}}));
    ASSERT_FALSE(g) << w;
    EXPECT_EQ(g.error().text(), refused);
  }
  const auto exact = build_hourglass_graph(view_of(3, {{0, 1, 1099511627776.0}}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->max_weight, std::uint64_t{1} << 40);
  // Node 2 has no arcs, yet the path from a node to itself exists and costs 0.
  const auto self = hourglass_run(*exact, 2, 2, 0, {});
  ASSERT_TRUE(self && self->has_value());
  EXPECT_EQ((*self)->costs, std::vector<double>{0});
  // The only arc runs 0 -> 1. The backward half of the search must not turn it into a path from 1
  // to 0.
  const auto none = hourglass_run(*exact, 1, 0, 0, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(GdsHourglass, CheckedKeys) {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  // Forward the key grows by 2w + pv - pu: 10 + 6 + 4 - 5 = 15. Backward the potentials change
  // sides: 10 + 6 + 5 - 4 = 17.
  EXPECT_EQ(*hourglass_next_key(10, 3, 5, 4, true, kAll), 15u);
  EXPECT_EQ(*hourglass_next_key(10, 3, 5, 4, false, kAll), 17u);
  struct Case {
    std::uint64_t k, w;
    std::int64_t pu, pv;
    bool forward;
    std::uint64_t ring;
    std::string message;
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The first two steps come to 2 - 3 = -1, and the next two to 5 over a ring of 4 and 1 over a
  // ring of 0. In the fifth, 2 + 2 x (2^63 - 1) is exactly 2^64. In the last, adding 6 carries the
  // key to 2^64.
  const Case cases[] = {
      {0, 1, 3, 0, true, kAll, "hourglass heuristic is inconsistent for this graph"},
      {0, 1, 0, 3, false, kAll, "hourglass heuristic is inconsistent for this graph"},
      // Within the ring only: 4 x max_weight.
      {0, 2, 0, 1, true, 4, "hourglass heuristic is inconsistent for this graph"},
      {0, 0, 0, 1, true, 0, "hourglass heuristic is inconsistent for this graph"},
      // 2w + pv - pu past 64 bits, and a key that wraps.
      {0, 1, -big, big, true, kAll, "hourglass key overflow"},
      {kAll - 5, 3, 0, 0, true, kAll, "hourglass key overflow"},
  };
  for (const Case& c : cases) {
    const auto r = hourglass_next_key(c.k, c.w, c.pu, c.pv, c.forward, c.ring);
    ASSERT_FALSE(r) << c.k << " " << c.pu << " " << c.pv;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // A step equal to the ring, 2 x 2 = 4, is still allowed.
  EXPECT_EQ(*hourglass_next_key(0, 2, 0, 0, true, 4), 4u);
}

TEST(GdsHourglass, RoundingThatTripsTheRingIsRefused) {
  // Zero weights give a one-bucket ring; the unlocated source has potential
  // 0 and node 1 potential floor(2 x 0.5) = 1, a step the ring cannot hold.
  const std::vector<std::optional<GeoPoint>> at = {std::nullopt, GeoPoint{7203, {0.5, 0}}, GeoPoint{7203, {0, 0}},
                                                   std::nullopt};
  const auto ring = build_hourglass_graph(view_of(4, {{0, 1, 0}, {1, 2, 0}}));
  ASSERT_TRUE(ring);
  // The weights are legal, so the build succeeds and the refusal has to come from the run.
  const auto r = hourglass_run(*ring, 0, 2, 2.0, at);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hourglass heuristic is inconsistent for this graph");
}

TEST(HourglassQueue, BucketsAreLastInFirstOut) {
  HourglassQueue ring(2);
  ASSERT_TRUE(ring.bucket_mode());
  // Keys may lie up to 4 x max_weight ahead, so 4 x 2 + 1 = 9 buckets keep them all apart.
  EXPECT_EQ(ring.ring_size(), 9u);
  // An empty queue peeks as the largest 64-bit value, which compares above every smaller key.
  EXPECT_EQ(ring.peek(), ~std::uint64_t{0});
  ring.push(3, 7);
  ring.push(3, 8);
  ring.push(1, 9);
  EXPECT_EQ(ring.peek(), 1u);
  EXPECT_EQ(ring.pop(), (std::pair<std::uint64_t, std::uint64_t>{1, 9}));
  EXPECT_EQ(ring.peek(), 3u);
  EXPECT_EQ(ring.pop().second, 8u);
  EXPECT_EQ(ring.peek(), 3u);
  EXPECT_EQ(ring.pop().second, 7u);
  EXPECT_FALSE(HourglassQueue(16384).bucket_mode());
  EXPECT_TRUE(HourglassQueue(16383).bucket_mode());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
