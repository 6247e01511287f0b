// Anchors of node patterns with inline properties no index covers, read in
// place from the property store (a dense label by its nodes' values, a
// sparse one and the whole graph by their node lists), against a model of
// the nodes made: the nodes whose values are identical to the pattern's, in
// id order, on one worker and on several.
#include <gtest/gtest.h>

#include <random>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct ModelNode {
  bool live = true;
  bool dense = true;   // carries :D, as most nodes do
  bool sparse = false; // carries :S
  std::optional<Value> p;
  std::optional<Value> q;
};

TEST(PropertyScan, InlinePropertiesFindTheModelsNodes) {
  exec::install_cypher_executor();
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::ExecDb fx;
  constexpr std::size_t kNodes = 12000;
  const auto value = [&]() -> std::optional<Value> {
    switch (rng() % 12) {
      case 0: return std::nullopt;
      case 1: return Value::float64(3.0);
      case 2: return Value::string("3");
      case 3: return Value::list({Value::integer(3)});
      default: return Value::integer(static_cast<std::int64_t>(rng() % 8));
    }
  };
  std::vector<NodeId> ids;
  std::vector<ModelNode> model(kNodes);
  fx.begin();
  for (std::size_t i = 0; i < kNodes; ++i) {
    ModelNode& m = model[i];
    m.sparse = rng() % 10 == 0;
    m.p = value();
    m.q = value();
    std::vector<std::string> labels{"D"};
    if (m.sparse) labels.push_back("S");
    PropertyList props;
    if (m.p) props.emplace_back("p", *m.p);
    if (m.q) props.emplace_back("q", *m.q);
    ids.push_back(fx.node(labels, props));
  }
  // Nodes that lose the label but keep their values, and nodes deleted.
  for (std::size_t i = 0; i < kNodes; ++i) {
    if (rng() % 9 == 0) {
      fx.remove_label(ids[i], "D");
      model[i].dense = false;
    } else if (rng() % 15 == 0) {
      fx.delete_node(ids[i]);
      model[i].live = false;
    }
  }
  fx.commit();

  struct Query {
    std::string text;
    std::function<bool(const ModelNode&)> label;
    std::optional<Value> p;
    std::optional<Value> q;
  };
  const auto dense = [](const ModelNode& m) { return m.dense; };
  const auto sparse = [](const ModelNode& m) { return m.sparse; };
  const auto any = [](const ModelNode&) { return true; };
  std::vector<Query> queries;
  for (const Value& v : {Value::integer(3), Value::integer(5), Value::float64(3.0), Value::string("3"),
                         Value::list({Value::integer(3)})}) {
    queries.push_back({"MATCH (n:D {p: $v}) RETURN id(n) AS id", dense, v, std::nullopt});
    queries.push_back({"MATCH (n:S {p: $v}) RETURN id(n) AS id", sparse, v, std::nullopt});
    queries.push_back({"MATCH (n {p: $v}) RETURN id(n) AS id", any, v, std::nullopt});
    queries.push_back({"MATCH (n:D {q: $w, p: $v}) RETURN id(n) AS id", dense, v, Value::integer(2)});
    queries.push_back({"MATCH (n:S {p: $v, q: $w}) RETURN id(n) AS id", sparse, v, Value::integer(1)});
  }
  for (const Query& q : queries) {
    const Params params{{"v", q.p ? *q.p : Value()}, {"w", q.q ? *q.q : Value()}};
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < kNodes; ++i) {
      const ModelNode& m = model[i];
      if (!m.live || !q.label(m) || !m.p || !Value::identical(*m.p, *q.p)) continue;
      if (q.q && (!m.q || !Value::identical(*m.q, *q.q))) continue;
      want.push_back(static_cast<std::int64_t>(ids[i].value));
    }
    for (std::uint32_t workers : {1u, 4u}) {
      set_query_worker_count(workers);
      auto r = fx.db().run_autocommit(*parse_query(q.text), params);
      ASSERT_TRUE(r) << q.text << ": " << r.error().to_string();
      std::vector<std::int64_t> got;
      for (const auto& row : r->rows) got.push_back(row[0].as_int());
      EXPECT_EQ(got, want) << q.text << " with " << q.p->to_text() << " on " << workers;
    }
  }
  // A key no node has matches nothing; nor does a value no node holds.
  EXPECT_TRUE(testing::statement_rows(fx.db(), "MATCH (n:D {none: 1}) RETURN n").empty());
  EXPECT_TRUE(testing::statement_rows(fx.db(), "MATCH (n:D {p: 99}) RETURN n").empty());
  set_query_worker_count(0);
  install_statement_executor(nullptr);
}

}  // namespace
}  // namespace qdb
