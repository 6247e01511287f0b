// Top-k selection: ORDER BY ... LIMIT over many rows picks its rows from
// bounded heaps and answers exactly what the full sort followed by SKIP and
// LIMIT answers (checked against the same statement without SKIP and LIMIT,
// cut here), on one worker and on several; and it declines the cases where
// it would not pay or its key order is not exact.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/exec/top_k.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class TopKTest : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override {
    // The worker count and the executor outlive a test, so both are reset here and later tests do
    // not inherit them.
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  std::vector<std::vector<Value>> run(const std::string& text) { return testing::statement_rows(fx_.db(), text); }

  // The rows the statement gives, against the rows of its full sort cut to
  // [skip, skip + limit).
  void expect_as_full_sort(const std::string& head, const std::string& order, std::size_t skip, std::size_t limit) {
    // Without LIMIT there is no top-k to select, so this run goes through the full sort and serves
    // as the reference.
    const auto full = run(head + " ORDER BY " + order);
    const auto got = run(head + " ORDER BY " + order + " SKIP " + std::to_string(skip) + " LIMIT " +
                         std::to_string(limit));
    std::vector<std::vector<Value>> want;
    // A skip past the end leaves the expected rows empty, and fewer than `limit` rows remain when
    // the input runs out.
    for (std::size_t i = skip; i < full.size() && want.size() < limit; ++i) want.push_back(full[i]);
    ASSERT_EQ(got.size(), want.size()) << head << " " << order;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size());
      for (std::size_t c = 0; c < want[i].size(); ++c) {
        // Rows are compared cell by cell and in order, so two tied rows in the wrong order fail
        // even though their sort keys are equal.
        EXPECT_TRUE(Value::identical(got[i][c], want[i][c])) << head << " " << order << " row " << i;
      }
    }
  }

  testing::ExecDb fx_;
};

TEST_F(TopKTest, AnswersAsTheFullSortOnOneWorkerAndOnSeveral) {
  struct Case {
    const char* head;
    const char* order;
    std::size_t skip;
    std::size_t limit;
  };
  // x repeats every 97 rows (ties broken by input position), y is null
  // every fifth row, name is an alias of a map value.
  const std::string rows = "UNWIND range(0, 9999) AS i WITH i, i % 97 AS x, CASE WHEN i % 5 = 0 THEN null ELSE i END AS y, "
                           "{name: toString(i % 13)} AS m";
  // Each case runs with one worker and with four, since heaps filled from separate parts of the
  // input must merge to the same rows.
  for (std::uint32_t workers : {1u, 4u}) {
    set_query_worker_count(workers);
    // Ties decide the first case: x is 0 for 104 of the 10000 rows, so the ten rows wanted are i =
    // 0, 97, 194 and so on up to 873. With SKIP 5 LIMIT 20 the selection has to keep 25 rows
    // before the first five are dropped.
    for (const Case& c : {Case{"RETURN i, x", "x", 0, 10}, Case{"RETURN i, x", "x DESC", 5, 20},
                          Case{"RETURN i, y", "y DESC", 0, 7}, Case{"RETURN i, y", "y", 0, 7},
                          Case{"RETURN i, m.name AS name", "name, i DESC", 3, 9},
                          Case{"RETURN i, x", "x, i", 0, 1}}) {
      expect_as_full_sort(rows + " " + c.head, c.order, c.skip, c.limit);
    }
    EXPECT_TRUE(run(rows + " RETURN i ORDER BY x LIMIT 0").empty());
  }
  // Equal keys: the first rows in input order.
  const auto tied = run("UNWIND range(0, 999) AS i RETURN i ORDER BY 1 LIMIT 10");
  ASSERT_EQ(tied.size(), 10u);
  // The sort key is the constant 1, not a column position, so all 1000 rows tie and input order
  // alone decides.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(tied[i][0].as_int(), static_cast<std::int64_t>(i));
}

TEST_F(TopKTest, DeclinesWhereItWouldNotPayOrItsOrderIsNotExact) {
  // Builds input rows that bind only `x`, so the selection can be called directly, without running
  // a statement.
  const auto rows_of = [](std::size_t n, const std::function<Value(std::size_t)>& x) {
    std::vector<exec::Row> rows;
    for (std::size_t i = 0; i < n; ++i) rows.push_back(exec::Row::from_pairs({{"x", exec::RowValue(x(i))}}));
    return rows;
  };
  const auto ints = [](std::size_t i) { return Value::integer(static_cast<std::int64_t>(i % 50)); };
  struct Case {
    const char* statement;
    std::size_t rows;
    std::function<Value(std::size_t)> x;
    // Whether the selection gives rows. False means it declines and leaves the work to the full
    // sort.
    bool selects;
  };
  // Up to 2^53 a double holds every integer exactly. 2^53 + 1 has no double of its own and would
  // round onto a neighbour.
  const std::int64_t two53 = std::int64_t{1} << 53;
  // Declined are an input of 127 rows, a SKIP plus LIMIT of 250 out of 1000 rows, a sort key
  // computed by the projection, list keys, NaN keys, and integers reaching 2^53 + 1. Integers
  // counting down from exactly 2^53 are still taken.
  for (const Case& c : {
           Case{"RETURN x ORDER BY x LIMIT 10", 1000, ints, true},
           Case{"RETURN x ORDER BY x LIMIT 10", 127, ints, false},
           Case{"RETURN x ORDER BY x SKIP 200 LIMIT 50", 1000, ints, false},
           Case{"RETURN x + 1 AS y ORDER BY y LIMIT 10", 1000, ints, false},
           Case{"RETURN x ORDER BY x LIMIT 10", 1000,
                [](std::size_t i) { return Value::list({Value::integer(static_cast<std::int64_t>(i))}); }, false},
           Case{"RETURN x ORDER BY x LIMIT 10", 1000, [](std::size_t) { return Value::float64(std::nan("")); }, false},
           Case{"RETURN x ORDER BY x LIMIT 10", 1000, [&](std::size_t i) { return Value::integer(two53 - static_cast<std::int64_t>(i)); }, true},
           Case{"RETURN x ORDER BY x LIMIT 10", 1000, [&](std::size_t i) { return Value::integer(two53 + 1 - static_cast<std::int64_t>(i % 2)); }, false},
       }) {
    const Query q = *parse_query(c.statement);
    // `p` refers into `q`, so the query has to stay alive through the call.
    const Projection& p = q.clauses.at(0).as<Clause::Return>().projection;
    std::vector<exec::Row> rows = rows_of(c.rows, c.x);
    auto r = exec::top_k_rows(fx_.view(), p, {}, rows);
    // Declining is not a failure: the outer result must hold a value in every case, and only the
    // optional inside it may be empty.
    ASSERT_TRUE(r) << c.statement << ": " << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.selects) << c.statement << " over " << c.rows;
  }
}

TEST_F(TopKTest, RowsOfSeveralChunksKeepTheirInputOrderOnTies) {
  std::vector<exec::Row> rows;
  for (std::int64_t i = 0; i < 20'000; ++i) {
    rows.push_back(exec::Row::from_pairs(
        {{"x", exec::RowValue(Value::integer(i % 50))}, {"i", exec::RowValue(Value::integer(i))}}));
  }
  const Query q = *parse_query("RETURN i, x ORDER BY x DESC LIMIT 10");
  const Projection& p = q.clauses.at(0).as<Clause::Return>().projection;
  set_query_worker_count(4);
  auto r = exec::top_k_rows(fx_.view(), p, {}, rows);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    const exec::RowValue* i = (**r)[k].bound_cell("i");
    ASSERT_NE(i, nullptr);
    // The largest x is 49, found at i = 49, 99, 149 and so on. The ten rows kept must be the first
    // of these, ending at 49 + 50 * 9 = 499.
    EXPECT_EQ(i->value().as_int(), static_cast<std::int64_t>(49 + 50 * k)) << k;
  }
}

TEST_F(TopKTest, HeapKeepsTheFirstEntriesOfTheOrder) {
  // The key expression is a filler, because each entry already carries its key value. The flag
  // makes the order descending, so the largest values are kept.
  const std::vector<OrderKey> order{OrderKey{Expr(Expr::Literal{Value()}), true}};
  exec::TopK heap;
  for (std::uint64_t i = 0; i < 100; ++i) {
    heap.push(exec::TopK::Entry{{Value::integer(static_cast<std::int64_t>(i % 10))}, i, exec::Row()}, 3, order);
  }
  std::vector<std::uint64_t> kept;
  for (const auto& e : heap.entries()) kept.push_back(e.seq);
  // The entries are in heap order, not sorted order, so they are sorted before the comparison.
  std::ranges::sort(kept);
  // The value 9 occurs at 9, 19, 29 and so on up to 99. With room for three entries, the earliest
  // sequence numbers win the tie.
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{9, 19, 29}));
  exec::TopK none;
  // A heap with a limit of 0 must stay empty, even for its first entry.
  none.push(exec::TopK::Entry{{Value::integer(1)}, 0, exec::Row()}, 0, order);
  EXPECT_TRUE(none.entries().empty());
}

}  // namespace
}  // namespace qdb
