#include <gtest/gtest.h>

#include <functional>

#include "explore/graph_view.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;

BoltValue node(std::int64_t id, std::vector<std::string> labels, BoltValue::Map props = {}) {
  BoltValue::List ls;
  for (auto& l : labels) ls.push_back(BoltValue::string(std::move(l)));
  return BoltValue::structure(0x4E, {BoltValue::integer(id), BoltValue::list(std::move(ls)), BoltValue::map(std::move(props))});
}

BoltValue rel(std::int64_t id, std::int64_t start, std::int64_t end, std::string type) {
  return BoltValue::structure(0x52, {BoltValue::integer(id), BoltValue::integer(start), BoltValue::integer(end),
                                     BoltValue::string(std::move(type)), BoltValue::map({})});
}

BoltValue unbound(std::int64_t id, std::string type) {
  return BoltValue::structure(0x72, {BoltValue::integer(id), BoltValue::string(std::move(type)), BoltValue::map({})});
}

BoltValue ints(std::vector<std::int64_t> v) {
  BoltValue::List out;
  for (auto i : v) out.push_back(BoltValue::integer(i));
  return BoltValue::list(std::move(out));
}

// A tab (7) drawing the nodes 1 and 2 joined by relationship 9, with 9
// selected.
GraphView drawn() {
  GraphView v;
  GraphEntry e;
  e.graph.nodes = {GraphNode{1, {"Person"}, {}, 0, 0, 0}, GraphNode{2, {"Person"}, {}, 100, 0, 0}};
  e.graph.rels = {GraphRel{9, 1, 2, "KNOWS", {}}};
  e.selected = ElementRef{ElementKind::Relationship, 9};
  v.tabs[7] = std::move(e);
  return v;
}

Fallible<ResultRows> failed(std::string text) { return std::unexpected(std::move(text)); }

// Elements anywhere in the values, once each; a path binds its
// relationships to the nodes they join, backwards for a negative index.
TEST(GraphView, CollectFindsElementsInValuesAndPaths) {
  const BoltValue path = BoltValue::structure(
      0x50, {BoltValue::list({node(1, {"A"}), node(2, {"B"}), node(3, {"C"})}),
             BoltValue::list({unbound(7, "R"), unbound(8, "S")}), ints({1, 1, -2, 2})});
  const ResultRows rows = {{path, BoltValue::list({node(2, {"B"}), BoltValue::map({{"x", rel(10, 1, 3, "T")}})})},
                           {BoltValue::integer(4), BoltValue::string("no element")}};
  const Graph g = collect_graph(rows);
  ASSERT_EQ(g.nodes.size(), 3u);
  ASSERT_EQ(g.rels.size(), 3u);
  EXPECT_EQ(g.rels[0], (GraphRel{7, 1, 2, "R", {}}));
  EXPECT_EQ(g.rels[1], (GraphRel{8, 3, 2, "S", {}}));
  EXPECT_EQ(g.rels[2], (GraphRel{10, 1, 3, "T", {}}));
  // A malformed path adds what it held up to the fault, never more.
  const BoltValue bad = BoltValue::structure(0x50, {BoltValue::list({node(5, {})}), BoltValue::list({unbound(6, "R")}),
                                                   ints({1, 9})});
  const Graph h = collect_graph({{bad}});
  EXPECT_EQ(h.nodes.size(), 1u);
  EXPECT_TRUE(h.rels.empty());
}

TEST(GraphView, EditsChangeTheDrawingAsTheirKindSays) {
  using K = GraphEdit::Kind;
  struct Case {
    std::string name;
    GraphEdit edit;
    Fallible<ResultRows> result;
    std::function<void(const GraphEntry&)> check;
  };
  const Case cases[] = {
      {"a new node is placed, selected and wakes the layout", {K::CreateNode, {}, ""},
       ResultRows{{node(5, {"City"})}},
       [](const GraphEntry& e) {
         ASSERT_EQ(e.graph.nodes.size(), 3u);
         EXPECT_EQ(e.selected, (ElementRef{ElementKind::Node, 5}));
         EXPECT_GE(e.layout, 0.5f);
         EXPECT_EQ(e.status, "Created a node");
         const GraphNode& n = e.graph.nodes.back();
         EXPECT_NE(std::make_pair(n.x, n.y), std::make_pair(0.0f, 0.0f));  // not on top of node 1
       }},
      {"a new relationship is selected; leading colons are dropped", {K::CreateRelationship, {}, "::LIKES"},
       ResultRows{{rel(11, 2, 1, "LIKES")}},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.rels.size(), 2u);
         EXPECT_EQ(e.selected, (ElementRef{ElementKind::Relationship, 11}));
         EXPECT_EQ(e.status, "Created [:LIKES]");
       }},
      {"deleting a node takes its relationships and the selection", {K::Delete, {ElementKind::Node, 1}, ""},
       ResultRows{},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes.size(), 1u);
         EXPECT_TRUE(e.graph.rels.empty());
         EXPECT_FALSE(e.selected.has_value());
         EXPECT_EQ(e.status, "Deleted node #1 and its relationships");
       }},
      {"deleting a relationship keeps its nodes", {K::Delete, {ElementKind::Relationship, 9}, ""}, ResultRows{},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes.size(), 2u);
         EXPECT_TRUE(e.graph.rels.empty());
         EXPECT_EQ(e.status, "Deleted relationship #9");
       }},
      {"a label edit takes the labels the server answered", {K::AddLabel, {ElementKind::Node, 2}, "Admin"},
       ResultRows{{BoltValue::list({BoltValue::string("Person"), BoltValue::string("Admin")})}},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes[1].labels, (std::vector<std::string>{"Person", "Admin"}));
         EXPECT_EQ(e.selected, (ElementRef{ElementKind::Relationship, 9}));
         EXPECT_EQ(e.layout, 0.0f);
         EXPECT_EQ(e.status, "Added :Admin");
       }},
      {"an answer that is no list keeps the labels", {K::RemoveLabel, {ElementKind::Node, 2}, "Person"},
       ResultRows{{BoltValue::integer(1)}},
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes[1].labels, (std::vector<std::string>{"Person"}));
         EXPECT_EQ(e.status, "Removed :Person");
       }},
      {"a failure with no form open goes to the status", {K::Delete, {ElementKind::Node, 1}, ""}, failed("denied"),
       [](const GraphEntry& e) {
         EXPECT_EQ(e.graph.nodes.size(), 2u);
         EXPECT_EQ(e.status, "denied");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphView v = drawn();
    EXPECT_EQ(v.apply_edit(7, c.edit, c.result), c.result.has_value());
    c.check(v.tabs.at(7));
  }
}

TEST(GraphView, EditFormsTakeTheirErrorsAndCloseOnSuccess) {
  GraphView v = drawn();
  v.edit_form = 1;
  v.edit_busy = true;
  EXPECT_FALSE(v.apply_edit(7, {GraphEdit::Kind::CreateRelationship, {}, "R"}, failed("no such node")));
  EXPECT_EQ(v.relationship_error, "no such node");
  EXPECT_FALSE(v.edit_error.has_value());
  EXPECT_FALSE(v.edit_busy);
  EXPECT_EQ(v.tabs.at(7).status, "");  // the form shows it, not the graph
  v.edit_form = 0;
  EXPECT_FALSE(v.apply_edit(7, {GraphEdit::Kind::CreateNode, {}, ""}, failed("read only")));
  EXPECT_EQ(v.edit_error, "read only");
  // Success closes the form, also for a tab closed meanwhile, and still
  // reports that the edit went through.
  EXPECT_TRUE(v.apply_edit(99, {GraphEdit::Kind::CreateNode, {}, ""}, ResultRows{{node(5, {})}}));
  EXPECT_FALSE(v.edit_form.has_value());
  EXPECT_EQ(v.tabs.at(7).graph.nodes.size(), 2u);
}

TEST(GraphView, PropertySavesReachTheirElementAndEditor) {
  GraphView v = drawn();
  const ElementRef two{ElementKind::Node, 2};
  v.property_editor = GraphView::PropertyEditor{two, std::nullopt, true};
  v.apply_property_save(7, ElementRef{ElementKind::Node, 1}, std::unexpected(std::string("other element")));
  EXPECT_FALSE(v.property_editor->error.has_value());  // dropped
  v.apply_property_save(7, two, std::unexpected(std::string("type mismatch")));
  EXPECT_EQ(v.property_editor->error, "type mismatch");
  EXPECT_FALSE(v.property_editor->busy);
  const BoltValue::Map saved = {{"name", BoltValue::string("Bo")}};
  v.apply_property_save(7, two, saved);
  EXPECT_FALSE(v.property_editor.has_value());
  EXPECT_EQ(v.tabs.at(7).graph.nodes[1].properties, saved);
  EXPECT_EQ(v.tabs.at(7).status, "Properties saved");
}

}  // namespace
}  // namespace qdb::app
