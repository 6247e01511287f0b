// KNN over projected node properties: the measures on small pairs, the
// property and option refusals, exact mode equal to a brute force in
// NetworkX's script, the sampled descent replayed by its seed with high
// recall against exact mode, and the procedure through Cypher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "exec_test_util.h"
#include "query/control/query_control.h"
#include "python_oracle.h"
#include "query/exec/statement_entry.h"
#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/similarity/knn.h"
#include "query/gds/similarity/knn_properties.h"
#include "query/parser/statement.h"
#include "util/split_mix.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

// The choice between this helper and integers() decides how a list is scored. Lists of floats are
// vectors, compared by cosine unless a metric is named; lists of integers are sets, compared by
// Jaccard.
Value numbers(const std::vector<double>& xs) {
  std::vector<Value> out;
  for (const double x : xs) out.push_back(Value::float64(x));
  return Value::list(std::move(out));
}

Value integers(const std::vector<std::int64_t>& xs) {
  std::vector<Value> out;
  for (const auto x : xs) out.push_back(Value::integer(x));
  return Value::list(std::move(out));
}

// Node i holds `values[i]` under each named property.
ProjectedGraph graph_of(const std::vector<std::map<std::string, Value, std::less<>>>& props) {
  // The graph has no arcs, as KNN reads only node properties. Ids run 100, 102, 104, so an id
  // cannot be taken for a dense index.
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < props.size(); ++i) {
    g.node_ids.push_back(NodeId(100 + 2 * i));
    g.node_labels.push_back({i % 3 == 0 ? "Third" : "Other"});
    g.node_stamps.push_back(0);
    g.node_properties.push_back(props[i]);
    g.node_maps.push_back(Value::null());
  }
  return g;
}

// Scores one pair through the same stages a run needs: parse the request, check it against the
// graph, prepare each property, then compare. Both nodes hold their value under "p" and "q", so
// that a request can name two properties. An error at any stage is returned to the caller.
Result<double> pair_score(const Value& a, const Value& b, const Value& node_properties) {
  const ProjectedGraph g = graph_of({{{"p", a}, {"q", a}}, {{"p", b}, {"q", b}}});
  const ValueMap config({{"nodeProperties", node_properties}});
  const SelectedNodes all = SelectedNodes::all(2);
  std::vector<KnnPropertySpec> requests = QDB_TRY(parse_knn_properties(&config));
  QDB_TRY(check_knn_properties(requests, g, all));
  std::vector<PreparedProperty> prepared;
  for (const auto& s : requests) prepared.push_back(QDB_TRY(prepare_knn_property(g, all, s)));
  std::uint64_t pairs = 0;
  // The counter is raised by the call. It must be 1 even when two properties are requested, since
  // it counts node pairs and not property comparisons.
  const double s = knn_similarity(prepared, pairs, 0, 1);
  EXPECT_EQ(pairs, 1u);
  return s;
}

TEST(GdsKnnProperties, MeasuresOfPairs) {
  struct Case {
    Value a, b, request;
    double want;
  };
  const Value p = Value::string("p");
  const auto metric = [](std::string_view m) { return map_of({{"p", Value::string(m)}}); };
  // Scores lie between 0 and 1. Scalars 3 and 5 give 1 / (1 + 2). The sets {1,2,3} and {2,3,4}
  // share 2 of 4 members for Jaccard, and 2 of the smaller set's 3 for overlap. Cosine and Pearson
  // are shifted by (1 + c) / 2, so orthogonal vectors give 0.5, but a zero or constant vector
  // gives 0. The 1e300 pair would overflow if squared directly. In the two-request case the mean
  // is (0 + 1/3) / 2.
  const std::vector<Case> cases = {
      {Value::integer(3), Value::integer(5), p, 1.0 / 3},
      {Value::float64(2.5), Value::float64(2.5), p, 1.0},
      {integers({1, 2, 2, 3}), integers({2, 3, 4}), p, 0.5},
      {integers({1, 2, 2, 3}), integers({2, 3, 4}), metric("overlap"), 2.0 / 3},
      {integers({}), integers({}), p, 0.0},
      {numbers({1, 0}), numbers({0, 1}), p, 0.5},
      {numbers({1, 2}), numbers({2, 4}), p, 1.0},
      {numbers({1, 0}), numbers({-1, 0}), p, 0.0},
      {numbers({0, 0}), numbers({3, 1}), p, 0.0},
      {numbers({2, 2, 2}), numbers({1, 2, 3}), metric("PEARSON"), 0.0},
      {numbers({1, 2, 3}), numbers({2, 4, 6.5}), metric("Pearson"), 0.9989743578943366},
      {numbers({0, 0}), numbers({3, 4}), metric("EUCLIDEAN"), 1.0 / 6},
      {numbers({1e300, 1e300}), numbers({1e300, 1e300}), p, 1.0},
      // One request scores 1, the other 0: the mean.
      {numbers({1, 0}), numbers({-1, 0}), Value::list({Value::string("p"), metric("EUCLIDEAN")}), 0.5 / 3},
      {integers({1, 2}), integers({1, 2}), Value::list({Value::string("p"), map_of({{"q", Value::string("OVERLAP")}})}),
       1.0},
  };
  for (const Case& c : cases) {
    const auto got = pair_score(c.a, c.b, c.request);
    ASSERT_TRUE(got) << c.a.to_text() << " " << c.b.to_text() << ": " << got.error().to_string();
    EXPECT_NEAR(*got, c.want, 1e-5) << c.a.to_text() << " " << c.b.to_text() << " " << c.request.to_text();
  }
}

TEST(GdsKnnProperties, RefusalsNameTheirFault) {
  struct Case {
    std::vector<std::map<std::string, Value, std::less<>>> nodes;
    Value request;
    std::string message;
  };
  const Value p = Value::string("p");
  const auto metric = [](std::string_view m) { return map_of({{"p", Value::string(m)}}); };
  // Builds two nodes that both have "p". The case with a missing property is written out by hand
  // instead, because there the second node must lack it.
  const auto two = [](Value a, Value b) {
    return std::vector<std::map<std::string, Value, std::less<>>>{{{"p", std::move(a)}}, {{"p", std::move(b)}}};
  };
  // A property found on no node is "not projected", while one that some selected node lacks is
  // "missing". An integer list next to a float list is treated as a vector, so Jaccard is refused.
  // An empty integer list can stand beside floats, but then fails on its dimension; two empty ones
  // count as sets, so cosine does not fit.
  const std::vector<Case> cases = {
      {two(Value::integer(1), Value::integer(2)), Value::integer(3), "nodeProperties must be a string, list or map"},
      {two(Value::integer(1), Value::integer(2)), Value::list({}), "nodeProperties cannot be empty"},
      {two(Value::integer(1), Value::integer(2)), Value::list({map_of({})}), "nodeProperties cannot be empty"},
      {two(Value::integer(1), Value::integer(2)), Value::list({Value::integer(1)}),
       "nodeProperties entries must be strings or metric maps"},
      {two(Value::integer(1), Value::integer(2)), map_of({{"p", Value::integer(1)}}), "expected a string"},
      {two(Value::integer(1), Value::integer(2)), metric("SCALAR"), "unknown KNN metric"},
      {two(Value::integer(1), Value::integer(2)), metric("MANHATTAN"), "unknown KNN metric"},
      {two(Value::integer(1), Value::integer(2)), Value::string("nope"), "property `nope` is not projected"},
      {{{{"p", Value::integer(1)}}, {{"x", Value::integer(2)}}}, p, "missing projected property `p`"},
      {two(Value::integer(1), Value::string("2")), p, "KNN properties must be numeric scalars or lists"},
      {two(Value::integer(1), Value::float64(std::nan(""))), p, "expected a finite number"},
      {two(numbers({1}), Value::list({Value::string("x")})), p, "expected a number"},
      {two(Value::integer(1), integers({1})), p, "KNN property types must be consistent"},
      {two(Value::integer(1), Value::integer(2)), metric("COSINE"), "KNN metric is incompatible with the property type"},
      {two(integers({1, 2}), numbers({0.5, 1})), metric("JACCARD"),
       "KNN metric is incompatible with the property type"},
      {two(integers({}), integers({})), metric("COSINE"), "KNN metric is incompatible with the property type"},
      {two(numbers({1, 2, 3}), numbers({1, 2, 3, 4})), p, "KNN vectors must have equal nonzero dimensions"},
      {two(numbers({1, 2}), integers({})), p, "KNN vectors must have equal nonzero dimensions"},
  };
  for (const Case& c : cases) {
    const ProjectedGraph g = graph_of(c.nodes);
    const ValueMap config({{"nodeProperties", c.request}});
    // A fresh map for each case, so that the check at the end of the loop proves that a refused
    // run wrote no statistics into it.
    StatisticsMap stats;
    const auto got = knn_run(g, &config, SelectedNodes::all(g.node_count()), stats);
    ASSERT_FALSE(got) << c.request.to_text();
    EXPECT_EQ(got.error().text(), c.message) << c.request.to_text();
    EXPECT_TRUE(stats.empty());
  }
}

std::vector<std::vector<double>> random_vectors(std::uint64_t seed, std::uint64_t n, std::uint64_t dim) {
  SplitMix64 rng{seed};
  std::vector<std::vector<double>> out(n, std::vector<double>(dim));
  for (auto& v : out) {
    for (double& x : v) x = rng.unit() * 2 - 1;
  }
  return out;
}

ProjectedGraph vector_graph(const std::vector<std::vector<double>>& vectors) {
  std::vector<std::map<std::string, Value, std::less<>>> props;
  for (const auto& v : vectors) props.push_back({{"v", numbers(v)}});
  return graph_of(props);
}

struct KnnOutcome {
  std::vector<ScoredPair> pairs;
  StatisticsMap stats;
};

// Runs KNN over all nodes and expects success. On failure the pairs stay empty and the test goes
// on. The error text is evaluated only when the expectation fails, so reading error() there does
// no harm to a good result.
KnnOutcome run_knn(const ProjectedGraph& g, std::vector<MapEntry> config) {
  const ValueMap map(std::move(config));
  KnnOutcome out;
  auto pairs = knn_run(g, &map, SelectedNodes::all(g.node_count()), out.stats);
  EXPECT_TRUE(pairs) << pairs.error().to_string();
  if (pairs) out.pairs = std::move(*pairs);
  return out;
}

// Sends the number of vectors and then one vector to a line, with k and the metric as arguments.
// The "{}" format prints the shortest text that reads back as the same double, so both sides score
// identical inputs. That is what makes a tolerance of 1e-12 possible in the comparison.
std::vector<std::string> knn_oracle(const std::vector<std::vector<double>>& vectors, std::uint64_t k,
                                    std::string_view metric) {
  return testing::python_oracle(
      "gds_paths_oracle.py", "knn",
      [&](std::ostream& f) {
        f << vectors.size() << "\n";
        for (const auto& v : vectors) {
          for (const double x : v) f << fmt::format("{} ", x);
          f << "\n";
        }
      },
      fmt::format("{} {}", k, metric));
}

TEST(GdsKnn, ExactModeEqualsBruteForce) {
  for (const std::string_view metric : {"COSINE", "EUCLIDEAN", "JACCARD"}) {
    // The length of the metric's name serves as the seed, so the three metrics get different data:
    // 6, 9 and 7.
    std::vector<std::vector<double>> vectors = random_vectors(metric.size(), 120, 5);
    if (metric == "JACCARD") {
      for (auto& v : vectors) {
        // Components between -1 and 1 land on 0 to 7: 0.3 becomes floor(5.2) = 5. Unrounded values
        // would almost never be equal, and nearly every score would be zero.
        for (double& x : v) x = std::floor((x + 1) * 4);  // small integers, so sets overlap
      }
    }
    ProjectedGraph g = vector_graph(vectors);
    // The graph was built with float lists, which Jaccard refuses, so each property is replaced by
    // its integer form. The double vectors are kept for the oracle and hold the same numbers.
    if (metric == "JACCARD") {
      for (std::uint64_t i = 0; i < vectors.size(); ++i) {
        std::vector<std::int64_t> ints;
        for (const double x : vectors[i]) ints.push_back(static_cast<std::int64_t>(x));
        g.node_properties[i]["v"] = integers(ints);
      }
    }
    const KnnOutcome got = run_knn(g, {{"nodeProperties", map_of({{"v", Value::string(metric)}})},
                                       {"topK", Value::integer(4)},
                                       {"exact", Value::boolean(true)}});
    EXPECT_EQ(got.stats.at("exact"), Value::boolean(true));
    // Each node is scored against the 119 others, so a pair counts once from either side: 120 *
    // 119 = 14280.
    EXPECT_EQ(got.stats.at("nodePairsConsidered"), Value::integer(120 * 119));
    const std::vector<std::string> lines = knn_oracle(vectors, 4, metric);
    ASSERT_EQ(lines.size(), got.pairs.size()) << metric;
    // Lines and pairs are compared by position, so the order of the rows is tested as well as
    // their content.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::uint64_t u = 0;
      std::uint64_t v = 0;
      double score = 0;
      in >> u >> v >> score;
      // Both break ties by the lower id.
      EXPECT_EQ(got.pairs[i].source, u) << metric << " line " << i;
      EXPECT_EQ(got.pairs[i].target, v) << metric << " line " << i;
      EXPECT_NEAR(got.pairs[i].score, score, 1e-12) << metric << " line " << i;
    }
  }
}

TEST(GdsKnn, DescentReplaysItsSeedAndFindsTheExactNeighbours) {
  const std::vector<std::vector<double>> vectors = random_vectors(7, 400, 3);
  const ProjectedGraph g = vector_graph(vectors);
  // The order of the entries matters: the seed is replaced further down by its index, 2. The seed
  // is negative to show that such values are accepted.
  const std::vector<MapEntry> config = {{"nodeProperties", Value::string("v")},
                                        {"topK", Value::integer(10)},
                                        {"randomSeed", Value::integer(-42)}};
  const KnnOutcome a = run_knn(g, config);
  const KnnOutcome b = run_knn(g, config);
  // 400 nodes with 10 neighbours each. The sampled search must fill every node's list, not merely
  // find good candidates for some.
  ASSERT_EQ(a.pairs.size(), 4000u);
  EXPECT_EQ(a.stats, b.stats);
  ASSERT_EQ(a.pairs.size(), b.pairs.size());
  for (std::size_t i = 0; i < a.pairs.size(); ++i) {
    EXPECT_EQ(a.pairs[i].source, b.pairs[i].source);
    EXPECT_EQ(a.pairs[i].target, b.pairs[i].target);
    // Scores are compared without a tolerance, because a replay of the same seed has to repeat the
    // same arithmetic.
    EXPECT_EQ(a.pairs[i].score, b.pairs[i].score);
    EXPECT_NE(a.pairs[i].source, a.pairs[i].target);
  }
  // Makes sure that the sampled search really ran. Had the run switched to exact mode, the recall
  // check below would pass without testing anything.
  EXPECT_EQ(a.stats.at("exact"), Value::boolean(false));
  EXPECT_EQ(a.stats.at("didConverge"), Value::boolean(true));

  std::vector<MapEntry> exact_config = config;
  exact_config.push_back({"exact", Value::boolean(true)});
  const KnnOutcome exact = run_knn(g, exact_config);
  // Recall is counted over directed pairs: of the 4000 that exact mode returns, at least 3600 must
  // also be in the sampled result.
  std::set<std::pair<std::uint64_t, std::uint64_t>> want;
  for (const ScoredPair& p : exact.pairs) want.insert({p.source, p.target});
  std::size_t found = 0;
  for (const ScoredPair& p : a.pairs) found += want.contains({p.source, p.target}) ? 1 : 0;
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(want.size()), 0.9);

  // The cutoff trims the final rows only: the same search, fewer rows.
  std::vector<MapEntry> cut = config;
  cut.push_back({"similarityCutoff", Value::float64(0.99)});
  const KnnOutcome trimmed = run_knn(g, cut);
  // An equal count of considered pairs shows that the cutoff did not steer the search.
  EXPECT_EQ(trimmed.stats.at("nodePairsConsidered"), a.stats.at("nodePairsConsidered"));
  std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> kept;
  for (const ScoredPair& p : a.pairs) {
    if (p.score >= 0.99) kept.emplace_back(p.source, p.target, p.score);
  }
  std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> got;
  for (const ScoredPair& p : trimmed.pairs) got.emplace_back(p.source, p.target, p.score);
  // The cutoff must keep some rows and drop others. If it did neither, the comparison below would
  // hold trivially.
  EXPECT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), a.pairs.size());
  EXPECT_EQ(got, kept);

  // Another seed draws otherwise.
  std::vector<MapEntry> other = config;
  // Overwrites the seed entry in place; appending a second one would leave the key in the list
  // twice.
  other[2] = {"randomSeed", Value::integer(43)};
  EXPECT_NE(run_knn(g, other).stats.at("nodePairsConsidered"), a.stats.at("nodePairsConsidered"));
  // One iteration only: the run stops unconverged.
  std::vector<MapEntry> short_run = config;
  // A single iteration is too few to settle here, so the run ends on its limit and must report
  // that it did not converge.
  short_run.push_back({"maxIterations", Value::integer(1)});
  const KnnOutcome once = run_knn(g, short_run);
  EXPECT_EQ(once.stats.at("ranIterations"), Value::integer(1));
  EXPECT_EQ(once.stats.at("didConverge"), Value::boolean(false));
}

// The heaps a huge topK asks for are charged to the statement's memory
// budget before they grow: refused naming it, and given back.
TEST(GdsKnn, AHugeTopKIsChargedToTheStatementBudget) {
  const ProjectedGraph g = vector_graph(random_vectors(6, 300, 2));
  const ValueMap config({{"nodeProperties", Value::string("v")}, {"topK", Value::integer(1'000'000'000)}});
  // Four shifted left by 20 bits is 4194304 bytes, the number that the refusal has to quote.
  constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;
  auto budget = std::make_shared<ByteBudget>(kBudget, "QDB_QUERY_MAX_MEMORY");
  StatisticsMap stats;
  {
    // The budget reaches the run through the installed control, not through an argument. The inner
    // block ends the installation, so the later run is not limited by it.
    const ControlInstall installed(QueryControl::create(std::nullopt, budget));
    const auto refused = knn_run(g, &config, SelectedNodes::all(g.node_count()), stats);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("the statement needs more memory than QDB_QUERY_MAX_MEMORY ({} bytes) allows", kBudget));
  }
  // Read after the block, once the refused run and the control are gone: nothing may stay charged
  // to the budget.
  EXPECT_EQ(budget->used(), 0u);
  // Without the budget every pair is kept.
  const auto all = knn_run(g, &config, SelectedNodes::all(g.node_count()), stats);
  ASSERT_TRUE(all) << all.error().to_string();
  // A topK of a billion is bounded by the other nodes there are, so each of the 300 keeps 299
  // neighbours, 89700 pairs in all.
  EXPECT_EQ(all->size(), 300u * 299u);
}

TEST(GdsKnn, SmallRunsAndOptionRefusals) {
  const ProjectedGraph g64 = vector_graph(random_vectors(3, 64, 2));
  // Exact mode is switched off in the request, yet 64 nodes are few enough for the run to use it
  // anyway. The 4032 pairs are 64 * 63, done in one iteration.
  const KnnOutcome exact = run_knn(g64, {{"nodeProperties", Value::string("v")}, {"exact", Value::boolean(false)}});
  EXPECT_EQ(exact.stats.at("exact"), Value::boolean(true));
  EXPECT_EQ(exact.stats.at("nodePairsConsidered"), Value::integer(4032));
  EXPECT_EQ(exact.stats.at("ranIterations"), Value::integer(1));
  // A topK of 150 exceeds the 99 other nodes, so each node would keep all of them and sampling
  // would save nothing; the run reports exact mode.
  const ProjectedGraph g100 = vector_graph(random_vectors(4, 100, 2));
  EXPECT_EQ(run_knn(g100, {{"nodeProperties", Value::string("v")}, {"topK", Value::integer(150)}}).stats.at("exact"),
            Value::boolean(true));
  // A lone node has nobody to be compared with but still counts as one iteration, whereas the
  // empty selection below reports zero iterations. Both succeed with no pairs.
  const ProjectedGraph one = vector_graph(random_vectors(5, 1, 2));
  const KnnOutcome single = run_knn(one, {{"nodeProperties", Value::string("v")}});
  EXPECT_TRUE(single.pairs.empty());
  EXPECT_EQ(single.stats.at("ranIterations"), Value::integer(1));
  EXPECT_EQ(single.stats.at("nodePairsConsidered"), Value::integer(0));
  const ValueMap none_config({{"nodeProperties", Value::string("v")}});
  StatisticsMap none_stats;
  const auto none = knn_run(g64, &none_config, SelectedNodes::of(64, {}), none_stats);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(none_stats.at("ranIterations"), Value::integer(0));

  struct Case {
    std::vector<MapEntry> options;
    std::string message;
  };
  // Each case breaks one option at the edge of its range or by its type. Zero is outside the
  // half-open range (0,1], while 1 is inside it and is accepted by the closing call. That call
  // names no topK, so its 1000 pairs are 100 nodes times a default of 10.
  const std::vector<Case> cases = {
      {{{"topK", Value::integer(0)}}, "topK must be positive"},
      {{{"maxIterations", Value::integer(0)}}, "maxIterations must be positive"},
      {{{"sampleRate", Value::integer(0)}}, "sampleRate and deltaThreshold must be in (0,1]"},
      {{{"sampleRate", Value::float64(1.5)}}, "sampleRate and deltaThreshold must be in (0,1]"},
      {{{"sampleRate", Value::string("x")}}, "expected a number"},
      {{{"deltaThreshold", Value::float64(0)}}, "sampleRate and deltaThreshold must be in (0,1]"},
      {{{"randomJoins", Value::integer(-1)}}, "randomJoins must be non-negative"},
      {{{"exact", Value::integer(1)}}, "exact must be boolean"},
      {{{"similarityCutoff", Value::float64(1.5)}}, "similarityCutoff must be in [0,1]"},
  };
  for (const Case& c : cases) {
    std::vector<MapEntry> entries = c.options;
    // The property is added to every case, so that the option under test is the only thing left to
    // refuse.
    entries.push_back({"nodeProperties", Value::string("v")});
    const ValueMap config(std::move(entries));
    StatisticsMap stats;
    const auto got = knn_run(g100, &config, SelectedNodes::all(100), stats);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().text(), c.message);
  }
  // sampleRate 1 and randomJoins 0 are accepted.
  EXPECT_EQ(run_knn(g100, {{"nodeProperties", Value::string("v")},
                           {"sampleRate", Value::integer(1)},
                           {"randomJoins", Value::integer(0)},
                           {"randomSeed", Value::integer(1)}})
                .pairs.size(),
            1000u);
}

// Runs KNN as Cypher text against a database that is new for each test, since gtest builds a fresh
// fixture object every time.
class GdsKnnCalls : public ::testing::Test {
 protected:
  // The executor is installed outside the fixture object, so it would outlive the test; TearDown
  // clears it again with a null pointer.
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }
  // A parse error is returned before the database is touched. An open transaction takes the
  // statement in; otherwise the statement commits on its own.
  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_checked_query(text));
    return fx_.db().unit_open() ? fx_.db().run_in_transaction(q, {}) : fx_.db().run_autocommit(q, {});
  }
  testing::ExecDb fx_;
};

TEST_F(GdsKnnCalls, StreamsPairsAndSummaries) {
  ASSERT_TRUE(run("CREATE (:P {n: 'a', v: [1.0, 0.0]}), (:P {n: 'b', v: [0.9, 0.1]}), (:P {n: 'c', v: [0.0, 1.0]})"));
  // The projection is made after the nodes exist and keeps "v" as a node property, which the calls
  // below read through the name 'k'.
  ASSERT_TRUE(run("CALL gds.graph.project('k', {P: {properties: 'v'}}, '*')"));
  // The yielded values are matched with id(x), so the names come out right only if the stream
  // gives database ids and not dense indexes. Nearness is not mutual: c picks b, as b leans
  // slightly towards it while a is orthogonal, but b picks a.
  auto stream = run("CALL gds.knn.stream('k', {nodeProperties: 'v', topK: 1}) YIELD node1, node2, similarity "
                    "MATCH (x) WHERE id(x) = node1 MATCH (y) WHERE id(y) = node2 RETURN x.n, y.n");
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(stream->rows, (std::vector<std::vector<Value>>{{Value::string("a"), Value::string("b")},
                                                           {Value::string("b"), Value::string("a")},
                                                           {Value::string("c"), Value::string("b")}}));
  // No relationship has the type NONE, and the result is unaffected, because KNN compares
  // properties. Three nodes run in exact mode: 3 * 2 = 6 comparisons, and one kept pair for each
  // node.
  auto stats = run("CALL gds.knn.stats('k', {nodeProperties: 'v', topK: 1, relationshipTypes: ['NONE']}) "
                   "YIELD exact, nodePairsConsidered, similarityPairs RETURN exact, nodePairsConsidered, similarityPairs");
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->rows[0], (std::vector<Value>{Value::boolean(true), Value::integer(6), Value::integer(3)}));
  auto refused = run("CALL gds.knn.stream('k', {nodeProperties: 'v', concurrency: 2})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "concurrency must be 1..64 (KNN supports only 1)");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
