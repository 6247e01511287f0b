// The statement's memory budget: every form that builds a large value, state
// or set of rows fails naming the budget, whichever thread builds it; what
// fits answers; and the budget is whole again once the statement ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_test_util.h"
#include "exec_test_util.h"
#include "query/control/query_memory.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;

class StatementMemory : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  // The statement under a control that carries the budget.
  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_query(text));
    const ControlInstall installed(control_);
    return exec_.execute_read_only(fx_.db(), q, {});
  }

  std::shared_ptr<ByteBudget> budget_ = std::make_shared<ByteBudget>(kBudget, "QDB_QUERY_MAX_MEMORY");
  std::shared_ptr<QueryControl> control_ = QueryControl::create(std::nullopt, budget_);
  testing::ExecDb fx_;
  exec::CypherExecutor exec_;
};

TEST_F(StatementMemory, EveryGrowingFormFailsNamingTheBudget) {
  const std::string refusal = fmt::format("the statement needs more memory than QDB_QUERY_MAX_MEMORY ({} bytes) allows",
                                          kBudget);
  for (const char* text : {
           // A text doubled, a list doubled, a range: single values.
           "RETURN size(reduce(s = 'a', x IN range(1, 23) | s + s))",
           "RETURN size(reduce(l = [1], x IN range(1, 20) | l + l))",
           "RETURN size(range(1, 1000000))",
           "WITH reduce(s = 'b', x IN range(1, 20) | s + s) AS s RETURN size(s + s + s + s + s)",
           // Many values that fit alone: a comprehension of texts, a reduce
           // piling up shared lists.
           "RETURN size([x IN range(1, 100) | reduce(s = 'ab', y IN range(1, 15) | s + s)])",
           "RETURN size(reduce(l = [], x IN range(1, 1000) | l + [range(1, 1000)]))",
           // States: grouping, collect, DISTINCT, ORDER BY, held rows.
           "UNWIND range(1, 200000) AS x RETURN x, count(*) AS n",
           "UNWIND range(1, 200000) AS x RETURN collect(x) AS xs",
           "UNWIND range(1, 200000) AS x RETURN count(DISTINCT toString(x)) AS n",
           "UNWIND range(1, 200000) AS x RETURN DISTINCT x",
           // DISTINCT weighed as the heap holds it: rows, sets and indexes,
           // beside their values, in Cypher and SQL.
           "UNWIND range(1, 40000) AS x WITH DISTINCT toString(x) AS s RETURN count(s)",
           "UNWIND range(1, 40000) AS x RETURN count(DISTINCT toString(x))",
           "WITH [x IN range(1, 200) | {a: x}] AS l "
           "CALL (l) SQL { SELECT DISTINCT x.a * 1000 + y.a AS s FROM l AS x, l AS y } RETURN count(*)",
           "UNWIND range(1, 30000) AS x RETURN toString(x) AS s UNION UNWIND range(1, 30000) AS x RETURN toString(-x) AS s",
           "UNWIND range(1, 200000) AS x RETURN x ORDER BY x DESC",
           "UNWIND range(1, 200000) AS x RETURN x",
           "UNWIND range(1, 200000) AS x CALL { RETURN 1 AS one } RETURN count(*)",
           // Texts of whole values that share one long text: each copy is
           // written out, so the text outgrows what its value costs.
           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
           "RETURN size(apoc.convert.toJson([i IN range(1, 100) | s]))",
           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
           "RETURN size(apoc.text.join([i IN range(1, 100) | s], ''))",
           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
           "RETURN size(apoc.text.join([i IN range(1, 100) | [s]], ','))",
           // A short replacement at every one of many matches.
           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s, reduce(r = 'y', i IN range(1, 6) | r + r) AS r "
           "RETURN size(apoc.text.replace(s, 'x', r))",
           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s, reduce(r = 'y', i IN range(1, 6) | r + r) AS r "
           "RETURN size(apoc.text.regreplace(s, '(x)', r + '$1'))",
           // Maps built from many entries.
           "RETURN size(keys(apoc.map.fromLists([i IN range(1, 200000) | 'k'], range(1, 200000))))",
           "RETURN size(keys(apoc.map.fromPairs([i IN range(1, 200000) | ['k', i]])))",
       }) {
    auto r = run(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), refusal) << text;
    EXPECT_EQ(budget_->used(), 0u) << text;
  }
}

TEST_F(StatementMemory, WhatFitsAnswersAndGivesTheBudgetBack) {
  for (const char* text : {"RETURN size(reduce(s = 'a', x IN range(1, 20) | s + s)) AS n",
                           "UNWIND range(1, 1000) AS x RETURN x % 3 AS k, collect(DISTINCT x % 7) AS xs ORDER BY k",
                           "RETURN size([x IN range(1, 10000) | toString(x)]) AS n",
                           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
                           "RETURN size(apoc.convert.toJson([s, [s]])) AS n",
                           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
                           "RETURN size(apoc.text.join([s, 1, [s]], ',')) AS n",
                           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
                           "RETURN size(apoc.text.replace(s, 'x', 'yy')) AS n",
                           "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s "
                           "RETURN size(apoc.text.regreplace(s, 'z', 'yy')) AS n"}) {
    auto r = run(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_FALSE(r->rows.empty()) << text;
    EXPECT_EQ(budget_->used(), 0u) << text;
  }
  // The peak saw the large text.
  EXPECT_GE(budget_->take_peak(), std::uint64_t{1} << 20);
}

// The rows of a UNION's first part are held while the later parts run:
// each part fits the budget alone, not beside the other's rows, in a
// statement, a subquery and SQL.
TEST_F(StatementMemory, TheFirstPartOfAUnionIsHeldUnderTheBudget) {
  const std::string rows = "UNWIND range(1, 20000) AS x RETURN toString(x) + 'abcdefghijklmnopqrstuvwxyz' AS s";
  const std::string state =
      "UNWIND range(1, 20000) AS x WITH count(DISTINCT toString(x) + 'abcdefghijklmnopqrstuvwxyz') AS n "
      "RETURN toString(n) AS s";
  const std::string sql_rows = "SELECT x.a * 1000 + y.a AS s FROM l AS x, l AS y";
  const std::string sql_state = "SELECT count(DISTINCT x.a * 1000 + y.a) AS s FROM l AS x, l AS y";
  auto sql = [](const std::string& body) {
    return "WITH [x IN range(1, 160) | {a: x}] AS l CALL (l) SQL { " + body + " } RETURN count(*) AS n";
  };
  struct Case {
    std::string first, second, both;
  };
  const Case cases[] = {
      {rows, state, rows + " UNION ALL " + state},
      {"CALL { " + rows + " } RETURN count(*) AS n", "CALL { " + state + " } RETURN count(*) AS n",
       "CALL { " + rows + " UNION ALL " + state + " } RETURN count(*) AS n"},
      {sql(sql_rows), sql(sql_state), sql(sql_rows + " UNION ALL " + sql_state)},
  };
  for (const Case& c : cases) {
    for (const std::string* alone : {&c.first, &c.second}) {
      auto r = run(*alone);
      EXPECT_TRUE(r) << *alone << ": " << (r ? "" : r.error().to_string());
    }
    auto r = run(c.both);
    ASSERT_FALSE(r) << c.both;
    EXPECT_EQ(r.error().text(), query_memory_error(*budget_).text()) << c.both;
    EXPECT_EQ(budget_->used(), 0u) << c.both;
  }
}

// A statement's budget takes from the budget over every running statement:
// past that one the statement fails naming it, though its own has room.
TEST_F(StatementMemory, TheBudgetOverAllStatementsRefusesNamingItself) {
  auto all = std::make_shared<ByteBudget>(kBudget * 2, "QDB_QUERIES_MAX_MEMORY");
  budget_ = std::make_shared<ByteBudget>(kBudget, "QDB_QUERY_MAX_MEMORY", all);
  control_ = QueryControl::create(std::nullopt, budget_);
  {
    // Another statement holds most of what all may take.
    ByteCharge other(all);
    ASSERT_TRUE(other.add(kBudget * 2 - (std::uint64_t{1} << 20)));
    auto r = run("RETURN size([x IN range(1, 100000) | x]) AS n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("the statements running on this server need more memory than "
                                            "QDB_QUERIES_MAX_MEMORY ({} bytes) allows",
                                            kBudget * 2));
    EXPECT_EQ(budget_->used(), 0u);
  }
  // The other statement gone, the same one answers.
  auto r = run("RETURN size([x IN range(1, 100000) | x]) AS n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(all->used(), 0u);
}

// The workers of a parallel map charge the statement's one budget: four
// chunks each holding 1.5 MiB cannot all fit 4 MiB.
TEST_F(StatementMemory, ParallelWorkersChargeTheSameBudget) {
  const ControlInstall installed(control_);
  const std::vector<int> items(4 * kMinChunkItems, 1);
  auto held = parallel_map(items, 4, [](std::span<const int>) -> Result<ByteCharge> {
    ByteCharge charge = query_memory_charge();
    QDB_TRY(charge_query_memory(charge, std::uint64_t{3} << 19));
    return charge;
  });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), query_memory_error(*budget_).text());
  EXPECT_EQ(budget_->used(), 0u);
}

// A refused allocation inside a statement fails the statement alone.
TEST_F(StatementMemory, ARefusedAllocationFailsTheStatement) {
  auto r = contain_allocation_failure([]() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the statement needs more memory than the server could allocate");
  auto huge = contain_allocation_failure([]() -> Result<int> {
    std::string s;
    s.resize(s.max_size() + 1);
    return 0;
  });
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), allocation_failure_error().text());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
