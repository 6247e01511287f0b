// MATCH of node patterns over many input rows (UNWIND $rows ... MATCH ...
// CREATE, the shape of a batched relationship load) creates what the same
// statement creates one input row at a time: indexed endpoints, a key two
// nodes hold, a missing or null key, Int and Float keys beside a Float
// property, a node of another label holding the key, both ends on one node,
// and a pattern asking more than the indexed key.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value row(std::int64_t i, Value a, Value b) {
  return Value::map(ValueMap(std::vector<MapEntry>{{"i", Value::integer(i)}, {"a", std::move(a)}, {"b", std::move(b)}}));
}

std::vector<Value> load_rows() {
  const auto n = [](std::int64_t v) { return Value::integer(v); };
  return {row(0, n(1), n(2)),  row(1, n(2), n(2)),          row(2, n(3), n(1)),
          row(3, n(9), n(1)),  row(4, Value(), n(1)),       row(5, n(4), n(1)),
          row(6, n(1), Value::float64(4.0)), row(7, Value::string("s"), n(2)), row(8, n(1), n(1))};
}

class MatchRows : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  static void fill(testing::ExecDb& fx) {
    ASSERT_TRUE(fx.db().run_autocommit(*parse_query("CREATE INDEX FOR (n:P) ON (n.k)"), {}));
    const auto name = [](const char* s) { return Value::string(s); };
    fx.node({"P"}, {{"k", Value::integer(1)}, {"name", name("a")}});
    fx.node({"P"}, {{"k", Value::integer(2)}, {"name", name("b")}});
    fx.node({"P"}, {{"k", Value::integer(2)}, {"name", name("c")}});
    fx.node({"P", "Q"}, {{"k", Value::integer(3)}, {"x", Value::integer(1)}, {"name", name("d")}});
    fx.node({"P"}, {{"k", Value::float64(4.0)}, {"name", name("e")}});
    fx.node({"P"}, {{"k", Value::string("s")}, {"name", name("f")}});
    fx.node({"R"}, {{"k", Value::integer(1)}, {"name", name("g")}});
  }

  static void run(testing::ExecDb& fx, const std::string& text, std::vector<Value> rows) {
    auto r = fx.db().run_autocommit(*parse_query(text), {{"rows", Value::list(std::move(rows))}});
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
  }

  // The relationships the statement created, as (i, start name, end name).
  static std::vector<std::vector<Value>> created(testing::ExecDb& fx) {
    return testing::statement_rows(fx.db(),
                                   "MATCH (a)-[e:E]->(b) RETURN e.i, a.name, b.name ORDER BY e.i, a.name, b.name");
  }
};

TEST_F(MatchRows, ABatchCreatesWhatItsRowsCreateOneByOne) {
  struct Case {
    const char* text;
    std::size_t relationships;
  };
  for (const Case& c : {
           Case{"UNWIND $rows AS r MATCH (a:P {k: r.a}), (b:P {k: r.b}) CREATE (a)-[:E {i: r.i}]->(b)", 11},
           Case{"UNWIND $rows AS r MATCH (a:P:Q {k: r.a, x: 1}), (b:P {k: r.b}) CREATE (a)-[:E {i: r.i}]->(b)", 1},
       }) {
    testing::ExecDb batch;
    testing::ExecDb single;
    fill(batch);
    fill(single);
    run(batch, c.text, load_rows());
    for (const Value& r : load_rows()) run(single, c.text, {r});
    const auto want = created(single);
    EXPECT_EQ(want.size(), c.relationships) << c.text;
    EXPECT_EQ(created(batch), want) << c.text;
  }
}

}  // namespace
}  // namespace qdb
