// FastRP embeddings, which have no outside reference: the published
// generator's draws, a fixed seed replaying a run, zero vectors without arcs,
// self influence alone giving the normalised initial vector, the random part
// keyed by node id and seed only, features, and the refusals (a dimension too
// large to allocate among them) with nothing returned.
#include <gtest/gtest.h>

#include <cmath>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/fastrp/fastrp.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

ProjectedGraph graph_of(std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
                        std::uint64_t first_id = 10) {
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < n; ++i) {
    g.node_ids.push_back(NodeId(first_id + 3 * i));
    g.node_labels.push_back({i % 2 == 0 ? "Even" : "Odd"});
    g.node_stamps.push_back(0);
    g.node_properties.push_back({{"f", Value::float64(static_cast<double>(i) + 1)},
                                 {"same", Value::list({Value::integer(2), Value::float64(0.5)})}});
    g.node_maps.push_back(Value::null());
  }
  for (const auto& [s, t] : edges) g.arcs.push_back({"R", s, t, {}});
  return g;
}

Result<FastRpEmbeddings> embed(const ProjectedGraph& g, const Value& config, unsigned workers = 1,
                               const SelectedNodes* only = nullptr) {
  const SelectedNodes all = SelectedNodes::all(g.node_count());
  const SelectedNodes& selected = only != nullptr ? *only : all;
  auto view = build_adjacency_view(g, selected, &config.as_map());
  if (!view) return Unexpected(view.error());
  return fastrp_run_on(g, *view->view, selected, &config.as_map(), workers);
}

double norm(std::span<const double> v) {
  double s = 0;
  for (const double x : v) s += x * x;
  return std::sqrt(s);
}

TEST(GdsFastRp, DrawsOfThePublishedGenerator) {
  SplitMix64 rng{0};
  const double r3 = std::sqrt(3.0);
  std::vector<double> draws;
  for (int i = 0; i < 8; ++i) draws.push_back(sparse_random_value(rng));
  EXPECT_EQ(draws, (std::vector<double>{-r3, r3, -r3, 0, -r3, r3, 0, 0}));
  EXPECT_EQ(feature_projection_matrix(0, 2, 4), draws);
}

TEST(GdsFastRp, SeedsArcsAndSelfInfluence) {
  const ProjectedGraph lonely = graph_of(5, {});
  const auto zero = embed(lonely, map_of({{"embeddingDimension", Value::integer(4)}, {"randomSeed", Value::integer(1)}}));
  ASSERT_TRUE(zero);
  for (const double x : zero->rows) EXPECT_EQ(x, 0.0);

  // Self influence alone: the initial vector normalised; its random part
  // depends on the node id and the seed, not on what else is selected.
  const Value self = map_of({{"embeddingDimension", Value::integer(16)},
                             {"nodeSelfInfluence", Value::integer(1)},
                             {"randomSeed", Value::integer(42)}});
  const auto alone = embed(lonely, self);
  const SelectedNodes odd = SelectedNodes::of(5, {1, 3});
  const auto fewer = embed(lonely, self, 1, &odd);
  ASSERT_TRUE(alone && fewer);
  for (std::uint64_t v = 0; v < 5; ++v) {
    const auto row = alone->row(v);
    EXPECT_NEAR(norm(row), 1.0, 1e-12) << v;
    double magnitude = 0;
    for (const double x : row) {
      if (x == 0) continue;
      if (magnitude == 0) magnitude = std::fabs(x);
      EXPECT_EQ(std::fabs(x), magnitude);  // +-sqrt(3) scaled alike
    }
    const auto other = fewer->row(v);
    if (v % 2 == 1) {
      EXPECT_EQ(std::vector<double>(row.begin(), row.end()), std::vector<double>(other.begin(), other.end()));
    } else {
      for (const double x : other) EXPECT_EQ(x, 0.0);
    }
  }
  // Node 2 (id 16) from its own key: draws of the state (id x
  // 0xd6e8feb86659fd93) xor seed, normalised.
  SplitMix64 keyed{(16 * 0xd6e8feb86659fd93ULL) ^ 42};
  std::vector<double> initial;
  for (int i = 0; i < 16; ++i) initial.push_back(sparse_random_value(keyed));
  const double length = norm(initial);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(alone->row(2)[i], initial[i] / length) << i;

  // No weights and self influence 2: twice the normalised initial vector.
  const auto twice = embed(lonely, map_of({{"embeddingDimension", Value::integer(16)},
                                           {"nodeSelfInfluence", Value::float64(2.0)},
                                           {"iterationWeights", Value::list({})},
                                           {"randomSeed", Value::integer(42)}}));
  ASSERT_TRUE(twice);
  for (std::size_t i = 0; i < twice->rows.size(); ++i) EXPECT_EQ(twice->rows[i], 2 * alone->rows[i]);

  // A fixed seed replays a run on a graph with arcs; another seed does not.
  const ProjectedGraph g = graph_of(40, {{0, 1}, {1, 2}, {2, 0}, {3, 1}, {5, 7}, {7, 5}, {9, 0}});
  const Value seeded = map_of({{"embeddingDimension", Value::integer(8)}, {"randomSeed", Value::integer(7)}});
  const auto a = embed(g, seeded);
  const auto b = embed(g, seeded);
  const auto c = embed(g, map_of({{"embeddingDimension", Value::integer(8)}, {"randomSeed", Value::integer(8)}}));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->rows, b->rows);
  EXPECT_NE(a->rows, c->rows);
  // Node 0 averages 1 and 2's... and 9's propagation: its vector is not zero.
  EXPECT_GT(norm(a->row(0)), 0);
  EXPECT_EQ(norm(a->row(20)), 0);  // no arcs out: nothing propagated

  // Through the dispatcher: one row per selected node, D floats.
  auto r = run_gds_algorithm(g, "gds.fastrp.stream", 10, &seeded.as_map(), true);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->stream.rows.size(), 40u);
  EXPECT_EQ(r->stream.rows[0][1].as_list().size(), 8u);
  EXPECT_EQ(r->stream.rows[0][1].as_list()[0].as_float(), a->row(0)[0]);
}

TEST(GdsFastRp, Features) {
  const ProjectedGraph g = graph_of(4, {{0, 1}, {1, 2}});
  // propertyRatio 1 and an equal feature everywhere: equal initial vectors.
  const auto equal = embed(g, map_of({{"embeddingDimension", Value::integer(6)},
                                      {"propertyRatio", Value::integer(1)},
                                      {"featureProperties", Value::list({Value::string("same")})},
                                      {"nodeSelfInfluence", Value::integer(1)},
                                      {"iterationWeights", Value::list({})},
                                      {"randomSeed", Value::integer(3)}}));
  ASSERT_TRUE(equal);
  for (std::uint64_t v = 1; v < 4; ++v) {
    EXPECT_EQ(std::vector<double>(equal->row(v).begin(), equal->row(v).end()),
              std::vector<double>(equal->row(0).begin(), equal->row(0).end()));
  }
  ProjectedGraph ragged = graph_of(2, {});
  ragged.node_properties[1]["same"] = Value::list({Value::integer(1), Value::integer(2), Value::integer(3)});
  const Value uses_same = map_of({{"embeddingDimension", Value::integer(5)},
                                  {"propertyRatio", Value::float64(0.5)},
                                  {"featureProperties", Value::list({Value::string("same")})}});
  EXPECT_EQ(embed(ragged, uses_same).error().text(), "feature properties need consistent nonzero dimensions");
  ragged.node_properties[1].erase("same");
  EXPECT_EQ(embed(ragged, uses_same).error().text(), "missing feature property `same`");
}

TEST(GdsFastRp, RefusalsReturnNothing) {
  const ProjectedGraph g = graph_of(3, {{0, 1}});
  struct Case {
    Value config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {map_of({}), "embeddingDimension must be positive"},
      {map_of({{"embeddingDimension", Value::integer(std::int64_t{1} << 35)}}),
       "embeddingDimension must be at most 65536"},
      {map_of({{"embeddingDimension", Value::integer(65537)}}), "embeddingDimension must be at most 65536"},
      {map_of({{"embeddingDimension", Value::integer(4)}, {"iterationWeights", Value::list({})}}),
       "iterationWeights must be nonempty or nodeSelfInfluence nonzero"},
      {map_of({{"embeddingDimension", Value::integer(4)}, {"propertyRatio", Value::float64(1.5)}}),
       "propertyRatio must be in [0,1]"},
      {map_of({{"embeddingDimension", Value::integer(4)}, {"propertyRatio", Value::float64(0.5)}}),
       "positive propertyRatio requires featureProperties"},
      {map_of({{"embeddingDimension", Value::integer(4)}, {"concurrency", Value::integer(0)}}),
       "concurrency must be positive"},
      {map_of({{"embeddingDimension", Value::integer(4)}, {"normalizationStrength", Value::float64(2000)},
               {"randomSeed", Value::integer(5)}}),
       ""},  // 1 arc at most: k^2000 stays 1
      {map_of({{"embeddingDimension", Value::integer(4)}, {"memoryLimitBytes", Value::integer(200)}}),
       "GDS buffer reservation exceeds memoryLimitBytes"},
  };
  for (const Case& c : cases) {
    const auto jobs = std::make_shared<GdsJobState>();
    auto guard = RunControl::from_config(jobs, &c.config.as_map());
    ASSERT_TRUE(guard);
    auto r = dispatch_gds_algorithm(g, "gds.fastrp.stream", 10, &c.config.as_map(), true);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.config.debug_string();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Initial vectors past the largest double: k = 4 arcs, k^600.
  const ProjectedGraph fan = graph_of(5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}});
  EXPECT_EQ(embed(fan, map_of({{"embeddingDimension", Value::integer(64)},
                               {"normalizationStrength", Value::integer(600)},
                               {"randomSeed", Value::integer(5)}}))
                .error()
                .text(),
            "FastRP initial projection overflow");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
