// Counting statements answered from the maintained counters: the shapes
// answered (with their column names), the shapes declined, which must give
// the same count through ordinary matching, and the relationship count of a
// pinned view.
#include <gtest/gtest.h>

#include <optional>

#include "exec_test_util.h"
#include "query/exec/count_store.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The fixture loads one small graph, and its tests check each counting statement in two ways:
// try_count_store_lookup says whether the counters take the statement, and run sends the same text
// through autocommit execution. A shape that is answered must give the same number by both routes,
// and a shape that is declined must come back empty from the lookup. The last test leaves
// statements aside and compares relationship counts between the live view and two pinned contexts.
// Its totals, like the other expected numbers, follow from the nodes and relationships made in
// SetUp, so a change there shifts them.
class CountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    // Four nodes: two A (one also B), one C, one bare; T twice, U once as a
    // self-loop on the bare node.
    const NodeId a1 = fx_.node({"A"}, {{"x", Value::integer(1)}});
    const NodeId a2 = fx_.node({"A", "B"});
    const NodeId c = fx_.node({"C"});
    const NodeId bare = fx_.node({});
    fx_.rel("T", a1, a2);
    fx_.rel("T", a2, c);
    fx_.rel("U", bare, bare);
  }
  void TearDown() override { install_statement_executor(nullptr); }

  // Gives the first cell of a one-row result, or -1 on an error or any other row count; no case
  // expects -1, so a failure also shows up as a wrong count. The text must parse, because the
  // parse result is dereferenced directly.
  std::int64_t run(const std::string& text) {
    auto r = fx_.db().run_autocommit(*parse_query(text), {});
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r && r->rows.size() == 1 ? r->rows[0][0].as_int() : -1;
  }

  testing::ExecDb fx_;
};

TEST_F(CountStore, AnswersTheCountedShapesFromTheCounters) {
  struct Case {
    const char* text;
    std::int64_t count;
    const char* column;
  };
  // An unaliased column keeps the spelling of the statement, so COUNT(n) stays in capitals. An
  // unknown label or type counts as 0 and not as an error: U|Nowhere gives 1 + 0 = 1.
  for (const Case& c : {Case{"MATCH (n) RETURN count(n)", 4, "count(n)"},
                        Case{"MATCH (n) RETURN count(*) AS total", 4, "total"},
                        Case{"MATCH (n) RETURN COUNT(n)", 4, "COUNT(n)"},
                        Case{"MATCH (n:A) RETURN count(*)", 2, "count(*)"},
                        Case{"MATCH (n:Nowhere) RETURN count(*)", 0, "count(*)"},
                        Case{"MATCH ()-[r]->() RETURN count(r)", 3, "count(r)"},
                        Case{"MATCH (a)<-[r]-(b) RETURN count(a)", 3, "count(a)"},
                        Case{"MATCH ()-[r:T]->() RETURN count(r)", 2, "count(r)"},
                        Case{"MATCH (a)-[:T|U]->(b) RETURN count(*)", 3, "count(*)"},
                        Case{"MATCH ()<-[r:U|Nowhere]-() RETURN count(r)", 1, "count(r)"},
                        Case{"MATCH ()-[r:Nowhere]->() RETURN count(r)", 0, "count(r)"}}) {
    const auto out = exec::try_count_store_lookup(fx_.db(), *parse_query(c.text));
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(out->columns, std::vector<std::string>{c.column}) << c.text;
    ASSERT_EQ(out->rows.size(), 1u);
    EXPECT_EQ(out->rows[0][0].as_int(), c.count) << c.text;
    EXPECT_EQ(run(c.text), c.count) << c.text;
  }
}

TEST_F(CountStore, DeclinesEveryOtherShapeAndMatchingGivesItsCount) {
  struct Case {
    const char* text;
    std::int64_t count;  // through ordinary matching
  };
  // An undirected pattern meets a relationship once from each end but a self-loop only once, so
  // all types give 2 * 2 + 1 = 5 and T alone gives 4. The 1..2 pattern finds three single steps
  // plus a1 to a2 to c, also 4; the loop cannot follow itself, since a match uses a relationship
  // once.
  for (const Case& c : {Case{"MATCH (n:A:B) RETURN count(n)", 1}, Case{"MATCH (n {x: 1}) RETURN count(n)", 1},
                        Case{"MATCH (n) WHERE n.x = 1 RETURN count(n)", 1},
                        Case{"OPTIONAL MATCH (n) RETURN count(n)", 4}, Case{"MATCH p = (n) RETURN count(n)", 4},
                        Case{"MATCH (n) RETURN count(DISTINCT n)", 4}, Case{"MATCH (n) RETURN count(n) LIMIT 1", 4},
                        Case{"MATCH ()-[r]-() RETURN count(r)", 5}, Case{"MATCH ()-[r:T]-() RETURN count(r)", 4},
                        Case{"MATCH ()-[r*1..2]->() RETURN count(r)", 4},
                        Case{"MATCH (a)-->(a) RETURN count(*)", 1}, Case{"MATCH (a)-[r]->(b:A) RETURN count(r)", 1},
                        Case{"MATCH (a)-->()-->(b) RETURN count(*)", 1}}) {
    EXPECT_FALSE(exec::try_count_store_lookup(fx_.db(), *parse_query(c.text))) << c.text;
    EXPECT_EQ(run(c.text), c.count) << c.text;
  }
  // These are checked for refusal only: a second column, a variable the MATCH does not bind, a
  // UNION, no MATCH at all, and a WITH in between.
  for (const char* text : {"MATCH (n) RETURN count(n), 1", "MATCH (n) RETURN count(m)",
                           "MATCH (n) RETURN count(n) UNION MATCH (n) RETURN count(n)", "RETURN count(*)",
                           "MATCH (n) WITH n RETURN count(n)"}) {
    EXPECT_FALSE(exec::try_count_store_lookup(fx_.db(), *parse_query(text))) << text;
  }
}

TEST_F(CountStore, RelCountOfAPinnedViewCountsWhatItSees) {
  (void)fx_.pin();
  const NodeId n = fx_.node({});
  const RelId added = fx_.rel("T", n, n);
  // The context is fetched after the write but reads as of the pin before it, so it sees 3
  // relationships where the live view sees 4.
  const ReadContext before_create = fx_.pinned();
  EXPECT_EQ(fx_.view().store_view().rel_count(), 4u);
  EXPECT_EQ(fx_.view(&before_create).store_view().rel_count(), 3u);
  (void)fx_.pin();
  fx_.delete_rel(added);
  const ReadContext before_delete = fx_.pinned();
  EXPECT_EQ(fx_.view().store_view().rel_count(), 3u);
  EXPECT_EQ(fx_.view(&before_delete).store_view().rel_count(), 4u);
  // By type: the pinned views count the added T that the live store no
  // longer has, and only when it was there at their pin.
  const RelTypeId t = *fx_.db().rel_type_id("T");
  const RelTypeId u = *fx_.db().rel_type_id("U");
  const std::vector<RelTypeId> only_t{t}, both{t, u};
  EXPECT_EQ(fx_.view().store_view().rel_count_of_types(only_t), 2u);
  EXPECT_EQ(fx_.view(&before_create).store_view().rel_count_of_types(only_t), 2u);
  // Two T from SetUp plus the added one. Adding the single U gives 4 below, which agrees with this
  // view's untyped count.
  EXPECT_EQ(fx_.view(&before_delete).store_view().rel_count_of_types(only_t), 3u);
  EXPECT_EQ(fx_.view(&before_delete).store_view().rel_count_of_types(both), 4u);
}

}  // namespace
}  // namespace qdb
