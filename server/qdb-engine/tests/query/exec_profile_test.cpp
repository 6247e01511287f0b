// PROFILE takes the path the same statement takes unprofiled: the
// count-store answer, streamed runs that stop once the projection is full,
// bare label scans and results produced as they are pulled; its entries name
// the operators EXPLAIN names, with the rows each made.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/deferred_rows.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/projection.h"
#include "query/exec/scan_columns.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "query/profile/query_profile.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kNodes = 6000;

struct Profiled {
  std::vector<std::vector<Value>> rows;
  std::vector<ProfileEntry> entries;
};

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    fx_.begin();
    for (std::int64_t i = 0; i < kNodes; ++i) fx_.node({"P"}, {{"x", Value::integer(i)}, {"g", Value::integer(i % 7)}});
    fx_.commit();
  }
  void TearDown() override {
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  std::shared_ptr<const Query> parsed(const std::string& text) {
    auto q = parse_query(text);
    EXPECT_TRUE(q) << text << ": " << q.error().to_string();
    return q ? std::make_shared<const Query>(std::move(*q)) : std::make_shared<const Query>();
  }

  // Each statement entry the server runs reads through.
  Profiled profiled(const std::string& text, bool autocommit) {
    const auto q = parsed("PROFILE " + text);
    StatementProfile recording;
    auto r = autocommit ? fx_.db().run_autocommit(*q, {}) : fx_.db().run_read_only(*q, {});
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return {r ? r->rows : std::vector<std::vector<Value>>{}, recording.profile()->entries()};
  }

  // The EXPLAIN lines, each operator's text then its details.
  std::vector<std::string> explained(const std::string& text) {
    std::vector<std::string> lines;
    for (const auto& row : testing::statement_rows(fx_.db(), "EXPLAIN " + text)) {
      std::string line(row.at(0).as_string());
      lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return lines;
  }

  testing::ExecDb fx_;
};

std::vector<std::string> entry_lines(const std::vector<ProfileEntry>& entries) {
  std::vector<std::string> lines;
  for (const ProfileEntry& e : entries) {
    lines.push_back(e.op);
    lines.insert(lines.end(), e.details.begin(), e.details.end());
  }
  return lines;
}

std::vector<std::uint64_t> entry_rows(const std::vector<ProfileEntry>& entries) {
  std::vector<std::uint64_t> rows;
  for (const ProfileEntry& e : entries) rows.push_back(e.rows);
  return rows;
}

TEST_F(Profile, TakesTheUnprofiledPath) {
  struct Case {
    std::string text;
    // Empty: the EXPLAIN lines.
    std::vector<std::string> lines;
    std::vector<std::uint64_t> rows;
    std::uint64_t candidates;  // of the first entry
  };
  const std::uint64_t n = kNodes;
  const Case cases[] = {
      // Answered from the maintained counters, not by a scan.
      {"MATCH (n) RETURN count(n) AS c", {"CountStoreLookup (maintained counters, no scan)"}, {1}, 0},
      {"MATCH (n:P) RETURN count(*) AS c", {"CountStoreLookup (maintained counters, no scan)"}, {1}, 0},
      // A streamed run stops once the page is full: the UNWIND never makes
      // its million rows.
      {"UNWIND range(1, 1000000) AS i WITH i WHERE i % 2 = 0 RETURN i LIMIT 3", {}, {0, 0, 3}, 0},
      // Every anchor examined and matched, grouped as it is matched.
      {"MATCH (n:P) RETURN n.g AS g, count(*) AS c", {}, {n, 7}, n},
      // A bare scan keeping the best rows passes over most anchors without
      // a row; each is still a match.
      {"MATCH (n:P) RETURN n.x AS x ORDER BY n.x DESC LIMIT 3", {}, {n, 3}, n},
      {"MATCH (n:P) WHERE n.x < 10 WITH n RETURN n.x AS x", {}, {10, 10, 10}, n},
  };
  for (const unsigned workers : {0u, 4u}) {
    set_query_worker_count(workers);
    for (const Case& c : cases) {
      for (const bool autocommit : {false, true}) {
        SCOPED_TRACE(c.text + (autocommit ? " (autocommit)" : " (read only)") + " workers " + std::to_string(workers));
        const Profiled p = profiled(c.text, autocommit);
        EXPECT_EQ(p.rows, testing::statement_rows(fx_.db(), c.text));
        EXPECT_EQ(entry_lines(p.entries), c.lines.empty() ? explained(c.text) : c.lines);
        std::vector<std::uint64_t> rows = entry_rows(p.entries);
        EXPECT_EQ(rows.size(), c.rows.size());
        if (rows.size() != c.rows.size()) continue;
        if (c.rows.front() == 0) {
          // Stopped early: a batch or two of the list at most.
          EXPECT_LT(rows.front(), 10'000u);
          EXPECT_GE(rows.front(), 6u);
          rows.front() = 0;
          rows[1] = 0;
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(p.entries.back().rows, p.rows.size());
        EXPECT_EQ(p.entries.front().candidates, c.candidates);
      }
    }
  }
}

// The choice of a bare scan, made before any row: the same profiled.
TEST_F(Profile, KeepsTheBareScan) {
  const auto q = parsed("MATCH (n:P) RETURN n.x AS x ORDER BY n.x DESC LIMIT 3");
  const auto& pattern = q->clauses[0].as<Clause::Match>().patterns.front();
  const Projection& projection = q->clauses[1].as<Clause::Return>().projection;
  const exec::TxView view = fx_.view();
  const exec::Row input;
  const auto anchors = exec::anchor_pattern_for_row(view, pattern, {}, input, nullptr);
  ASSERT_TRUE(anchors) << anchors.error().to_string();
  const auto bare = [&] {
    const exec::RowProjector projector(view, projection, nullptr, {}, true);
    const auto scan = exec::plan_scan_columns(view, pattern, *anchors, nullptr, projection, nullptr, input, projector);
    return scan && scan->bare;
  };
  ASSERT_TRUE(bare());
  const StatementProfile recording;
  EXPECT_TRUE(bare());
}

// Produced as pulled, the RETURN's entry closes with the last row, counting
// the rows evaluated; a result below the threshold is whole at once.
TEST_F(Profile, ProducedAsPulled) {
  struct Case {
    std::uint64_t min_rows;
    bool deferred;
  };
  for (const Case c : {Case{100, true}, Case{kNodes + 1, false}}) {
    SCOPED_TRACE(c.min_rows);
    const auto q = parsed("PROFILE MATCH (n:P) WHERE n.g = 3 RETURN n.x AS x");
    std::uint64_t expected = 0;
    for (std::int64_t i = 0; i < kNodes; ++i) expected += i % 7 == 3 ? 1 : 0;
    StatementProfile recording;
    auto out = exec::run_deferrable_read(fx_.db(), q, {}, c.min_rows);
    ASSERT_TRUE(out) << out.error().to_string();
    auto* pending = std::get_if<exec::PendingExec>(&*out);
    ASSERT_EQ(pending != nullptr, c.deferred);
    std::uint64_t rows = 0;
    if (pending != nullptr) {
      ASSERT_EQ(recording.profile()->entries().size(), 1u);
      auto first = exec::materialize(*pending, fx_.db(), 10);
      ASSERT_TRUE(first);
      EXPECT_EQ(recording.profile()->entries().size(), 1u);
      // The rest on another thread, as a writer finishing the result would.
      std::thread([&] {
        auto rest = exec::materialize(*pending, fx_.db(), UINT64_MAX);
        ASSERT_TRUE(rest);
        rows = first->size() + rest->size();
      }).join();
    } else {
      rows = std::get<StatementResult>(*out).rows.size();
    }
    EXPECT_EQ(rows, expected);
    const std::vector<ProfileEntry> entries = recording.profile()->entries();
    EXPECT_EQ(entry_lines(entries), (std::vector<std::string>{"Match: NodeByLabelScan(:P)", "ProduceResults"}));
    EXPECT_EQ(entry_rows(entries), (std::vector<std::uint64_t>{expected, expected}));
    EXPECT_EQ(entries.front().candidates, static_cast<std::uint64_t>(kNodes));
  }
}

// A batched subquery's statement has an entry for each of its clauses: those
// before the CALL as they ran (a streamed UNWIND or LOAD CSV too), the CALL
// with the rows and work of all its batches summed, and those after it. The
// subquery's own clauses are nested and record nothing.
TEST_F(Profile, EveryClauseOfABatchedSubquery) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> rows;
    std::uint64_t call_candidates;  // of the CALL's entry
  };
  const std::string call = "CALL { WITH i MATCH (n:P {x: i}) SET n.seen = true } IN TRANSACTIONS OF 300 ROWS";
  const std::string returning = "CALL { WITH i MATCH (n:P) WHERE n.x = i RETURN n.g AS g } IN TRANSACTIONS OF 300 ROWS";
  const Case cases[] = {
      // Streamed into the batches from a constant list; nothing after it.
      {"UNWIND range(0, 999) AS i " + call, {1000, 1000}, 1000},
      // A prefix run as a query of its own; the clauses after the CALL read
      // what the batches gave.
      {"MATCH (p:P) WHERE p.x < 1000 WITH p.x AS i " + returning + " RETURN g, count(*) AS c ORDER BY g",
       {1000, 1000, 1000, 7}, 1000ull * kNodes},
      {"UNWIND range(0, 999) AS i " + returning + " WITH g WHERE g = 3 RETURN count(*) AS c",
       {1000, 1000, 143, 1}, 1000ull * kNodes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Profiled p = profiled(c.text, true);
    std::vector<std::string> lines = entry_lines(p.entries);
    EXPECT_EQ(lines, explained(c.text));
    EXPECT_EQ(entry_rows(p.entries), c.rows);
    ASSERT_EQ(p.entries.size(), c.rows.size());
    const ProfileEntry& batched = *std::ranges::find_if(
        p.entries, [](const ProfileEntry& e) { return e.op.starts_with("CallInTransactions"); });
    EXPECT_EQ(batched.candidates, c.call_candidates);
    if (c.rows.size() > 2) {
      EXPECT_EQ(p.entries.back().rows, p.rows.size());
    }
  }
}

}  // namespace
}  // namespace qdb
