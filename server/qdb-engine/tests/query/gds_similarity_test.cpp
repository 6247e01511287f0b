// Scored top-k selection and node similarity: the container's ranking and
// ties, the reduction's option checks and orders, the metrics on small sets,
// the two candidate passes agreeing with a brute force on seeded sparse
// graphs, and the option refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "query/gds/similarity/node_similarity.h"
#include "query/gds/similarity/scored_top_k.h"
#include "util/split_mix.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Checks similarity selection at three levels: the bounded ScoredTopK container, the reduction of
// a pair list under an option map, and node similarity over neighbour sets, which takes the same
// cutoff options. A result is turned into text so that a refusal is compared by its exact message.
// The last test computes its expected pairs by set arithmetic but reduces them with
// select_similarity_pairs, so it checks scoring and candidate search, while the ordering rules
// rest on the tests before it.
Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

// Counts each source's arcs one slot to the right, then sums, so the arcs of s lie from offsets[s]
// up to offsets[s + 1]. For n = 3 and arcs 0-1, 0-2, 2-0 the counts 0, 2, 0, 1 become 0, 2, 2, 3.
// Sources must be below n, as the index is not checked.
AdjacencyView view_of(std::uint64_t n, std::vector<std::pair<std::uint64_t, std::uint64_t>> edges) {
  // Arcs are appended in list order, so the edges must be grouped by source first; duplicates are
  // kept.
  std::ranges::sort(edges);
  std::vector<std::uint64_t> offsets(n + 1, 0);
  std::vector<Arc> arcs;
  for (const auto& [s, t] : edges) {
    ++offsets[s + 1];
    arcs.push_back({t, 1.0});
  }
  for (std::uint64_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  return AdjacencyView(std::move(offsets), std::move(arcs));
}

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().text(); }

TEST(ScoredTopK, RankingTiesAndBound) {
  ScoredTopK one(1);
  EXPECT_TRUE(one.push(7, 0.5));
  EXPECT_TRUE(one.push(3, 0.5));   // equal score, lower id ranks above
  EXPECT_FALSE(one.push(9, 0.5));
  EXPECT_EQ(one.sorted_ids(), std::vector<std::uint64_t>{3});

  ScoredTopK full(2);
  full.push(1, 0.9);
  full.push(5, 0.5);
  EXPECT_FALSE(full.push(5, 0.5));  // equal to the root in score and id
  EXPECT_TRUE(full.push(4, 0.5));
  EXPECT_EQ(full.sorted_ids(), (std::vector<std::uint64_t>{1, 4}));

  // Under plain comparison the two zeros tie and id 1 would come before id 2; the expected order
  // needs 0.0 above -0.0 and NaN above both.
  ScoredTopK signs(3);
  signs.push(1, -0.0);
  signs.push(2, 0.0);
  signs.push(3, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(signs.sorted_ids(), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_FALSE(ScoredTopK(0).push(1, 1.0));
}

TEST(ScoredTopK, KeepsTheBestOfRandomStreams) {
  SplitMix64 rng{5};
  for (std::uint64_t k : {1u, 2u, 3u, 7u, 16u}) {
    ScoredTopK top(k);
    std::vector<std::pair<double, std::uint64_t>> all;
    for (std::uint64_t id = 0; id < 200; ++id) {
      // Only 20 scores, 0 to 4.75 in quarter steps, for 200 ids, so ties are certain.
      const double score = static_cast<double>(rng.below(20)) / 4.0;
      top.push(id, score);
      // Negating the score lets one ascending sort put high scores first and, among equals, the
      // lower id first.
      all.emplace_back(-score, id);
    }
    std::ranges::sort(all);
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < k; ++i) want.push_back(all[i].second);
    EXPECT_EQ(top.sorted_ids(), want) << k;
  }
}

TEST(SelectSimilarityPairs, OrdersCutsAndRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ScoredPair> pairs = {{1, 2, 0.5}, {0, 3, 0.5}, {0, 1, 0.5}, {0, 2, 0.9},
                                         {1, 0, 0.0}, {2, 0, nan}, {2, 1, 1.0}};
  auto run = [&](Value config) { return select_similarity_pairs(pairs, &config.as_map()); };
  auto flat = [](const std::vector<ScoredPair>& v) {
    std::vector<std::uint64_t> out;
    for (const ScoredPair& p : v) {
      out.push_back(p.source);
      out.push_back(p.target);
    }
    return out;
  };
  // Without topN the pairs are grouped by source, then run by falling score and rising target. The
  // NaN pair is gone, the 0.0 pair stays.
  const auto base = run(map_of({}));
  ASSERT_TRUE(base);
  EXPECT_EQ(flat(*base), (std::vector<std::uint64_t>{0, 2, 0, 1, 0, 3, 1, 2, 1, 0, 2, 1}));
  // topK 1 leaves 0-2, 1-2 and 2-1 with scores 0.9, 0.5 and 1.0; a cutoff of 1 then keeps just
  // 2-1, so the cutoff is inclusive.
  const auto top_k = run(map_of({{"topK", Value::integer(1)}, {"similarityCutoff", Value::integer(1)}}));
  ASSERT_TRUE(top_k);
  EXPECT_EQ(flat(*top_k), (std::vector<std::uint64_t>{2, 1}));
  // topN ranks across sources: 1.0, 0.9, then the lowest source and target of the three pairs at
  // 0.5.
  const auto top_n = run(map_of({{"topN", Value::integer(3)}}));
  ASSERT_TRUE(top_n);
  EXPECT_EQ(flat(*top_n), (std::vector<std::uint64_t>{2, 1, 0, 2, 0, 1}));
  const auto wide = run(map_of({{"topN", Value::integer(100)}}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 6u);
  EXPECT_EQ(wide->front().score, 1.0);

  const std::pair<Value, std::string> bad[] = {
      {map_of({{"topK", Value::integer(0)}}), "topK must be positive"},
      {map_of({{"similarityCutoff", Value::float64(1.5)}}), "similarityCutoff must be in [0,1]"},
      {map_of({{"similarityCutoff", Value::string("x")}}), "expected a number"},
      {map_of({{"similarityCutoff", Value::float64(std::numeric_limits<double>::infinity())}}),
       "expected a finite number"},
      {map_of({{"topN", Value::integer(-1)}}), "topN must be non-negative"},
  };
  for (const auto& [config, message] : bad) {
    // The pair list is empty here, so options are refused even when there is nothing to select.
    EXPECT_EQ(error_of(select_similarity_pairs({}, &config.as_map())), message);
  }
}

TEST(NodeSimilarity, MetricsOnSmallSets) {
  // 0 -> {5, 6}, 1 -> {5, 6}, 2 -> {6, 7, 8}; 3, 4 have no arcs.
  const AdjacencyView view = view_of(9, {{0, 5}, {0, 6}, {0, 6}, {1, 5}, {1, 6}, {2, 6}, {2, 7}, {2, 8}});
  const SelectedNodes sel = SelectedNodes::of(9, {0, 1, 2, 3, 4});
  // Gives the score of the ordered pair a, b, or -1.0 when the result has no such pair; the
  // metrics here cannot go below 0.
  auto score = [&](std::string metric, std::uint64_t a, std::uint64_t b, std::int64_t degree_cutoff = 1) {
    const Value config = map_of({{"similarityMetric", Value::string(metric)}, {"degreeCutoff", Value::integer(degree_cutoff)}});
    const auto pairs = node_similarity(view, sel, &config.as_map());
    EXPECT_TRUE(pairs) << error_of(pairs);
    for (const ScoredPair& p : *pairs) {
      if (p.source == a && p.target == b) return p.score;
    }
    return -1.0;
  };
  // The arc from 0 to 6 is listed twice, so a score of exactly 1.0 also shows that a repeated
  // neighbour counts once.
  for (const std::string m : {"JACCARD", "OVERLAP", "COSINE"}) EXPECT_EQ(score(m, 0, 1), 1.0) << m;
  // Nodes 0 and 2 share only 6: 1 / (2 + 3 - 1) = 0.25, while OVERLAP divides by the smaller set,
  // 1 / 2.
  EXPECT_DOUBLE_EQ(score("JACCARD", 0, 2), 0.25);
  EXPECT_DOUBLE_EQ(score("OVERLAP", 2, 0), 0.5);
  EXPECT_DOUBLE_EQ(score("COSINE", 0, 2), 1 / std::sqrt(6.0));
  EXPECT_EQ(score("JACCARD", 3, 0), -1.0);     // no out-neighbours: no part
  EXPECT_EQ(score("JACCARD", 3, 0, 0), 0.0);   // empty against non-empty
  EXPECT_EQ(score("JACCARD", 3, 4, 0), -1.0);  // two empty sets
  // With one empty set the cosine is 0 / 0, so no pair comes back, where JACCARD gave 0 / 2 = 0.0.
  EXPECT_EQ(score("COSINE", 3, 0, 0), -1.0);

  const std::pair<Value, std::string> bad[] = {
      {map_of({{"similarityMetric", Value::string("jaccard")}}), "unsupported similarityMetric"},
      {map_of({{"similarityMetric", Value::integer(1)}}), "expected a string"},
      {map_of({{"degreeCutoff", Value::integer(-1)}}), "invalid degree cutoffs"},
      {map_of({{"degreeCutoff", Value::integer(3)}, {"upperDegreeCutoff", Value::integer(2)}}),
       "invalid degree cutoffs"},
      {map_of({{"topK", Value::integer(0)}}), "topK must be positive"},
      {map_of({{"similarityCutoff", Value::integer(2)}}), "similarityCutoff must be in [0,1]"},
  };
  for (const auto& [config, message] : bad) {
    EXPECT_EQ(error_of(node_similarity(view, sel, &config.as_map())), message);
  }
}

// Every candidate (u, v) scored by set arithmetic, then reduced the same way.
std::vector<ScoredPair> brute_force(const AdjacencyView& view, const std::string& metric, const Value& config) {
  const std::uint64_t n = view.node_count();
  std::vector<std::set<std::uint64_t>> sets(n);
  for (std::uint64_t u = 0; u < n; ++u) {
    // The set merges repeated arcs and yields the ascending order that set_intersection requires.
    for (const Arc& a : view.arcs(u)) sets[u].insert(a.target);
  }
  std::vector<ScoredPair> pairs;
  for (std::uint64_t u = 0; u < n; ++u) {
    for (std::uint64_t v = 0; v < n; ++v) {
      // Skipping empty sets keeps all three divisors above zero.
      if (u == v || sets[u].empty() || sets[v].empty()) continue;
      std::vector<std::uint64_t> both;
      std::ranges::set_intersection(sets[u], sets[v], std::back_inserter(both));
      const double z = static_cast<double>(both.size());
      const double du = static_cast<double>(sets[u].size());
      const double dv = static_cast<double>(sets[v].size());
      const double s = metric == "JACCARD" ? z / (du + dv - z)
                       : metric == "OVERLAP" ? z / std::min(du, dv)
                                             : z / std::sqrt(du * dv);
      pairs.push_back({u, v, s});
    }
  }
  return *select_similarity_pairs(pairs, &config.as_map());
}

TEST(NodeSimilarity, PassesAgreeWithBruteForce) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SplitMix64 rng{seed};
    const std::uint64_t n = 120;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    for (std::uint64_t u = 0; u < n; ++u) {
      // d is drawn once, before the targets; a node gets 0 to 2 arcs, perhaps twice to one target.
      for (std::uint64_t i = 0, d = rng.below(3); i < d; ++i) edges.emplace_back(u, rng.below(n));
    }
    const AdjacencyView view = view_of(n, edges);
    const SelectedNodes sel = SelectedNodes::all(n);
    for (const std::string metric : {"JACCARD", "OVERLAP", "COSINE"}) {
      // With at most two neighbours, a shared one scores at least 1 / (2 + 2 - 1), so the 0.1
      // cutoff removes just the pairs with nothing in common.
      const Value config = map_of({{"similarityMetric", Value::string(metric)},
                                   {"similarityCutoff", Value::float64(0.1)},
                                   {"topK", Value::integer(3)}});
      const auto chosen = node_similarity(view, sel, &config.as_map());
      const auto exhaustive = node_similarity_run(view, sel, &config.as_map());
      const auto sparse = node_similarity_sparse(view, sel, &config.as_map());
      ASSERT_TRUE(chosen && exhaustive && sparse);
      const std::vector<ScoredPair> want = brute_force(view, metric, config);
      // An empty expectation would let the comparisons below pass without checking a pair.
      ASSERT_FALSE(want.empty());
      for (const auto* got : {&*chosen, &*exhaustive, &*sparse}) {
        ASSERT_EQ(got->size(), want.size()) << metric << seed;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].source, want[i].source);
          EXPECT_EQ((*got)[i].target, want[i].target);
          EXPECT_DOUBLE_EQ((*got)[i].score, want[i].score);
        }
      }
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
