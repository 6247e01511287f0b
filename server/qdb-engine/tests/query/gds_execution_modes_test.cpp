// Algorithm runs stopped from outside, on a clock of the GDS jobs moved one
// millisecond per read: the long kernels and the schedule search end
// mid-run on the deadline and on cancellation, a write-back past its
// deadline or cancelled leaves nothing written, and the orderings the
// results rest on are the same at one and eight workers.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <random>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/community/louvain.h"
#include "query/gds/control/run_control.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Every read moves the time one millisecond; at read `cancel_at` the
// database's GDS jobs are cancelled.
class TickingClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return tick(); }
  std::uint64_t mono_nanos() const override { return tick(); }
  std::uint64_t tick() const {
    const std::uint64_t n = reads.fetch_add(1) + 1;
    if (jobs != nullptr && n == cancel_at) jobs->cancel_generation.fetch_add(1);
    return 5'000'000'000 + n * 1'000'000;
  }
  mutable std::atomic<std::uint64_t> reads{0};
  std::uint64_t cancel_at = 0;
  GdsJobState* jobs = nullptr;
};

constexpr std::string_view kExpired = "GDS computation cancelled or timed out";
constexpr std::int64_t kNoDeadline = 1'000'000'000'000;

class GdsRunStops : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db().gds_job_state()->clock = &clock_;
    clock_.jobs = db().gds_job_state().get();
    // 400 nodes, each with three arcs out: a ring, a stride and squares, so
    // that in-degrees differ and PageRank has work to do.
    must("UNWIND range(0, 399) AS i CREATE (:N {i: i, x: toFloat(i % 10)})");
    must("MATCH (n:N) WITH n ORDER BY n.i WITH collect(n) AS ns UNWIND range(0, 399) AS i "
         "WITH ns[i] AS a, ns[(i + 1) % 400] AS b, ns[(i * 7 + 3) % 400] AS c, ns[(i * i + 5) % 400] AS d "
         "CREATE (a)-[:R]->(b), (a)-[:R]->(c), (a)-[:R]->(d)");
    must("CALL gds.graph.project('d', 'N', 'R', {nodeProperties: ['x']})");
    must("CALL gds.graph.project('u', 'N', {R: {orientation: 'UNDIRECTED'}})");
  }
  void TearDown() override { install_statement_executor(nullptr); }

  Database& db() { return fx_.db(); }
  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db().run_autocommit(q, {});
  }
  void must(const std::string& text) {
    auto r = run(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  }
  // The call with the timeout filled in, and the clock reads it made.
  std::pair<Result<StatementResult>, std::uint64_t> timed(const std::string& text, std::int64_t timeout) {
    std::string filled = text;
    filled.replace(filled.find("@T"), 2, std::to_string(timeout));
    const std::uint64_t before = clock_.reads.load();
    auto r = run(filled);
    return {std::move(r), clock_.reads.load() - before};
  }
  std::int64_t count(const std::string& text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r && !r->rows.empty() ? r->rows[0][0].as_int() : -1;
  }

  TickingClock clock_;  // outlives the database that reads it
  testing::ExecDb fx_;
};

TEST_F(GdsRunStops, LongKernelsAndTheSearchEndMidRun) {
  const std::string kCalls[] = {
      "CALL gds.pageRank.stats('d', {maxIterations: 100, tolerance: 0, timeoutMillis: @T})",
      "CALL gds.louvain.stats('u', {timeoutMillis: @T})",
      "CALL gds.betweenness.stats('d', {timeoutMillis: @T})",
      "CALL gds.nodeSimilarity.stats('d', {timeoutMillis: @T})",
      "CALL gds.knn.stats('d', {nodeProperties: 'x', randomSeed: 7, timeoutMillis: @T})",
      "CALL gds.schedule.solve.stats({tasks: [i IN range(1, 60) | {duration: 10 + i % 7}], resources: [{start: 0, "
      "end: 100000}, {start: 0, end: 100000}], maxIterations: 3000, randomSeed: 1, timeoutMillis: @T})",
  };
  for (const std::string& call : kCalls) {
    SCOPED_TRACE(call);
    // The first run also builds the projection's cached adjacency.
    const auto warm = timed(call, kNoDeadline);
    ASSERT_TRUE(warm.first) << warm.first.error().to_string();
    const auto [whole, reads] = timed(call, kNoDeadline);
    ASSERT_TRUE(whole) << whole.error().to_string();
    ASSERT_GE(reads, 16u) << "the run reads the clock too rarely to be stopped mid-run";

    const auto [late, late_reads] = timed(call, static_cast<std::int64_t>(reads / 2));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), kExpired);
    EXPECT_LT(late_reads, reads);

    clock_.cancel_at = clock_.reads.load() + reads / 2;
    const auto [cancelled, cancelled_reads] = timed(call, kNoDeadline);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), kExpired);
    EXPECT_LT(cancelled_reads, reads);
    EXPECT_EQ(db().gds_job_state()->active_jobs.load(), 0u);
  }
}

// Timeouts from 1 ms up: the call fails up to some timeout and succeeds
// beyond it; the failures write nothing, and some of them come with a
// timeout larger than the whole of a stats run, so from the write loop.
TEST_F(GdsRunStops, WriteBackPastItsDeadlineLeavesNothingWritten) {
  const std::string stats = "CALL gds.pageRank.stats('d', {maxIterations: 1, timeoutMillis: @T})";
  const std::string write = "CALL gds.pageRank.write('d', {maxIterations: 1, writeProperty: 'pr', timeoutMillis: @T})";
  ASSERT_TRUE(timed(stats, kNoDeadline).first);  // builds the cached adjacency
  const auto [summary, stats_reads] = timed(stats, kNoDeadline);
  ASSERT_TRUE(summary) << summary.error().to_string();
  std::int64_t last_failure = 0;
  for (std::int64_t t = 1; t < 1000; ++t) {
    const auto [r, reads] = timed(write, t);
    const std::int64_t written = count("MATCH (n:N) WHERE n.pr IS NOT NULL RETURN count(n)");
    if (r) {
      EXPECT_EQ(written, 400);
      break;
    }
    EXPECT_EQ(r.error().text(), kExpired) << t;
    EXPECT_EQ(written, 0) << t;
    last_failure = t;
  }
  EXPECT_GT(last_failure, static_cast<std::int64_t>(stats_reads));
  // A timeout past the last failing one succeeds again.
  must("MATCH (n:N) REMOVE n.pr");
  const auto [again, reads] = timed(write, last_failure + 5);
  EXPECT_TRUE(again);
  EXPECT_EQ(count("MATCH (n:N) WHERE n.pr IS NOT NULL RETURN count(n)"), 400);
}

// KNN stopped halfway through its search, by the deadline and by
// cancellation, writes no relationship and adds no arc to the projection;
// the same call left to finish does both.
TEST_F(GdsRunStops, KnnStoppedWritesNothing) {
  const std::string stats = "CALL gds.knn.stats('d', {nodeProperties: 'x', randomSeed: 7, timeoutMillis: @T})";
  ASSERT_TRUE(timed(stats, kNoDeadline).first);  // builds the cached adjacency
  const auto [summary, reads] = timed(stats, kNoDeadline);
  ASSERT_TRUE(summary) << summary.error().to_string();
  const std::string arcs = "CALL gds.graph.list('d') YIELD relationshipCount RETURN relationshipCount";
  struct Mode {
    std::string call;
    std::string written;
  };
  const Mode modes[] = {
      {"CALL gds.knn.write('d', {nodeProperties: 'x', randomSeed: 7, writeRelationshipType: 'NEAR', "
       "timeoutMillis: @T})",
       "MATCH ()-[r:NEAR]->() RETURN count(r)"},
      {"CALL gds.knn.mutate('d', {nodeProperties: 'x', randomSeed: 7, mutateRelationshipType: 'NEAR', "
       "mutateProperty: 's', timeoutMillis: @T})",
       arcs},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.call);
    const std::int64_t before = count(mode.written);
    const auto [late, late_reads] = timed(mode.call, static_cast<std::int64_t>(reads / 2));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), kExpired);
    EXPECT_EQ(count(mode.written), before);

    clock_.cancel_at = clock_.reads.load() + reads / 2;
    const auto [cancelled, cancelled_reads] = timed(mode.call, kNoDeadline);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), kExpired);
    EXPECT_EQ(count(mode.written), before);

    const auto [whole, whole_reads] = timed(mode.call, kNoDeadline);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_GT(count(mode.written), before);
  }
  EXPECT_EQ(db().gds_job_state()->active_jobs.load(), 0u);
}

ProjectedGraph random_graph(std::uint64_t seed, std::uint64_t n, std::uint64_t m) {
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < n; ++i) {
    g.node_ids.push_back(NodeId(3 + 2 * i));
    g.node_labels.push_back({"A"});
    g.node_stamps.push_back(0);
    g.node_properties.push_back({{"x", Value::float64(static_cast<double>(i % 11) - 5)}});
    g.node_maps.push_back(Value::null());
  }
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> node(0, n - 1);
  for (std::uint64_t k = 0; k < m; ++k) g.arcs.push_back({"R", node(rng), node(rng), {}});
  return g;
}

std::vector<std::uint64_t> bits_of(const std::vector<std::vector<Value>>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& row : rows) {
    for (const Value& v : row) {
      if (v.is(Value::Kind::Float)) out.push_back(std::bit_cast<std::uint64_t>(v.as_float()));
      if (v.is(Value::Kind::Int)) out.push_back(static_cast<std::uint64_t>(v.as_int()));
      if (v.is(Value::Kind::List)) {
        for (const Value& x : v.as_list()) out.push_back(std::bit_cast<std::uint64_t>(x.as_float()));
      }
    }
  }
  return out;
}

TEST(GdsOrderings, AreTheSameAtOneAndEightWorkers) {
  // Enough arcs for both kernels to take workers when asked for eight.
  const ProjectedGraph g = random_graph(11, 40'000, 300'000);
  const std::string calls[] = {"gds.pagerank.stream", "gds.fastrp.stream"};
  for (const std::string& name : calls) {
    SCOPED_TRACE(name);
    std::vector<std::vector<std::uint64_t>> streams, distributions;
    for (const std::int64_t workers : {1, 8}) {
      std::vector<MapEntry> entries = {{"concurrency", Value::integer(workers)}};
      if (name == "gds.fastrp.stream") {
        entries.push_back({"embeddingDimension", Value::integer(8)});
        entries.push_back({"randomSeed", Value::integer(42)});
        entries.push_back({"featureProperties", Value::list({Value::string("x")})});
        entries.push_back({"propertyRatio", Value::float64(0.25)});
      }
      const Value config = Value::map(ValueMap(std::move(entries)));
      const std::size_t length = name.size() - std::string_view(".stream").size();
      auto r = run_gds_algorithm(g, name, length, &config.as_map(), true);
      ASSERT_TRUE(r) << r.error().to_string();
      streams.push_back(bits_of(r->stream.rows));
      const auto& cols = r->summary.columns;
      const auto at = std::find(cols.begin(), cols.end(), "centralityDistribution");
      if (at != cols.end()) {
        std::vector<std::vector<Value>> one = {{}};
        for (const auto& [k, v] : r->summary.rows[0][at - cols.begin()].as_map()) one[0].push_back(v);
        distributions.push_back(bits_of(one));
      }
    }
    ASSERT_EQ(streams[0].size(), streams[1].size());
    EXPECT_TRUE(streams[0] == streams[1]);
    if (!distributions.empty()) {
      EXPECT_TRUE(distributions[0] == distributions[1]);
    }
  }
  // Communities numbered at their first appearance.
  const std::vector<std::uint64_t> labels = {7, 3, 7, 5};
  std::uint64_t n = 0;
  EXPECT_EQ(renumber_by_first_appearance(labels, n), (std::vector<std::uint64_t>{0, 1, 0, 2}));
  EXPECT_EQ(n, 3u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
