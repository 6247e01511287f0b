// apoc.meta.stats, apoc.meta.data and apoc.meta.schema over a small graph
// with an index, constraints, mixed and list-valued properties and a
// relationship type named like a label, pinned by
// tests/golden/procedures/metadata.txt; and the answers the empty graph and
// the counting rules give.
#include <gtest/gtest.h>

#include <string>

#include "exec_test_util.h"
#include "golden_file.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class MetadataProcedures : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  StatementResult rows(const std::string& text) {
    auto q = parse_checked_query(text);
    EXPECT_TRUE(q) << text;
    if (!q) return {};
    auto r = fx_.db().run_autocommit(*q, {});
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? *r : StatementResult{};
  }
  // Every row as "column: literal" lines.
  static std::string render(const StatementResult& r) {
    std::string out;
    for (const auto& row : r.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        auto lit = cypher_literal(row[i]);
        out += r.columns[i] + ": " + (lit ? *lit : std::string("?")) + "\n";
      }
      out += "--\n";
    }
    return out;
  }

  testing::ExecDb fx_;
};

TEST_F(MetadataProcedures, SmallGraphMatchesGolden) {
  const NodeId ann = fx_.node({"Person"}, {{"age", Value::integer(30)}, {"name", Value::string("Ann")}});
  const NodeId bob = fx_.node({"Person", "Admin"}, {{"age", Value::float64(41.5)}, {"tags", Value::list({Value::integer(1)})}});
  const NodeId oslo = fx_.node({"City"}, {{"name", Value::string("Oslo")}});
  const NodeId rome = fx_.node({"City"}, {{"name", Value::string("Rome")}});
  fx_.node({});
  fx_.rel("KNOWS", ann, bob, {{"since", Value::integer(2001)}});
  fx_.rel("LIVES_IN", ann, oslo);
  fx_.rel("LIVES_IN", ann, rome);
  fx_.rel("City", bob, bob);
  rows("CREATE INDEX FOR (p:Person) ON (p.name)");
  rows("CREATE CONSTRAINT FOR (c:City) REQUIRE c.name IS UNIQUE");
  rows("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS NOT NULL");
  std::string text = "== apoc.meta.stats\n" + render(rows("CALL apoc.meta.stats()"));
  text += "== apoc.meta.data\n" + render(rows("CALL apoc.meta.data()"));
  text += "== apoc.meta.schema\n" + render(rows("CALL apoc.meta.schema()"));
  testing::expect_golden("procedures/metadata.txt", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(MetadataProcedures, EmptyGraphAndCountingRules) {
  // Tokens defined earlier still count in stats; nothing else does.
  const NodeId gone = fx_.node({"Gone"}, {{"p", Value::integer(1)}});
  fx_.delete_node(gone);
  const StatementResult stats = rows("CALL apoc.meta.stats()");
  ASSERT_EQ(stats.rows.size(), 1u);
  EXPECT_EQ(render(stats),
            "labelCount: 1\nrelTypeCount: 0\npropertyKeyCount: 1\nnodeCount: 0\nrelCount: 0\nlabels: {}\n"
            "relTypes: {}\nrelTypesCount: {}\nstats: {`labelCount`:1,`labels`:{},`nodeCount`:0,`propertyKeyCount`:1,"
            "`relCount`:0,`relTypeCount`:0,`relTypes`:{},`relTypesCount`:{}}\n--\n");
  EXPECT_TRUE(rows("CALL apoc.meta.data()").rows.empty());
  EXPECT_EQ(render(rows("CALL apoc.meta.schema()")), "value: {}\n--\n");

  // Equal ages make the property not unique; one Person with two KNOWS to
  // two Cities gives count 2, array true, left 2, right 1.
  const NodeId p = fx_.node({"Person"}, {{"age", Value::integer(30)}});
  fx_.node({"Person"}, {{"age", Value::integer(30)}});
  fx_.node({"Person"}, {{"age", Value::integer(41)}});
  fx_.rel("KNOWS", p, fx_.node({"City"}));
  fx_.rel("KNOWS", p, fx_.node({"City"}));
  const StatementResult data = rows(
      "CALL apoc.meta.data() YIELD label, property, count, unique, array, left, right, other "
      "RETURN label, property, count, unique, array, left, right, other");
  EXPECT_EQ(render(data),
            "label: 'Person'\nproperty: 'age'\ncount: 3\nunique: false\narray: false\nleft: 0\nright: 0\nother: []\n--\n"
            "label: 'Person'\nproperty: 'KNOWS'\ncount: 2\nunique: false\narray: true\nleft: 2\nright: 1\n"
            "other: ['City']\n--\n");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
