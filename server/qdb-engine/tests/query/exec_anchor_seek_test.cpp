// The anchors of the index seeks: range, element (with and without a list
// position, and by range) and composite (equality and by range) seeks give
// the nodes the index holds, not every node of the label; through a view
// with an overlay the index's ids that the view does not show are dropped and
// the nodes the overlay holds are added.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/anchors.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class AnchorSeek : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    for (const char* s : {"CREATE RANGE INDEX FOR (n:P) ON (n.x)", "CREATE ELEMENT INDEX FOR (n:P) ON (n.tags)",
                          "CREATE INDEX FOR (n:P) ON (n.a, n.b)", "CREATE RANGE INDEX FOR (n:P) ON (n.a, n.x)"}) {
      auto r = fx_.db().run_autocommit(*parse_query(s), {});
      ASSERT_TRUE(r) << s << ": " << r.error().to_string();
    }
    const auto tags = [](std::vector<const char*> ts) {
      std::vector<Value> out;
      for (const char* t : ts) out.push_back(Value::string(t));
      return Value::list(std::move(out));
    };
    // Six :P nodes; x ascends with the id, a alternates, tags vary.
    for (std::int64_t i = 0; i < 6; ++i) {
      ids_.push_back(fx_.node({"P"}, {{"x", Value::integer(i * 10)},
                                      {"a", Value::integer(i % 2)},
                                      {"b", Value::string(i < 3 ? "lo" : "hi")},
                                      {"tags", i % 3 == 0 ? tags({"red", "blue"}) : tags({"blue"})}}));
    }
  }
  void TearDown() override { install_statement_executor(nullptr); }

  // The anchors of the MATCH's single node for the statement text.
  std::vector<NodeId> anchors(const std::string& text, const exec::TxView& view) {
    const Query q = *parse_query(text);
    const auto& m = q.clauses.at(0).as<Clause::Match>();
    const Expr* where = m.where_ ? &**m.where_ : nullptr;
    auto r = exec::seek_anchor_nodes(view, m.patterns.at(0).start, {}, exec::Row(), where, nullptr);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? *r : std::vector<NodeId>{};
  }
  std::vector<NodeId> nodes(std::initializer_list<int> at) {
    std::vector<NodeId> out;
    for (int i : at) out.push_back(ids_[static_cast<std::size_t>(i)]);
    return out;
  }

  testing::ExecDb fx_;
  std::vector<NodeId> ids_;
};

TEST_F(AnchorSeek, IndexSeeksGiveTheNodesTheIndexHolds) {
  struct Case {
    const char* text;
    std::initializer_list<int> nodes;
  };
  for (const Case& c : {
           Case{"MATCH (n:P) WHERE n.x > 15 AND n.x <= 40 RETURN n", {2, 3, 4}},
           Case{"MATCH (n:P) WHERE n.x < 10 RETURN n", {0}},
           Case{"MATCH (n:P) WHERE 'red' IN n.tags RETURN n", {0, 3}},
           Case{"MATCH (n:P) WHERE n.tags[1] = 'blue' RETURN n", {0, 3}},
           Case{"MATCH (n:P) WHERE n.tags[0] = 'blue' RETURN n", {1, 2, 4, 5}},
           Case{"MATCH (n:P) WHERE any(t IN n.tags WHERE t >= 'r') RETURN n", {0, 3}},
           Case{"MATCH (n:P {a: 1, b: 'hi'}) RETURN n", {3, 5}},
           Case{"MATCH (n:P) WHERE n.a = 0 AND n.x >= 20 RETURN n", {2, 4}},
       }) {
    EXPECT_EQ(anchors(c.text, fx_.view()), nodes(c.nodes)) << c.text;
    auto r = fx_.db().run_autocommit(*parse_query(std::string(c.text) + ".x AS x"), {});
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->rows.size(), c.nodes.size()) << c.text;
  }
}

TEST_F(AnchorSeek, AViewWithAnOverlayTakesTheNodesTheOverlayHolds) {
  fx_.begin();
  fx_.set(ids_[1], "x", Value::integer(35));
  fx_.delete_node(ids_[3]);
  const ReadContext outside = fx_.outside_unit();
  // Inside the unit the index answers for the unit's state.
  EXPECT_EQ(anchors("MATCH (n:P) WHERE n.x > 25 AND n.x < 40 RETURN n", fx_.view()), nodes({1}));
  // Outside it node 3 is still there, and node 1 is a candidate for the
  // expansion's property check to refuse.
  EXPECT_EQ(anchors("MATCH (n:P) WHERE n.x > 25 AND n.x < 40 RETURN n", fx_.view(&outside)), nodes({1, 3}));
  fx_.rollback();
}

}  // namespace
}  // namespace qdb
