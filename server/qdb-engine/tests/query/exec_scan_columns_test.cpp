// Label scans that read their properties a batch of anchors at a time (the
// scan columns) against the same statements run row by row: on a paged
// graph of several property chunks with deleted nodes, nodes without the
// property, values of every common kind, blob values and spilled records,
// the rows, their order and the errors agree in the graph's delta, after a
// checkpoint, with changes over the checkpoint, after a second checkpoint
// (the decoded columns kept for the first generation go stale), and inside
// an open transaction with pending changes (and for a reader outside it);
// and with the label's ids read on the workers by node id range or on one
// thread first.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "db/checkpoint.h"
#include "db_test_util.h"
#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/scan_columns.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Statements whose label scans take the columns: top-k selections on one
// and on several keys, groupings, DISTINCT, full sorts, filters, patterns
// with steps or more labels, values the columns cannot hold, errors.
constexpr const char* kStatements[] = {
    "MATCH (n:P) RETURN n.id ORDER BY n.v DESC LIMIT 10",
    "MATCH (n:P) RETURN n.id AS i, n.v AS v ORDER BY n.v, n.id DESC SKIP 7 LIMIT 25",
    "MATCH (n:P) RETURN n.id AS i ORDER BY n.c LIMIT 30",
    "MATCH (n:P) RETURN n.id AS i ORDER BY n.absent, n.v LIMIT 12",
    "MATCH (n:P) RETURN n.c AS c, count(*) AS k",
    "MATCH (n:P) RETURN DISTINCT n.c AS c",
    "MATCH (n:P) RETURN n.id AS i, n.v AS v ORDER BY n.v",
    "MATCH (n:P) WHERE n.v > 3 RETURN n.id AS i, n.c AS c",
    "MATCH (n:P) RETURN n.id AS i, n.big AS b, n.absent AS a",
    "MATCH (n:P) RETURN max(n.id) AS hi, min(n.v) AS lo, count(n.c) AS k",
    "MATCH (n:P)-[:R]->(m) RETURN n.id AS i, m.v AS v ORDER BY n.v LIMIT 15",
    "MATCH (n:P:Q) RETURN n.id AS i, n.v AS v",
    "MATCH (n:P) WITH n.v AS v, n.id AS i WHERE i % 3 = 0 RETURN v, i ORDER BY i DESC LIMIT 5",
    "MATCH (n:P) RETURN n.id AS i, n.v + 1 AS w",
    // Numbers and booleans alone: the decoded columns the paged graph keeps.
    "MATCH (n:P) RETURN n.id AS i ORDER BY n.w DESC LIMIT 10",
    "MATCH (n:P) RETURN n.id AS i, n.w AS w ORDER BY n.w SKIP 2 LIMIT 7",
    "MATCH (n:P) RETURN n.id AS i ORDER BY n.z DESC LIMIT 10",
    "MATCH (n:P) RETURN n.id AS i, n.z AS z ORDER BY n.z SKIP 2 LIMIT 7",
    "MATCH (n:P) RETURN n.id AS i ORDER BY n.w LIMIT 3",
    "MATCH (n:P) RETURN n.w AS w, count(*) AS k",
    "MATCH (n:P) RETURN n.id AS i, n.w AS w, n.v AS v ORDER BY n.w, n.id LIMIT 40",
    // Taken from the columns' values without a row per node: groupings
    // counted with count(*), DISTINCT and full sorts of properties alone.
    "MATCH (n:P) RETURN n.c AS c, n.w AS w, count(*) AS k, count(*) AS k2",
    "MATCH (n:P) RETURN n.v AS v, count(*) AS k",
    "MATCH (n:P) RETURN DISTINCT n.c AS c, n.absent AS a",
    "MATCH (n:P) RETURN DISTINCT n.v AS v, n.w AS w",
    "MATCH (n:P) RETURN n.id AS i, n.c AS c ORDER BY c DESC, n.id",
    "MATCH (n:P) RETURN n.id AS i ORDER BY n.c, n.v DESC SKIP 5",
    "MATCH (n:P) WITH n.c AS c, count(*) AS k WHERE k > 100 RETURN c, k",
};

class ScanColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db_ = testing::must_open(tmp_ / "db", StorageEngine::Paged);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    exec::set_scan_columns_enabled(true);
    exec::set_label_scan_ranges_enabled(true);
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  // A value of a kind drawn at random; none leaves the property out.
  std::optional<Value> random_value() {
    switch (rng_() % 12) {
      case 0: return std::nullopt;
      case 1: return Value::float64(static_cast<double>(rng_() % 200) / 8);
      case 2: return Value::string("s" + std::to_string(rng_() % 50));
      case 3: return Value::boolean(rng_() % 2 == 0);
      case 4: return Value::list({Value::integer(static_cast<std::int64_t>(rng_() % 5))});
      case 5: return Value::string("\xc3\xa9t\xc3\xa9" + std::to_string(rng_() % 9));  // not ASCII
      default: return Value::integer(static_cast<std::int64_t>(rng_() % 40) - 5);
    }
  }

  PropertyList random_props(std::int64_t id) {
    PropertyList props{{"id", Value::integer(id)}, {"z", Value::integer(static_cast<std::int64_t>(rng_() % 60))}};
    if (auto v = random_value()) props.emplace_back("v", std::move(*v));
    switch (rng_() % 6) {
      case 0: break;
      case 1: props.emplace_back("w", Value::float64(static_cast<double>(rng_() % 90) / 4)); break;
      case 2: props.emplace_back("w", Value::boolean(rng_() % 2 == 0)); break;
      default: props.emplace_back("w", Value::integer(static_cast<std::int64_t>(rng_() % 30)));
    }
    // Now and then a text too long for a kept column: its chunk's values are
    // read for each scan.
    if (rng_() % 9 != 0) {
      const std::uint64_t pick = rng_() % 1300;
      props.emplace_back("c", pick % 13 == 0 ? Value::integer(3)
                              : pick == 1    ? Value::string(std::string(100, 'c'))
                                             : Value::string("c" + std::to_string(rng_() % 7)));
    }
    // Values over 4096 bytes live in blobs; records over 4096 are spilled.
    if (rng_() % 400 == 0) props.emplace_back("big", Value::string(std::string(5000, 'b')));
    if (rng_() % 300 == 0) {
      for (int k = 0; k < 3; ++k) props.emplace_back("pad" + std::to_string(k), Value::string(std::string(1800, 'p')));
    }
    return props;
  }

  // Nodes with ids next_id_ on, a few without :P or with :Q too, chained by
  // R; then some deleted.
  void add_nodes(std::size_t n) {
    std::optional<NodeId> prev;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t pick = rng_() % 20;
      std::vector<std::string> labels;
      if (pick != 0) labels.push_back("P");
      if (pick < 3) labels.push_back("Q");
      auto node = db_->create_node(labels, random_props(next_id_++));
      ASSERT_TRUE(node) << node.error().to_string();
      nodes_.push_back(*node);
      if (prev) {
        ASSERT_TRUE(db_->create_rel("R", *prev, *node, {}));
      }
      prev = *node;
    }
  }

  // Property changes, removals and deletions over the nodes so far.
  void change_nodes(std::size_t n) {
    for (std::size_t i = 0; i < n && !nodes_.empty(); ++i) {
      const std::size_t at = rng_() % nodes_.size();
      const NodeId node = nodes_[at];
      switch (rng_() % 4) {
        case 0:
          ASSERT_TRUE(db_->delete_node(node, true));
          nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          ASSERT_TRUE(db_->remove_node_prop(node, rng_() % 2 == 0 ? "v" : "w"));
          break;
        case 2:
          ASSERT_TRUE(db_->set_node_prop(node, rng_() % 2 == 0 ? "w" : "z", Value::integer(static_cast<std::int64_t>(rng_() % 60))));
          break;
        default:
          if (auto v = random_value()) {
            ASSERT_TRUE(db_->set_node_prop(node, "v", std::move(*v)));
          }
      }
    }
  }

  Result<StatementResult> run(const std::string& text, bool outside_unit = false) {
    const auto q = parse_query(text);
    if (!q) return Unexpected(q.error());
    if (outside_unit) return db_->run_read_only_at(db_->committed_version(), *q, {});
    return db_->unit_open() ? db_->run_in_transaction(*q, {}) : db_->run_autocommit(*q, {});
  }

  // Every statement with the columns and row by row, on several workers.
  void expect_same_answers(const char* phase, bool outside_unit = false,
                           std::span<const char* const> statements = kStatements) {
    SCOPED_TRACE(phase);
    // Against the row-by-row run whose label scan reads its ids on one
    // thread first: the columns on 1, 2 and 4 workers, and each way of
    // reading the scan on 4, by node id ranges on the workers or not.
    struct Way {
      bool columns;
      bool ranges;
      std::uint32_t workers;
    };
    static constexpr Way kWays[] = {{true, true, 1}, {true, true, 2}, {true, true, 4}, {true, false, 4}, {false, true, 4}};
    for (const char* text : statements) {
      exec::set_scan_columns_enabled(false);
      exec::set_label_scan_ranges_enabled(false);
      set_query_worker_count(4);
      const auto rows = run(text, outside_unit);
      for (const Way& way : kWays) {
        const std::uint32_t workers = way.workers;
        exec::set_scan_columns_enabled(way.columns);
        exec::set_label_scan_ranges_enabled(way.ranges);
        set_query_worker_count(workers);
        const auto cols = run(text, outside_unit);
        ASSERT_EQ(rows.has_value(), cols.has_value()) << text;
        if (!rows) {
          EXPECT_EQ(rows.error().to_string(), cols.error().to_string()) << text;
          continue;
        }
        ASSERT_EQ(rows->rows.size(), cols->rows.size()) << text;
        for (std::size_t r = 0; r < rows->rows.size(); ++r) {
          ASSERT_EQ(rows->rows[r].size(), cols->rows[r].size()) << text;
          for (std::size_t c = 0; c < rows->rows[r].size(); ++c) {
            ASSERT_TRUE(Value::identical(rows->rows[r][c], cols->rows[r][c]))
                << text << " row " << r << " column " << c << " with " << workers << " workers, columns "
                << way.columns << ", ranges " << way.ranges;
          }
        }
      }
    }
  }

  testing::TempDir tmp_;
  std::unique_ptr<Database> db_;
  std::mt19937_64 rng_;
  std::vector<NodeId> nodes_;
  std::int64_t next_id_ = 0;
};

TEST_F(ScanColumns, AnswerAsTheRowByRowScan) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng_.seed(seed);
  ASSERT_TRUE(db_->begin_unit());
  add_nodes(6000);
  change_nodes(300);
  ASSERT_TRUE(db_->commit_unit());
  expect_same_answers("in the delta");

  ASSERT_TRUE(db_->checkpoints().checkpoint());
  expect_same_answers("after a checkpoint");

  ASSERT_TRUE(db_->begin_unit());
  add_nodes(700);
  change_nodes(500);
  ASSERT_TRUE(db_->commit_unit());
  expect_same_answers("changes over the checkpoint");
  ASSERT_TRUE(db_->checkpoints().checkpoint());
  expect_same_answers("after a second checkpoint");

  ASSERT_TRUE(db_->begin_unit());
  add_nodes(300);
  change_nodes(400);
  expect_same_answers("inside an open transaction");
  expect_same_answers("outside the open transaction", true);
  ASSERT_TRUE(db_->rollback_unit());
  expect_same_answers("after the rollback");
}

// A top-k selection over many stored chunks of integers: once it is full,
// the anchors its bound passes over are counted from the kept columns, the
// rest read and taken in order; ties, SKIP, a chunk holding a text (no
// kept column), whole chunks past the bound, and changes over the stored
// chunks answer as row by row.
TEST_F(ScanColumns, TopKPassesOverStoredIntegersAsRowByRow) {
  ASSERT_TRUE(db_->begin_unit());
  for (std::int64_t i = 0; i < 20000; ++i) {
    PropertyList props{{"id", Value::integer(i)}};
    if (i % 97 != 0) props.emplace_back("w", Value::integer((i * 7919) % 1000));
    if (i == 15000) props.back().second = Value::string("text");
    if (i % 5000 == 1) props.back().second = Value::float64(998.5);
    // Few values on every node: whole chunks lie past the bound.
    props.emplace_back("a", Value::integer(i % 4));
    auto node = db_->create_node({"P"}, props);
    ASSERT_TRUE(node) << node.error().to_string();
    nodes_.push_back(*node);
  }
  ASSERT_TRUE(db_->commit_unit());
  ASSERT_TRUE(db_->checkpoints().checkpoint());
  static constexpr const char* kTopK[] = {
      "MATCH (n:P) RETURN n.id AS i, n.w AS w ORDER BY n.w DESC LIMIT 10",
      "MATCH (n:P) RETURN n.id AS i, n.w AS w ORDER BY n.w LIMIT 10",
      "MATCH (n:P) RETURN n.id AS i, n.w AS w ORDER BY n.w SKIP 25 LIMIT 5",
      "MATCH (n:P) RETURN n.id AS i ORDER BY n.w DESC SKIP 3 LIMIT 1",
      "MATCH (n:P) RETURN n.id AS i, n.a AS a ORDER BY n.a DESC LIMIT 10",
      "MATCH (n:P) RETURN n.id AS i ORDER BY n.a SKIP 4 LIMIT 6",
  };
  expect_same_answers("stored", false, kTopK);
  // Changes over the stored chunks: a larger value, a removal, a deletion.
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->set_node_prop(nodes_[12345], "w", Value::integer(5000)));
  ASSERT_TRUE(db_->set_node_prop(nodes_[4321], "w", Value::integer(-5)));
  ASSERT_TRUE(db_->remove_node_prop(nodes_[777], "w"));
  ASSERT_TRUE(db_->set_node_prop(nodes_[12346], "a", Value::integer(9)));
  ASSERT_TRUE(db_->set_node_prop(nodes_[6001], "a", Value::integer(-1)));
  ASSERT_TRUE(db_->delete_node(nodes_[19999], true));
  ASSERT_TRUE(db_->commit_unit());
  expect_same_answers("changed over the stored chunks", false, kTopK);
}

// A clock that moves on by a second at every reading.
class LeapingClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return now_.load(); }
  std::uint64_t mono_nanos() const override { return now_.fetch_add(1'000'000'000); }

 private:
  mutable std::atomic<std::uint64_t> now_{1'000'000'000};
};

// A label scan read by id ranges on the workers stops with its statement:
// cancelled before it starts, or past its deadline at the first reading of
// the clock, every statement ends with that error, not an answer.
TEST_F(ScanColumns, RangeScansStopWhenTheStatementIsStopped) {
  ASSERT_TRUE(db_->begin_unit());
  for (std::int64_t i = 0; i < 30000; ++i) {
    ASSERT_TRUE(db_->create_node({"P"}, {{"id", Value::integer(i)}, {"w", Value::integer(i % 101)}}));
  }
  ASSERT_TRUE(db_->commit_unit());
  ASSERT_TRUE(db_->checkpoints().checkpoint());
  set_query_worker_count(4);
  for (const char* text : {"MATCH (n:P) RETURN n.id ORDER BY n.w DESC LIMIT 10", "MATCH (n:P) RETURN n.w, count(*)",
                           "MATCH (n:P) RETURN n.id ORDER BY n.w", "MATCH (n:P) WHERE n.w > 50 RETURN n.id"}) {
    ASSERT_TRUE(run(text)) << text;
    const auto stopped = [&](const ControlRef& control) {
      Result<StatementResult> r = Unexpected(query_error("not run"));
      std::thread([&] {
        ControlInstall installed(control);
        r = run(text);
      }).join();
      return r;
    };
    auto cancelled = std::make_shared<QueryControl>();
    cancelled->cancel();
    const auto c = stopped(cancelled);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().kind(), EngineError::Kind::Terminated) << text;
    LeapingClock clock;
    const auto t = stopped(std::make_shared<QueryControl>(clock, QueryTimeout{1, 0}));
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().kind(), EngineError::Kind::Timeout) << text;
  }
}

}  // namespace
}  // namespace qdb
