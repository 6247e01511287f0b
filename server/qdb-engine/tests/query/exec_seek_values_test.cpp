// A seek value computed from earlier bindings: a pattern matched once per
// input row seeks its index whatever plain expression of the row gives the
// value (a function, arithmetic, CASE, indexing, a parameter's field), in
// the inline map and in WHERE alike; only a value that reads the pattern's
// own variable, or changes between evaluations, leaves it a scan.
#include <gtest/gtest.h>

#include <fstream>

#include "exec_test_util.h"
#include "query/exec/anchors.h"
#include "query/exec/import_settings.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "query/profile/query_profile.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kNodes = 3000;

class SeekValues : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    fx_.begin();
    for (std::int64_t i = 0; i < kNodes; ++i) {
      fx_.node({"P"}, {{"id", Value::integer(i)}, {"name", Value::string(std::to_string(i))}});
    }
    fx_.commit();
    testing::statement_rows(fx_.db(), "CREATE INDEX FOR (p:P) ON (p.id)");
  }
  void TearDown() override { install_statement_executor(nullptr); }

  std::string first_operator(const std::string& text) {
    const auto rows = testing::statement_rows(fx_.db(), "EXPLAIN " + text);
    for (const auto& row : rows) {
      std::string line(row.at(0).as_string());
      if (line.starts_with("Match: ")) return line.substr(7);
    }
    return "no Match line";
  }

  struct Run {
    std::vector<Value> ids;
    std::uint64_t candidates = 0;
  };
  Run profiled(const std::string& text, const Params& params) {
    auto q = parse_query("PROFILE " + text);
    EXPECT_TRUE(q) << text;
    if (!q) return {};
    StatementProfile recording;
    auto r = fx_.db().run_read_only(*q, params);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    Run out;
    if (r) {
      for (const auto& row : r->rows) out.ids.push_back(row.at(0));
    }
    for (const ProfileEntry& e : recording.profile()->entries()) out.candidates += e.candidates;
    return out;
  }

  testing::ExecDb fx_;
};

Value rows_param() {
  return Value::list({Value::map(ValueMap({{"a", Value::string("11")}})),
                      Value::map(ValueMap({{"a", Value::string("12")}}))});
}

TEST_F(SeekValues, AValueComputedFromEarlierBindingsSeeksInMapsAndWhereAlike) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"UNWIND ['7', '8'] AS s MATCH (a:P {id: toInteger(s)}) RETURN a.id", {7, 8}},
      {"UNWIND ['7', '8'] AS s MATCH (a:P) WHERE a.id = toInteger(s) RETURN a.id", {7, 8}},
      {"UNWIND ['7', '8'] AS s MATCH (a:P) WHERE toInteger(s) = a.id RETURN a.id", {7, 8}},
      {"UNWIND [6, 7] AS x MATCH (a:P) WHERE a.id = x * 2 + 1 RETURN a.id", {13, 15}},
      {"UNWIND [-1, 9] AS x MATCH (a:P {id: CASE WHEN x < 0 THEN 0 ELSE x END}) RETURN a.id", {0, 9}},
      {"WITH [3, 4, 5] AS l MATCH (a:P) WHERE a.id = l[1] RETURN a.id", {4}},
      {"WITH [3, 4, 5] AS l MATCH (a:P {id: l[-1] + size(l)}) RETURN a.id", {8}},
      {"UNWIND $rows AS row MATCH (a:P {id: toInteger(row.a)}) RETURN a.id", {11, 12}},
      {"UNWIND $rows AS row MATCH (a:P) WHERE a.id = toInteger(row.a) AND a.name = row.a RETURN a.id", {11, 12}},
      {"UNWIND $rows AS row MATCH (a:P) WHERE a.id = toInteger(trim(' ' + row.a + ' ')) RETURN a.id", {11, 12}},
      // A value the row cannot give (a text no number reads) seeks nothing.
      {"UNWIND ['x'] AS s MATCH (a:P {id: toInteger(s)}) RETURN a.id", {}},
  };
  const Params params{{"rows", rows_param()}};
  for (const Case& c : cases) {
    EXPECT_EQ(first_operator(c.text), "NodeIndexSeek(:P .id)") << c.text;
    const Run run = profiled(c.text, params);
    std::vector<Value> want;
    for (std::int64_t id : c.ids) want.push_back(Value::integer(id));
    EXPECT_EQ(run.ids, want) << c.text;
    // A label scan per row would look at every one of the label's nodes.
    EXPECT_LT(run.candidates, 50u) << c.text;
  }
}

TEST_F(SeekValues, AValueThatReadsThePatternOrChangesStaysAScan) {
  const std::vector<std::string> cases = {
      "MATCH (a:P) WHERE a.id = toInteger(a.name) RETURN count(*)",
      "MATCH (a:P {id: size(a.name)}) RETURN count(*)",
      "MATCH (a:P) WHERE a.id = toInteger(rand() * 3) RETURN count(*)",
      "UNWIND [1] AS x MATCH (a:P) WHERE a.id = [y IN [x] | y][0] RETURN count(*)",
  };
  for (const std::string& text : cases) EXPECT_EQ(first_operator(text), "NodeByLabelScan(:P)") << text;
}

// Without a row, a value read from the rest of its own path pattern is not
// known before the node is matched, so the other end anchors the match.
TEST_F(SeekValues, AValueReadFromItsOwnPathPatternIsNoSeekValue) {
  struct Case {
    std::string text;
    std::string op;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:P)-[:R]->(b:P {id: a.id}) RETURN b", "NodeByLabelScan(:P)"},
      {"MATCH (a:P)-[r:R]->(b:P) WHERE b.id = r.w + 1 RETURN b", "NodeByLabelScan(:P)"},
      {"UNWIND [1] AS x MATCH (a:P)-[:R]->(b:P {id: x + 1}) RETURN b", "NodeIndexSeek(:P .id)"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_operator(c.text), c.op) << c.text;
}

TEST_F(SeekValues, AValueFromAnotherPatternOfTheClauseIsRightWhicheverIsMatchedFirst) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"MATCH (b:P {id: 5}), (a:P) WHERE a.id = toInteger(b.name) + 1 RETURN a.id", 6},
      {"MATCH (a:P), (b:P {id: 5}) WHERE a.id = toInteger(b.name) + 1 RETURN a.id", 6},
  };
  for (const auto& [text, id] : cases) {
    const Run run = profiled(text, {});
    ASSERT_EQ(run.ids.size(), 1u) << text;
    EXPECT_EQ(run.ids[0], Value::integer(id)) << text;
  }
}


TEST_F(SeekValues, LoadCsvMatchesItsEndsBySeekingTheConvertedFields) {
  testing::TempDir root;
  std::ofstream(root.path() + "/k.csv") << "a,b\n7,8\n9,10\n";
  exec::ImportSettings import;
  import.root = root.path();
  exec::install_import_settings(std::move(import));
  const std::vector<std::string> cases = {
      "LOAD CSV WITH HEADERS FROM 'file:///k.csv' AS row MATCH (a:P {id: toInteger(row.a)}) RETURN a.id",
      "LOAD CSV WITH HEADERS FROM 'file:///k.csv' AS row MATCH (a:P) WHERE a.id = toInteger(row.a) RETURN a.id",
      "LOAD CSV WITH HEADERS FROM 'file:///k.csv' AS row MATCH (a:P {id: $base + toInteger(row.a)}) RETURN a.id",
  };
  const Params params{{"base", Value::integer(0)}};
  for (const std::string& text : cases) {
    EXPECT_EQ(first_operator(text), "NodeIndexSeek(:P .id)") << text;
    const Run run = profiled(text, params);
    EXPECT_EQ(run.ids, (std::vector<Value>{Value::integer(7), Value::integer(9)})) << text;
    EXPECT_LT(run.candidates, 50u) << text;
  }
  exec::install_import_settings(std::nullopt);
}

// A batched import matched ahead on the workers plans its ends once and
// seeks every row's own values.
TEST_F(SeekValues, ABatchedImportLinksEveryRowsOwnEnds) {
  testing::statement_rows(fx_.db(),
                          "UNWIND range(0, 2999) AS i CALL { WITH i MATCH (a:P {id: toInteger(toString(i))}), "
                          "(b:P {id: (i + 7) % 3000}) CREATE (a)-[:K]->(b) } IN TRANSACTIONS OF 1500 ROWS");
  const auto rows = testing::statement_rows(
      fx_.db(), "MATCH (a:P)-[:K]->(b:P) WHERE b.id <> (a.id + 7) % 3000 RETURN count(*) AS wrong");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0), Value::integer(0));
  const auto all = testing::statement_rows(fx_.db(), "MATCH ()-[k:K]->() RETURN count(k)");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at(0), Value::integer(kNodes));
}

TEST_F(SeekValues, AMemoKeepsTheFirstRowsSeekForRowsBoundAlike) {
  auto q = parse_query("UNWIND $rows AS row MATCH (a:P {id: toInteger(row.a)}) RETURN a");
  ASSERT_TRUE(q);
  const auto& match = q->clauses.at(1).as<Clause::Match>();
  const NodePattern& node = match.patterns.at(0).start;
  const Params params;
  const exec::TxView view(fx_.db());
  const auto row_of = [](exec::RowValue v) { return exec::Row::from_pairs({{"row", std::move(v)}}); };
  const exec::Row first = row_of(Value::map(ValueMap({{"a", Value::string("7")}})));
  const exec::Row second = row_of(Value::map(ValueMap({{"a", Value::string("8")}})));

  exec::PlanMemoScope scope;
  scope.memo().allow(match.patterns, nullptr);
  // The first row is planned with its value, the memo keeping the seek as
  // the expression that gives it.
  const NodeAccess planned = exec::plan_anchor_node(view, node, nullptr, first, &params);
  ASSERT_TRUE(planned.is<NodeAccess::NodeIndexSeek>());
  EXPECT_TRUE(planned.as<NodeAccess::NodeIndexSeek>().value.is<Expr::Literal>());
  const NodeAccess kept = exec::plan_anchor_node(view, node, nullptr, second, &params);
  ASSERT_TRUE(kept.is<NodeAccess::NodeIndexSeek>());
  EXPECT_FALSE(kept.as<NodeAccess::NodeIndexSeek>().value.is<Expr::Literal>());
  std::vector<NodeId> found = *exec::seek_anchor_nodes(view, node, params, second, nullptr, nullptr);
  ASSERT_EQ(found.size(), 1u);

  // A row whose cell is bound otherwise (a node, not a map) is planned anew.
  const NodeAccess other = exec::plan_anchor_node(view, node, nullptr, row_of(exec::RowValue::node(found[0])), &params);
  EXPECT_FALSE(other.is<NodeAccess::NodeIndexSeek>() &&
               !other.as<NodeAccess::NodeIndexSeek>().value.is<Expr::Literal>());

  // A value a row cannot give leaves it to that row's own plan: no error.
  const exec::Row bad = row_of(Value::map(ValueMap({{"a", Value::list({Value::integer(1)})}})));
  EXPECT_TRUE(exec::seek_anchor_nodes(view, node, params, bad, nullptr, nullptr));

  // A pattern the memo was not told of is planned row by row.
  const NodePattern copy = node;
  const NodeAccess alone = exec::plan_anchor_node(view, copy, nullptr, second, &params);
  ASSERT_TRUE(alone.is<NodeAccess::NodeIndexSeek>());
  EXPECT_TRUE(alone.as<NodeAccess::NodeIndexSeek>().value.is<Expr::Literal>());
}

}  // namespace
}  // namespace qdb
