// The JSON forms of returned values, the graph of a result and the written
// JSON texts.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "explore/graph_view.h"
#include "explore/value_json.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using L = BoltValue::List;
using M = BoltValue::Map;

BoltValue i(std::int64_t v) { return BoltValue::integer(v); }
BoltValue s(std::string v) { return BoltValue::string(std::move(v)); }
// Structure fields are positional: id, labels, properties. Shorter structures are built by hand in
// the tests to check the defaults for absent fields.
BoltValue node(std::int64_t id, L labels = {}, M props = {}) {
  return BoltValue::structure(kNodeSignature, {i(id), BoltValue::list(std::move(labels)), BoltValue::map(std::move(props))});
}
BoltValue rel(std::int64_t id, std::int64_t a, std::int64_t b, std::string type) {
  return BoltValue::structure(kRelationshipSignature, {i(id), i(a), i(b), s(std::move(type)), BoltValue::map({})});
}
BoltValue unbound(std::int64_t id, std::string type) {
  return BoltValue::structure(kUnboundRelSignature, {i(id), s(std::move(type)), BoltValue::map({})});
}
// seq holds pairs of a relationship index and a node index. Relationship indexes count from 1, and
// a negative one means the relationship is walked against its direction; node indexes count from
// 0. The walk starts at nodes[0], so {1, 1} follows the first relationship to the second node.
BoltValue path(L nodes, L rels, L seq) {
  return BoltValue::structure(kPathSignature,
                              {BoltValue::list(std::move(nodes)), BoltValue::list(std::move(rels)), BoltValue::list(std::move(seq))});
}
// An absent argument leaves its key out of the map instead of storing null. Type goes in before
// rows, and the expected JSON depends on that order.
BoltValue table(std::optional<BoltValue> rows, std::optional<std::string> type) {
  M m{{"$qdbType", s("table")}};
  if (type) m.push_back({"type", s(*type)});
  if (rows) m.push_back({"rows", *rows});
  return BoltValue::map(std::move(m));
}
std::string compact(const BoltValue& v) { return json_compact_text(bolt_value_to_json(v)); }

TEST(ValueJson, ConvertsEachKindOfValue) {
  struct Case {
    BoltValue value;
    const char* json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and the infinities become null because JSON has no number for them. A repeated map key
  // keeps its first position but takes its last value, so b=1, a=2, b=3 gives b:3, a:2. A
  // structure that is not a graph element is written with its signature as a number, 'D' being 68.
  // A node with only an id gets empty labels and properties.
  const Case cases[] = {
      {BoltValue::null(), "null"},
      {BoltValue::boolean(true), "true"},
      {i(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {BoltValue::float64(1.0), "1.0"},
      {BoltValue::float64(-0.0), "-0.0"},
      {BoltValue::float64(0.1), "0.1"},
      {BoltValue::float64(1e300), "1e+300"},
      {BoltValue::list({BoltValue::float64(std::nan("")), BoltValue::float64(inf), BoltValue::float64(-inf)}),
       "[null,null,null]"},
      {s("a\"\\\n\t\x01\u00e9"), "\"a\\\"\\\\\\n\\t\\u0001\u00e9\""},
      {BoltValue::bytes({0x00, 0xff}), "\"0x00ff\""},
      {BoltValue::bytes({}), "\"0x\""},
      {BoltValue::map({{"b", i(1)}, {"a", i(2)}, {"b", i(3)}}), "{\"b\":3,\"a\":2}"},
      {BoltValue::structure('D', {i(19000)}), "{\"structure\":68,\"fields\":[19000]}"},
      {BoltValue::structure(kNodeSignature, {i(5)}),
       "{\"elementType\":\"node\",\"id\":5,\"labels\":[],\"properties\":{},\"propertyTypes\":{}}"},
      {node(1, {s("P")}, {{"name", s("A")}, {"t", table(i(3), "Person")}}),
       "{\"elementType\":\"node\",\"id\":1,\"labels\":[\"P\"],\"properties\":{\"name\":\"A\",\"t\":{\"$qdbType\":\"table\","
       "\"type\":\"Person\",\"rows\":3}},\"propertyTypes\":{\"name\":\"string\",\"t\":\"table\"}}"},
      {BoltValue::structure(kRelationshipSignature, {i(7), i(1), i(2)}),
       "{\"elementType\":\"relationship\",\"id\":7,\"start\":1,\"end\":2,\"type\":\"\",\"properties\":{},"
       "\"propertyTypes\":{}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.value), c.json) << c.value.debug_string();
}

TEST(ValueJson, BindsAPathsRelationshipsByItsSequence) {
  const L nodes = {node(10), node(11), node(12)};
  const L rels = {unbound(100, "A"), unbound(101, "B")};
  struct Case {
    L seq;
    const char* relationships;  // "id:start->end" each
  };
  // In the first case -2 walks the second relationship backwards from 11 to 12, so it is bound as
  // 12->11. The INT64_MIN and "x" cases differ: an out-of-range relationship index still moves the
  // walk to node 11, while a step whose index is not an integer leaves it at node 10.
  const Case cases[] = {
      {{i(1), i(1), i(-2), i(2)}, "100:10->11 101:12->11 "},
      // An out-of-range node index is skipped and the next step starts from
      // the last valid node.
      {{i(1), i(7), i(1), i(2)}, "100:10->12 "},
      // A relationship index of INT64_MIN is out of range, not undefined.
      {{i(std::numeric_limits<std::int64_t>::min()), i(1), i(2), i(2)}, "101:11->12 "},
      {{i(1), i(1), i(2)}, "100:10->11 "},  // the odd last element is ignored
      {{s("x"), i(1), i(1), i(2)}, "100:10->12 "},
  };
  for (const auto& c : cases) {
    const auto [ns, rs] = path_parts(path(nodes, rels, c.seq));
    // The node list comes back whole whatever the sequence visits; the second case never reaches
    // node 11, yet three nodes are expected.
    EXPECT_EQ(ns.size(), 3u);
    std::string got;
    for (const auto& r : rs) {
      const auto g = graph_relationship_from_value(r);
      // The assertion must come before the next line, which dereferences g.
      ASSERT_TRUE(g);
      got += std::to_string(g->id) + ":" + std::to_string(g->start) + "->" + std::to_string(g->end) + " ";
    }
    EXPECT_EQ(got, c.relationships) << BoltValue::list(c.seq).debug_string();
  }
  const std::string json = compact(path(nodes, rels, {i(1), i(1), i(-2), i(2)}));
  EXPECT_TRUE(json.starts_with("{\"elementType\":\"path\",\"length\":2,\"nodes\":[{\"elementType\":\"node\",\"id\":10"))
      << json;
  EXPECT_TRUE(path_parts(s("P")).first.empty());
}

TEST(ValueJson, SummarizesTables) {
  EXPECT_EQ(table_summary(table(i(3), "Person")), "TABLE Person \u00b7 3 rows");
  EXPECT_EQ(table_summary(table(i(1), std::nullopt)), "TABLE \u00b7 1 row");
  // Only an integer row count is used, so the float 2.0 reads as 0 rows.
  EXPECT_EQ(table_summary(table(BoltValue::float64(2.0), std::nullopt)), "TABLE \u00b7 0 rows");
  EXPECT_EQ(table_summary(BoltValue::map({{"$qdbType", s("point")}})), std::nullopt);
  EXPECT_EQ(property_type_label(table(i(1), std::nullopt)), "table");
  // Tables, strings and bytes give plain text without JSON quotes; the list below is written as
  // indented JSON.
  EXPECT_EQ(value_to_json_text(table(i(1), std::nullopt)), "TABLE \u00b7 1 row");
  EXPECT_EQ(value_to_json_text(s("plain")), "plain");
  EXPECT_EQ(value_to_json_text(BoltValue::bytes({0x0a})), "0x0a");
  EXPECT_EQ(value_to_json_text(BoltValue::list({i(1), i(2)})), "[\n  1,\n  2\n]");
}

TEST(ValueJson, WritesTheResultWithItsGraph) {
  const BoltValue a = node(2, {s("A")}), b = node(1, {s("B")});
  const std::vector<std::string> columns = {"x", "y", "x"};
  // The column x appears twice and the later cell wins, so the first row shows 3 and node a is
  // seen only in the graph. The second row has one cell; its missing cells count as null, and the
  // null of the second x replaces the path. The path still supplies node 1 and edge 8, while node
  // 2 keeps label A from its first copy.
  const ResultRows rows = {
      {a, rel(9, 2, 1, "R"), i(3)},
      {path({b, node(2, {s("later copy")})}, {unbound(8, "S")}, {i(1), i(1)})},
  };
  const std::string json = json_pretty_text(result_to_json(columns, rows, true));
  EXPECT_EQ(json,
            R"({
  "columns": [
    "x",
    "y",
    "x"
  ],
  "rows": [
    {
      "x": 3,
      "y": {
        "elementType": "relationship",
        "id": 9,
        "start": 2,
        "end": 1,
        "type": "R",
        "properties": {},
        "propertyTypes": {}
      }
    },
    {
      "x": null,
      "y": null
    }
  ],
  "nodes": [
    {
      "id": 1,
      "labels": [
        "B"
      ],
      "properties": {},
      "propertyTypes": {}
    },
    {
      "id": 2,
      "labels": [
        "A"
      ],
      "properties": {},
      "propertyTypes": {}
    }
  ],
  "edges": [
    {
      "id": 8,
      "start": 1,
      "end": 2,
      "type": "S",
      "properties": {},
      "propertyTypes": {}
    },
    {
      "id": 9,
      "start": 2,
      "end": 1,
      "type": "R",
      "properties": {},
      "propertyTypes": {}
    }
  ],
  "truncated": true
})");
  EXPECT_EQ(json_compact_text(result_to_json({}, {}, false)),
            R"({"columns":[],"rows":[],"nodes":[],"edges":[],"truncated":false})");
}

TEST(ValueJson, CollectsEachElementOnceInAscendingIdOrder) {
  // Nested lists, maps, paths and a generic structure around elements; the
  // first copy of each id wins.
  const ResultRows rows = {
      {BoltValue::list({node(30, {s("first")}), BoltValue::map({{"k", node(-4)}})})},
      {BoltValue::structure('X', {BoltValue::list({rel(50, 30, -4, "IN")})}), node(30, {s("second")})},
      {path({node(7), node(30)}, {unbound(40, "P")}, {i(-1), i(1)}),
       BoltValue::structure(kRelationshipSignature, {i(60), s("no start"), i(1)})},
  };
  // The index -1 walks relationship 40 backwards from 7 to 30, which gives 30->7. Relationship 60
  // is left out because its start is not an integer. The label printed after an id shows which
  // copy of node 30 was kept.
  const Graph g = collect_graph(rows);
  std::string ids;
  for (const auto& n : g.nodes) ids += std::to_string(n.id) + (n.labels.empty() ? "" : ":" + n.labels[0]) + " ";
  EXPECT_EQ(ids, "-4 7 30:first ");
  ids.clear();
  for (const auto& r : g.rels) ids += std::to_string(r.id) + ":" + std::to_string(r.start) + "->" + std::to_string(r.end) + " ";
  EXPECT_EQ(ids, "40:30->7 50:30->-4 ");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
