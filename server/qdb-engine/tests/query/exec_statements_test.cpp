// The statement entries and the small rules beside the clause executor:
// read-only refusals, EXPLAIN through the read-only entry, the pinned read
// that cannot be answered, element maps read back as references, and the
// integer tests of SKIP, LIMIT and computed values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "db_test_util.h"
#include "exec_test_util.h"
#include "query/exec/anchors.h"
#include "query/exec/projection.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The executor is installed and removed around each test because it is registered outside the
// fixture. The tests call exec_ directly, so they reach the read-only entry points without going
// through the database's own run methods.
class ExecStatements : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  // A parse error comes back through QDB_TRY as the same kind of failed result as a refusal, which
  // is why the tests compare the error text and not just the failure.
  Result<StatementResult> read_only(const std::string& text) {
    Query q = QDB_TRY(parse_query(text));
    return exec_.execute_read_only(fx_.db(), q, {});
  }

  testing::ExecDb fx_;
  exec::CypherExecutor exec_;
};

TEST_F(ExecStatements, ReadOnlyEntryRefusesEveryWriteBeforeRunning) {
  // The write is placed where a look at the first clause alone would miss it: inside a CALL
  // subquery, in a FOREACH body, in the second branch of a UNION. An index definition and a
  // procedure call count as writes too.
  for (const char* text : {"CREATE (n)", "MATCH (n) SET n.x = 1 RETURN n", "CREATE INDEX FOR (n:A) ON (n.x)",
                           "CALL { CREATE (n) } RETURN 1", "FOREACH (x IN [1] | CREATE (n))",
                           "RETURN 1 AS a UNION CREATE (m) RETURN m AS a", "CALL qdb.compactStrings()"}) {
    auto r = read_only(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "write query is not allowed in read-only execution") << text;
  }
  // The dump call is refused for a reason of its own, so only a fragment of its message is
  // matched.
  auto dump = read_only("CALL qdb.dump('x')");
  ASSERT_FALSE(dump);
  EXPECT_NE(dump.error().text().find("require exclusive execution"), std::string::npos);
  // Several of the refused texts would have created a node, so a count of zero shows that the
  // refusal came before any of them took effect.
  EXPECT_EQ(fx_.view().store_view().node_count(), 0u);
}

TEST_F(ExecStatements, StringStatsAnswerOneRowThroughTheReadOnlyEntry) {
  auto r = read_only("CALL qdb.stringStats()");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->columns, std::vector<std::string>{"internedStrings"});
  ASSERT_EQ(r->rows.size(), 1u);
  ASSERT_TRUE(r->rows[0][0].is(Value::Kind::Int));
  // The expected number is read from the live database, since the fixture fixes no count of its
  // own.
  EXPECT_EQ(r->rows[0][0].as_int(), static_cast<std::int64_t>(fx_.db().interned_string_count()));
}

TEST_F(ExecStatements, ExplainOfAWriteIsAnsweredReadOnly) {
  // The same CREATE (n) without EXPLAIN is refused in the first test; here it yields its single
  // operator as a row.
  auto r = read_only("EXPLAIN CREATE (n)");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->columns, std::vector<std::string>{"operator"});
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0].as_string(), "Create");
}

TEST_F(ExecStatements, PinnedReadOfAnOlderPositionWithoutKeptVersionsFails) {
  fx_.node({"A"});
  fx_.node({"A"});
  Query q = *parse_query("MATCH (n:A) RETURN count(n) AS c");
  const std::uint64_t latest = fx_.db().committed_version();
  auto now = exec_.execute_read_only_at(fx_.db(), latest, q, {});
  ASSERT_TRUE(now) << now.error().to_string();
  EXPECT_EQ(now->rows[0][0].as_int(), 2);
  // The versions are unsigned, so a latest of 0 would make latest - 1 wrap to the largest value
  // and ask for a future position, not an older one.
  ASSERT_GT(latest, 0u);
  auto old = exec_.execute_read_only_at(fx_.db(), latest - 1, q, {});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), EngineError::Kind::SnapshotTooOld);
}

TEST_F(ExecStatements, ElementMapsReadBackOnlyWhenEngineShaped) {
  const NodeId n = fx_.node({"A"});
  const auto map = [](std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); };
  const Value labels = Value::list({Value::string("A")});
  auto ref = exec::element_ref_from_map(map({{"_id", Value::integer(3)}, {"_labels", labels}}));
  ASSERT_TRUE(ref && ref->is_node());
  EXPECT_EQ(ref->node_id().value, 3u);
  ref = exec::element_ref_from_map(map({{"_end", Value::integer(2)}, {"_id", Value::integer(7)},
                                        {"_start", Value::integer(1)}, {"_type", Value::string("R")}}));
  ASSERT_TRUE(ref && ref->is_rel());
  EXPECT_EQ(ref->rel_id().value, 7u);
  // Carrying both _labels and _type with its endpoints, the map fits neither the node nor the
  // relationship shape, so no reference is made.
  EXPECT_FALSE(exec::element_ref_from_map(map({{"_end", Value::integer(2)}, {"_id", Value::integer(7)},
                                               {"_labels", labels}, {"_start", Value::integer(1)},
                                               {"_type", Value::string("R")}})));
  // A negative _id cannot name an element, and an _id without _labels or the relationship keys
  // does not say which kind it would be.
  EXPECT_FALSE(exec::element_ref_from_map(map({{"_id", Value::integer(-1)}, {"_labels", labels}})));
  EXPECT_FALSE(exec::element_ref_from_map(map({{"_id", Value::integer(3)}})));
  // Checked against the view: a map naming no shown node stays a map.
  const auto view = fx_.view();
  auto real = exec::resolve_element_map(view, exec::RowValue(map({{"_id", Value::integer(static_cast<std::int64_t>(n.value))},
                                                                  {"_labels", labels}})));
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->is_node());
  // An unknown id is no error: the call succeeds and hands the map back as a plain value.
  auto fake = exec::resolve_element_map(view, exec::RowValue(map({{"_id", Value::integer(999)}, {"_labels", labels}})));
  ASSERT_TRUE(fake);
  EXPECT_TRUE(fake->is_value());
}

TEST(ExecCounts, IntegerTestsOfComputedValuesAndCounts) {
  EXPECT_EQ(*exec::value_as_integer(Value::float64(3.0)), 3);
  EXPECT_EQ(*exec::value_as_integer(Value::integer(-5)), -5);
  // Refused are a fraction, 2^63 (one past the largest signed 64-bit integer), NaN, null, and a
  // string even when it spells a number.
  for (const Value& bad : {Value::float64(3.5), Value::float64(9223372036854775808.0), Value::float64(std::nan("")),
                           Value::null(), Value::string("3")}) {
    auto r = exec::value_as_integer(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "expected an integer");
  }
  const Params params{{"n", Value::integer(3)}};
  EXPECT_EQ(*exec::eval_count_argument(testing::parse_expr("$n"), params, "LIMIT"), 3u);
  // Counts are more lenient than value_as_integer: 2^63, refused above, is lowered here to 2^63 -
  // 1. The leniency ends by 2^64, which fails with the clause name passed in and the type of the
  // value.
  EXPECT_EQ(*exec::eval_count_argument(testing::parse_expr("9223372036854775808.0"), params, "LIMIT"), 9223372036854775807ULL);
  auto big = exec::eval_count_argument(testing::parse_expr("18446744073709551616.0"), params, "SKIP");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "SKIP must be an integer, got FLOAT");
}

// Grouping, DISTINCT and ORDER BY hold what they keep under one cap, and
// fail naming themselves past it; small inputs under the same cap answer.
TEST_F(ExecStatements, ProjectionsPastTheMemoryCapFailNamingTheOperation) {
  const std::uint64_t before = exec::projection_memory_cap();
  // 1 << 20 bytes is the 1 MiB that the expected messages quote, so changing one means changing
  // the other.
  exec::set_projection_memory_cap(std::uint64_t{1} << 20);
  struct Case {
    const char* text;
    const char* what;
  };
  // The two grouping cases grow differently: the first makes 100000 groups of one row, the second
  // a single group whose collected list has 100000 elements. Both must count towards the cap.
  for (const Case& c : {Case{"UNWIND range(1, 100000) AS x RETURN x, count(*) AS n", "grouping"},
                        Case{"UNWIND range(1, 100000) AS x RETURN collect(x) AS xs", "grouping"},
                        Case{"UNWIND range(1, 100000) AS x RETURN DISTINCT x", "DISTINCT"},
                        Case{"UNWIND range(1, 100000) AS x RETURN x ORDER BY x DESC", "ORDER BY"}}) {
    auto r = read_only(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(),
              fmt::format("{} needs more than the 1 MiB a query may hold; narrow the input rows", c.what))
        << c.text;
  }
  // Grouping, a DISTINCT inside collect and ORDER BY all run under the same cap here. x % 3 takes
  // the values 0, 1 and 2, hence three rows, and each list holds at most seven values.
  auto small = read_only("UNWIND range(1, 1000) AS x RETURN x % 3 AS k, collect(DISTINCT x % 7) AS xs ORDER BY k");
  ASSERT_TRUE(small) << small.error().to_string();
  EXPECT_EQ(small->rows.size(), 3u);
  // The cap is set through a free function and not on the fixture, so the saved value is put back
  // for the tests that follow.
  exec::set_projection_memory_cap(before);
}

}  // namespace
}  // namespace qdb
